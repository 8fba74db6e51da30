/*
 * Gives the *at calls a folder and a name: below a non-empty base, the confined folder and the
 * file's own name; otherwise AT_FDCWD and the whole path.
 */
#include "platform/linux/PosixFilePlace.h"

#include <fcntl.h>

namespace varo::platform {

FilePlace::FilePlace(const std::filesystem::path& base, const std::filesystem::path& file)
    : File(file) {
  if (!base.empty()) {
    // No missing folder is made here; a failed open is reported through Valid and Error.
    Confined.emplace(base, file);
  }
}

int FilePlace::Folder() const {
  return Confined ? Confined->Get() : AT_FDCWD;
}

const char* FilePlace::Name() const {
  return Confined ? Confined->Name().c_str() : File.c_str();
}

}  // namespace varo::platform
