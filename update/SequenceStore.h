#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace varo {

// The highest sequence number of a signed update list that this
// installation has accepted, kept in a small text file (ADImage/update.state:
// one line "sequence N"). The file is only ever replaced whole: written
// afresh beside its name (update.state.new), put on the disk, then renamed
// into place, the folder synced after, so no link at the name is followed,
// a reader never sees half a file, and a crash leaves the old number or the
// new one. A missing file is no number seen; whatever else stands at the
// name without a number that can be read (a garbled or oversized file, a
// folder, a special file, a dangling link) is set aside by ReadOrSetAside,
// never silently taken for no number. One thread at a time (the window's).
class SequenceStore {
 public:
  explicit SequenceStore(std::filesystem::path file);

  // The store of the installation in programDirectory.
  static std::filesystem::path FileFor(const std::filesystem::path& programDirectory);

  // The stored number; nothing when none can be read.
  std::optional<std::uint64_t> Read() const;

  // The stored number as Read gives it. When something stands at the name
  // that holds none, it is renamed to SetAsideFile() (in place of an older
  // one set aside there), so that a support desk can look at it and the
  // next accepted list writes a fresh store; problem then says so in one
  // line (also when it could not be renamed), and nothing is returned, as
  // for a missing file: the list's signature is still checked, and one who
  // could garble the file could as well have removed it. Otherwise problem
  // is left empty.
  std::optional<std::uint64_t> ReadOrSetAside(std::string& problem) const;

  // Where an unreadable store is set aside: update.state.unreadable.
  std::filesystem::path SetAsideFile() const;

  // Stores sequence unless the stored number is as high already: the stored
  // number never goes down. True when the file holds at least sequence when
  // it returns; false when it had to be written and could not be.
  bool Raise(std::uint64_t sequence) const;

  const std::filesystem::path& File() const { return Path; }

 private:
  const std::filesystem::path Path;
};

}  // namespace varo
