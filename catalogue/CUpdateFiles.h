#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "catalogue/CUpdateFile.h"
#include "common/LockedPtrList.h"

namespace varo {

// The parsed update list: one record per "File" element of the document, in
// document order. RemoveHead and RemoveAll come from the list itself.
//
// The local file of a record is ModuleDir, then the folders of "LocalPath",
// then those of "FileName"; a backslash (or a slash) separates folders and
// empty folder names are skipped. An entry that would land outside its base
// directory (a rooted name, a drive letter or any colon, a ".." folder, a
// link on the disk that leads out), that names no file, or whose names hold
// a character Windows forbids in file names or are device names (CON,
// NUL.txt, COM1, ...) is dropped from the list. So is an entry whose
// "InstallDir" asks for the Windows or the system directory when this list
// was not given that directory, and an entry whose "Sha256" is not exactly
// 64 hexadecimal digits: a file whose hash cannot be checked is never
// installed. Without "Sha256" an entry has no hash to check. Names whose
// last character is a dot or a blank are dropped too: Windows would strip it
// and write another file than the one named.
//
// Two entries that lead to the same file would share its side file: the
// first of them stands, and each later one is dropped. The same file is
// the same name as the file system compares names (bytes on POSIX; case and
// short names folded on Windows, see platform::NameKeyOf), or, for a file
// that exists, the same file identity (links and hard links too). An entry
// that leads to one of OwnFiles is dropped the same way. Every dropped entry
// is kept in Dropped with the reason.
//
// The root element may give the list's sequence number in its attribute
// "Sequence" (exactly so named): a decimal number of at most 64 bits, digits
// only. A list whose root gives it in any other form fails to load. The
// root's name is not examined, except that a web page (a root named "html",
// in any case or namespace) or a storage service's error answer (a root
// "Error") is no update list and fails to load.
class CUpdateFiles : public LockedPtrList<CUpdateFile> {
 public:
  // An entry of the list that Load left out, and why.
  struct DroppedEntry {
    // Its folders and file as listed (CUpdateFile::ListedName).
    std::string Name;
    // Why, as the run log says it.
    std::string Reason;
    friend bool operator==(const DroppedEntry&, const DroppedEntry&) = default;
  };

  // The largest update list that is read; a larger file fails to load.
  static constexpr std::size_t MaxListBytes = 32u << 20;

  // Base directory: the running program's directory.
  CUpdateFiles();
  // Base directories given by the caller; WINDOWSDIR and SYSTEMDIR entries
  // apply only where the matching directory is given.
  explicit CUpdateFiles(std::filesystem::path moduleDir,
                        std::optional<std::filesystem::path> windowsDir = std::nullopt,
                        std::optional<std::filesystem::path> systemDir = std::nullopt);

  // Empties the list and Dropped, then appends a record for every
  // applicable entry of the update list in file, in Dropped every other, and
  // sets Sequence. False, with the list empty and no Sequence, when the file
  // cannot be read, is no well-formed document, is a web page or an error
  // answer (see above) or gives a malformed sequence. When stop is given and
  // becomes true meanwhile, the load ends soon after and fails the same way.
  bool Load(const std::filesystem::path& file, const std::atomic<bool>* stop = nullptr);

  // Checks every record against the disk (CUpdateFile::CheckUpdate, with
  // Verify) and destroys those that need no update; the others keep their
  // order. Returns how many are left.
  std::size_t RemoveUpToDate();
  // The same, handing the name of each record that is up to date to
  // upToDate before it goes. When stop is given and becomes true meanwhile,
  // no further record is checked (or hashed) and the rest are kept.
  std::size_t RemoveUpToDate(const std::function<void(const CUpdateFile&)>& upToDate,
                             const std::atomic<bool>* stop = nullptr);

  // The sum of the lengths above 0 of the records that need an update (a
  // length of 0 or below is unknown and counts nothing); it stops at the
  // largest 64-bit value.
  std::uint64_t GetTotalLength() const;

  const std::filesystem::path ModuleDir;
  const std::optional<std::filesystem::path> WindowsDir;
  const std::optional<std::filesystem::path> SystemDir;

  // The sequence number on the root of the list loaded last, if it has one.
  // Written by Load; read by the thread that loaded, or by another once it
  // knows the load is over.
  std::optional<std::uint64_t> Sequence;
  // The entries of the list loaded last that were left out, in list order;
  // written by Load, read like Sequence.
  std::vector<DroppedEntry> Dropped;
  // Files that no entry may write (the updater's own lock, state and log).
  // Set by the owner before Load; only read there.
  std::vector<std::filesystem::path> OwnFiles;
  // Whether RemoveUpToDate also keeps files whose content differs from the
  // listed Sha256. Set by the owner before RemoveUpToDate runs (before the
  // thread that runs it is started); only read there.
  bool Verify = false;
};

}  // namespace varo
