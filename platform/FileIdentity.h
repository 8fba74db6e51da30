#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

// Which file a path names, as the file system tells files and names apart:
// for telling whether two spellings of a path lead to one file. Every call
// is safe on any thread; none throws.
namespace varo::platform {

// The file system's own number of a file: the device and inode on POSIX,
// the volume serial number and file index on Windows. Two paths with the
// same identity lead to the same file (through links, hard links, other
// letter cases or short names).
struct FileIdentity {
  std::uint64_t Volume = 0;
  std::uint64_t Index = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of the file or folder at path, every link followed; nothing
// when nothing is there or it cannot be looked at.
std::optional<FileIdentity> IdentityOf(const std::filesystem::path& path);

// A text that two spellings of a full path share when the file system takes
// them for the same name: on Windows the path with every short name of what
// exists on it replaced by the long one, in upper case as the file system
// compares names; on POSIX the path's own bytes. Paths with different keys
// may still lead to one file through links; IdentityOf tells that for files
// that exist.
std::string NameKeyOf(const std::filesystem::path& path);

}  // namespace varo::platform
