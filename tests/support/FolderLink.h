#pragma once

// Swapping a folder of an installation for a link to a folder elsewhere, as
// someone might between the updater's look at the list and its writes.

#include <filesystem>
#include <system_error>

#ifdef _WIN32
#include "windows/Links.h"
#endif

namespace varo::test {

// Why a test that swaps a folder for a link is skipped where none can be
// made.
inline constexpr const char* kNoFolderLinks = "no link to a folder can be made here";

// Moves folder aside (to its name with ".old" appended, contents and all)
// and puts a link to target in its place: on Windows a symbolic link, else
// a junction, else (under Wine, which makes neither) a Unix symbolic link;
// elsewhere a symbolic link. False when no link could be made (the folder
// is put back then).
inline bool SwapForLink(const std::filesystem::path& folder, const std::filesystem::path& target) {
  std::filesystem::path aside = folder;
  aside += ".old";
  std::error_code error;
  std::filesystem::rename(folder, aside, error);
  if (error) {
    return false;
  }
#ifdef _WIN32
  const std::filesystem::path to = std::filesystem::absolute(target).make_preferred();
  bool made = MakeSymbolicLink(folder, to, true);
  if (!made) {
    std::filesystem::remove(folder, error);  // whatever a failed attempt left
    made = MakeJunction(folder, to);
  }
  if (!made && RunningUnderWine()) {
    std::filesystem::remove(folder, error);
    made = MakeUnixSymlink(folder, to);
  }
#else
  std::filesystem::create_directory_symlink(target, folder, error);
  const bool made = !error;
#endif
  if (!made) {
    std::filesystem::remove(folder, error);
    std::filesystem::rename(aside, folder, error);
  }
  return made;
}

}  // namespace varo::test
