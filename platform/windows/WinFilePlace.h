#pragma once

#include <windows.h>

#include <filesystem>
#include <optional>

#include "platform/Result.h"
#include "platform/windows/WinConfinedFolder.h"

namespace varo::platform {

// The folders of a file that a base may confine, held while the file is
// created, renamed or removed by its path: with a base, the folders from
// the base down to the file's, as a ConfinedFolder holds them; with none
// (an empty base), nothing is held and nothing refused.
class FilePlace {
 public:
  FilePlace(const std::filesystem::path& base, const std::filesystem::path& file);
  FilePlace(const FilePlace&) = delete;
  FilePlace& operator=(const FilePlace&) = delete;

  // False when the confined folders could not be held.
  bool Valid() const { return !Confined || Confined->Valid(); }
  // The system's error of that failure; ERROR_SUCCESS for a valid place.
  DWORD Error() const { return Confined ? Confined->Error() : DWORD{ERROR_SUCCESS}; }
  // The same failure as a result code.
  HResult Failure() const { return HResultFromError(Error()); }
  // Whether a base confines the file.
  bool IsConfined() const { return Confined.has_value(); }

 private:
  std::optional<ConfinedFolder> Confined;
};

}  // namespace varo::platform
