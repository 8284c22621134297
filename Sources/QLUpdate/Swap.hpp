// Installing a staged bundle in place of the installed one by renames, with a journal beside the
// bundle from which an interrupted install is finished or undone.
//
// The journal, "<parent>/.<name>-update.journal", names the bundle, the staging folder and the new
// bundle inside it. The installed bundle is first renamed aside into the staging folder ("old"),
// then the new one is renamed into its place; a failure of the second rename puts the old one back.
// The only state without a bundle at its place is between the two renames, and from it recovery
// puts the old copy back.
#pragma once

#include <string>
#include <vector>

#include "QLUpdate/Types.hpp"

namespace qlupdate {

struct InstallPlan {
    std::string bundle;         // the installed bundle folder
    std::string stagingFolder;  // the staging folder beside it (see Prepare.hpp)
    std::string staged;         // the verified new bundle inside the staging folder
};

// Whether the user may replace the bundle: the bundle folder and the folder holding it are both
// writable for this process.
QLU_API bool canInstall(const std::string& bundle);

// Swaps the staged bundle in. Throws Error kInstallFailed (the old bundle back at its place) when
// it cannot. The journal stays until finishInstall().
void swapInBundle(const InstallPlan& plan);
// Removes the staging folder (the old copy with it) and the journal.
void finishInstall(const InstallPlan& plan);

// Finishes or undoes an install that was interrupted: with a journal, a missing bundle gets its
// old copy back, and the staging folder and journal are removed. Whether there was a journal.
QLU_API bool recoverInterruptedInstall(const std::string& bundle);

// Starts the program detached from this process (its own session, not a child), with the
// environment of this process; whether it could be started.
bool launchDetached(const std::string& executable, const std::vector<std::string>& arguments);

std::string journalPath(const std::string& bundle);
// The staging folders of a bundle are named ".<bundle name>-update-XXXXXX" in its parent folder.
std::string stagingPrefix(const std::string& bundle);
// Whether folder is such a staging folder of the bundle.
bool isStagingFolderOf(const std::string& folder, const std::string& bundle);

}  // namespace qlupdate
