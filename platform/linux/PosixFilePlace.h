#pragma once

#include <filesystem>
#include <optional>

#include "platform/Result.h"
#include "platform/linux/PosixConfinedFolder.h"

namespace varo::platform {

// Where the *at calls reach a file that a base may confine: with a base,
// the file's folder opened below it as a ConfinedFolder, and the file's own
// name in that folder; with none (an empty base), the working folder and
// the path as it is given. The path must outlive the place.
class FilePlace {
 public:
  FilePlace(const std::filesystem::path& base, const std::filesystem::path& file);
  FilePlace(const FilePlace&) = delete;
  FilePlace& operator=(const FilePlace&) = delete;

  // False when the confined folder could not be opened.
  bool Valid() const { return !Confined || Confined->Valid(); }
  // The errno of that failure; 0 for a valid place.
  int Error() const { return Valid() ? 0 : Confined->Error(); }
  // The same failure as a result code.
  HResult Failure() const { return HResultFromError(static_cast<std::uint32_t>(Error())); }
  // Whether a base confines the file.
  bool IsConfined() const { return Confined.has_value(); }
  // The folder that Name is taken relative to (AT_FDCWD unconfined), and
  // the name; valid places only.
  int Folder() const;
  const char* Name() const;

 private:
  std::optional<ConfinedFolder> Confined;
  const std::filesystem::path& File;
};

}  // namespace varo::platform
