#pragma once

#include <windows.h>

#include <filesystem>
#include <vector>

namespace varo::platform {

// Handles on every folder from a base down to the folder that holds a file
// below it, held while the file is created, renamed or deleted there. The
// base is opened as the system finds it (the player may have reached it
// through links of their own); every folder below it is opened as itself,
// never through a reparse point, and a reparse point among them (a
// junction, a symbolic link) refuses the whole path (ERROR_CANT_ACCESS_FILE),
// as does anything that is no folder (ERROR_DIRECTORY). The handles do not
// share deletion: while they are held, none of those folders can be
// renamed, deleted or swapped for a link, so the path names the very
// folders that were checked.
class ConfinedFolder {
 public:
  // file must lie below base by its names (no ".." on the way): anything
  // else is refused (ERROR_INVALID_PARAMETER).
  ConfinedFolder(const std::filesystem::path& base, const std::filesystem::path& file);
  ConfinedFolder(const ConfinedFolder&) = delete;
  ConfinedFolder& operator=(const ConfinedFolder&) = delete;
  ~ConfinedFolder();

  bool Valid() const { return Failure == ERROR_SUCCESS; }
  // The system's error when the folders could not be held as asked.
  DWORD Error() const { return Failure; }

 private:
  std::vector<HANDLE> Held;
  DWORD Failure = ERROR_SUCCESS;
};

}  // namespace varo::platform
