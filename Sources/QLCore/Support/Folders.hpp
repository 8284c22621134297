// The per-user folders of the XDG base-directory and user-directory conventions.
#pragma once

#include <string>

namespace qlcore::folders {

// $XDG_DATA_HOME when it is an absolute path, else ~/.local/share.
std::string dataHome();
// $XDG_CONFIG_HOME when it is an absolute path, else ~/.config.
std::string configHome();
// XDG_PICTURES_DIR from the user-dirs.dirs file in configHome(), else ~/Pictures.
std::string pictures();

}  // namespace qlcore::folders
