#pragma once
// The install id kept in the per-user data folder, and the move of the legacy data folder.
#include <cstddef>
#include <string>
#include <string_view>

namespace mivo {

// "HXR-" and three groups of four upper-case hexadecimal digits joined by "-" (18 characters).
bool IsValidInstallId(std::string_view id);

// The id that a file starting with these bytes holds: its first line with trailing CR, blanks and
// tabs removed, when that is a valid id; empty otherwise (also when no line end comes within the
// first kInstallIdReadBytes).
inline constexpr std::size_t kInstallIdReadBytes = 256;
std::string InstallIdFromFileStart(std::string_view bytes);

// The id in LocalDataFolder() + "/install_id.txt" when its first line (trailing CR, blanks and
// tabs removed; only a bounded start of the file is read) is a valid id; otherwise a new random
// id, written there without a line end. A file that cannot be written still gives an id.
std::string LoadOrCreateInstallId();

// Renames XdgDataHome() + "/HXR400Free" to LocalDataFolder() when only the legacy folder
// exists; a failed rename is logged and the legacy folder stays.
void MigrateDataFolder();

}  // namespace mivo
