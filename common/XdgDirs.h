#pragma once
// Per-user folders of the XDG base directory convention, the Linux home of what other systems
// keep under the roaming application-data folder.
#include <string>

namespace mivo {

// $XDG_CONFIG_HOME when it is set to an absolute path (relative values are invalid under the
// convention and ignored), else $HOME/.config, else the password database's home + "/.config".
// Empty when no home can be found at all.
std::string XdgConfigHome();

// $XDG_DATA_HOME, else $HOME/.local/share, by the same rules.
std::string XdgDataHome();

// $XDG_CACHE_HOME, else $HOME/.cache, by the same rules: data that may be lost and rebuilt.
std::string XdgCacheHome();
// $XDG_STATE_HOME, else $HOME/.local/state, by the same rules: state worth keeping across
// restarts but not worth backing up, such as logs.
std::string XdgStateHome();

// The user's pictures folder: XDG_PICTURES_DIR of XdgConfigHome()/user-dirs.dirs (a quoted
// "$HOME/..." or absolute path, as xdg-user-dirs writes it), else $HOME/Pictures. Empty when
// there is no home. Not created here.
std::string XdgPicturesDir();

// The program's per-user data folder, XdgDataHome() + "/MIVO" (install id, front-end choice,
// page storage); empty when there is no home. Not created here: see MakeDirs.
std::string LocalDataFolder();

// Creates the folder and its missing parents (mode 0700 for new ones, as the convention asks);
// true when it exists afterwards.
bool MakeDirs(const std::string& path);

}  // namespace mivo
