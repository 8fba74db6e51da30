#pragma once

#include <filesystem>
#include <string>

namespace varo::platform {

// A descriptor on the folder that holds a file below a base folder, reached
// without following any link on the way below the base: the base itself is
// opened as the system finds it (the player may have reached it through
// links of their own), every folder below it is opened as itself, and a
// link among them refuses the whole path (ELOOP). The file is then created,
// renamed or removed relative to that descriptor, so a folder swapped for a
// link after any earlier check is never followed. Where the kernel has
// openat2, one call resolves the path beneath the base with no link
// allowed; elsewhere the folders are opened one by one without following a
// link. Closed on scope exit.
class ConfinedFolder {
 public:
  // Opens the folder of file, which must lie below base by its names (no
  // ".." on the way): anything else is refused (EINVAL). With create,
  // folders missing on the way are made (0755), each again without
  // following a link.
  ConfinedFolder(const std::filesystem::path& base, const std::filesystem::path& file,
                 bool create = false);
  ConfinedFolder(const ConfinedFolder&) = delete;
  ConfinedFolder& operator=(const ConfinedFolder&) = delete;
  ~ConfinedFolder();

  bool Valid() const { return Descriptor >= 0; }
  // The folder's descriptor (O_PATH): for the *at calls only.
  int Get() const { return Descriptor; }
  // The errno of a failure to open it.
  int Error() const { return Failure; }
  // The file's own name within the folder.
  const std::string& Name() const { return Last; }

 private:
  int Descriptor = -1;
  int Failure = 0;
  std::string Last;
};

// Whether the walk asks the kernel for openat2 first: true unless the
// kernel was found to lack it. Tests turn it off to walk name by name.
void UseOpenat2(bool use);

}  // namespace varo::platform
