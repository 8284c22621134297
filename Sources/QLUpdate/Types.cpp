/*
 * Builds the framework's errors from their codes, so that each thrown code carries the same
 * user-facing text wherever it is raised.
 */
#include "QLUpdate/Types.hpp"

namespace qlupdate {

Error frameworkError(ErrorCode code) {
    // This general text remains when the value matches no case, which an enum with a fixed
    // underlying type allows, so the message is never empty.
    const char* text = "The update failed.";
    switch (code) {
        case kNoFeedURL: text = "No address is set for update information."; break;
        case kFeedUnavailable: text = "The update information could not be downloaded. Check your connection and try again."; break;
        case kFeedTooLarge: text = "The update information is too large."; break;
        case kFeedSignature: text = "The update information could not be verified."; break;
        case kFeedMalformed: text = "The update information is damaged."; break;
        case kDownloadFailed: text = "The update could not be downloaded. Check your connection and try again."; break;
        case kDownloadTooLarge: text = "The update is larger than announced."; break;
        case kArchiveSignature: text = "The downloaded update could not be verified."; break;
        case kArchiveUnsafe: text = "The downloaded update holds files that would be placed outside its folder."; break;
        case kSealInvalid: text = "The downloaded update is not an intact copy of this application."; break;
        case kNotWritable:
            text = "This copy cannot update itself because its folder cannot be written. Install it in a folder you can write, or update it the way it was installed.";
            break;
        case kInstallFailed: text = "The update could not be installed."; break;
    }
    // The code is stored as a plain long beside the domain, and a receiver needs both to identify
    // an error: kSealInvalid becomes domain "QLUpdate" with code 10.
    return Error(kErrorDomain, code, text);
}

}  // namespace qlupdate
