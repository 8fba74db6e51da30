/*
 * Builds a FilePlace, which holds the file's folders only when given a nonempty base.
 */
#include "platform/windows/WinFilePlace.h"

namespace varo::platform {

FilePlace::FilePlace(const std::filesystem::path& base, const std::filesystem::path& file) {
  // With an empty base, Confined stays unset and Valid is true.
  if (!base.empty()) {
    Confined.emplace(base, file);
  }
}

}  // namespace varo::platform
