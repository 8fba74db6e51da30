#include <sys/stat.h>

#include "platform/FileIdentity.h"

namespace varo::platform {

std::optional<FileIdentity> IdentityOf(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    return std::nullopt;
  }
  return FileIdentity{static_cast<std::uint64_t>(status.st_dev),
                      static_cast<std::uint64_t>(status.st_ino)};
}

std::string NameKeyOf(const std::filesystem::path& path) {
  // Names are byte strings here: two spellings are one name only when they
  // are the same bytes.
  return path.native();
}

}  // namespace varo::platform
