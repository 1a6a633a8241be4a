// Well-known folders of the current user and of the running executable.
#pragma once

#include <string>

namespace platform {

// $HOME, else the password database entry; empty when neither is known.
std::string UserHomeDir();
// $XDG_CONFIG_HOME when absolute, else ~/.config; empty when no home.
std::string UserConfigDir();
// $XDG_DATA_HOME when absolute, else ~/.local/share; empty when no home.
std::string UserDataDir();
// $XDG_RUNTIME_DIR when absolute, else empty.
std::string UserRuntimeDir();
// The folder holding the running executable; empty when unknown.
std::string ExecutableDir();
std::string ExecutablePath();

}  // namespace platform
