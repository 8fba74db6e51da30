#include "catalogue/CUpdateFiles.h"

#include <algorithm>
#include <cassert>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "catalogue/DeviceName.h"
#include "catalogue/FolderConfinement.h"
#include "common/AsciiText.h"
#include "common/DecimalText.h"
#include "common/Utf8Path.h"
#include "platform/Crypto.h"
#include "platform/FileIdentity.h"
#include "platform/FileSystem.h"
#include "platform/XmlReader.h"

namespace varo {
namespace {

bool ReadFlag(std::string_view text) {
  return EqualsIgnoringAsciiCase(text, "YES");
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A signed decimal number as the list writes it: leading blanks, an optional
// sign, then the digits up to the first other character; no digits give 0, and
// a value beyond [lowest, highest] is clamped to it.
std::int64_t ReadNumber(std::string_view text, std::int64_t lowest, std::int64_t highest) {
  // The magnitude of the lowest 64-bit value; larger magnitudes stop there.
  constexpr std::uint64_t kMagnitudeLimit = std::uint64_t{1} << 63;
  std::size_t at = 0;
  while (at < text.size() && IsBlank(text[at])) {
    ++at;
  }
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    negative = text[at] == '-';
    ++at;
  }
  std::uint64_t magnitude = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    const auto digit = static_cast<std::uint64_t>(text[at] - '0');
    magnitude =
        magnitude > (kMagnitudeLimit - digit) / 10 ? kMagnitudeLimit : magnitude * 10 + digit;
  }
  std::int64_t value = 0;
  if (negative) {
    value = magnitude == kMagnitudeLimit ? std::numeric_limits<std::int64_t>::min()
                                         : -static_cast<std::int64_t>(magnitude);
  } else {
    value = magnitude == kMagnitudeLimit ? std::numeric_limits<std::int64_t>::max()
                                         : static_cast<std::int64_t>(magnitude);
  }
  return std::clamp(value, lowest, highest);
}

// A 32-bit half of a file time, stored bit for bit: numbers beyond the
// signed 32-bit range are clamped to it first.
std::uint32_t ReadTimeHalf(std::string_view text) {
  return static_cast<std::uint32_t>(static_cast<std::int32_t>(ReadNumber(
      text, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max())));
}

// One field of an entry: Set takes the child's text into the record, and
// returns false when the text makes the entry unusable.
struct ListField {
  std::string_view Name;
  bool (*Set)(CUpdateFile& record, std::string&& text);
};

template <std::string CUpdateFile::*Member>
bool SetText(CUpdateFile& record, std::string&& text) {
  record.*Member = std::move(text);
  return true;
}

template <bool CUpdateFile::*Member>
bool SetFlag(CUpdateFile& record, std::string&& text) {
  record.*Member = ReadFlag(text);
  return true;
}

bool SetLength(CUpdateFile& record, std::string&& text) {
  record.Length = ReadNumber(text, std::numeric_limits<std::int64_t>::min(),
                             std::numeric_limits<std::int64_t>::max());
  return true;
}

template <std::uint32_t platform::FileTime::*Half>
bool SetTimeHalf(CUpdateFile& record, std::string&& text) {
  record.FileTime.*Half = ReadTimeHalf(text);
  return true;
}

// A hash that cannot be read makes the entry unusable: it is never
// installed unchecked.
bool SetSha256(CUpdateFile& record, std::string&& text) {
  record.Sha256 = platform::ParseSha256Hex(text);
  return record.Sha256.has_value();
}

constexpr ListField kListFields[] = {
    {"FileName", SetText<&CUpdateFile::FileName>},
    {"FileVersion", SetText<&CUpdateFile::FileVersion>},
    {"ProductVersion", SetText<&CUpdateFile::ProductVersion>},
    {"Length", SetLength},
    {"FileDateLow", SetTimeHalf<&platform::FileTime::Low>},
    {"FileDateHigh", SetTimeHalf<&platform::FileTime::High>},
    {"InstallDir", SetText<&CUpdateFile::InstallDir>},
    {"Register", SetFlag<&CUpdateFile::Register>},
    {"ZipFile", SetFlag<&CUpdateFile::ZipFile>},
    {"ForceOverwrite", SetFlag<&CUpdateFile::ForceOverwrite>},
    {"Execute", SetFlag<&CUpdateFile::Execute>},
    {"ExecutePar", SetText<&CUpdateFile::ExecutePar>},
    {"LocalPath", SetText<&CUpdateFile::LocalPath>},
    {"URL", SetText<&CUpdateFile::URL>},
    {"UserName", SetText<&CUpdateFile::UserName>},
    {"Password", SetText<&CUpdateFile::Password>},
    {"Sha256", SetSha256},
};

// The root's attribute that gives the list's sequence number.
constexpr std::string_view kSequenceAttribute = "Sequence";

// A well-formed answer that is plainly no update list: a web page (XHTML,
// under any prefix, in any case) or the error document of a storage
// service. Any other root is read as a list, whatever its name.
bool IsNoListRoot(std::string_view rootName) {
  return EqualsIgnoringAsciiCase(rootName, "html") || rootName == "Error";
}

bool Stopped(const std::atomic<bool>* stop) {
  return stop != nullptr && stop->load(std::memory_order_relaxed);
}

// Takes the child's text when its name is one of the list's fields; false
// when the text makes the entry unusable.
bool ApplyChild(CUpdateFile& record, platform::XmlChild& child) {
  for (const ListField& field : kListFields) {
    if (EqualsIgnoringAsciiCase(child.Name, field.Name)) {
      return field.Set(record, std::move(child.Text));
    }
  }
  return true;
}

bool IsSeparator(char c) {
  return c == '\\' || c == '/';
}

// A folder name that means the parent folder: "..", and, since Windows drops
// trailing dots and blanks from names, any name of only dots and blanks with
// at least two dots.
bool IsParentReference(std::string_view part) {
  return part.find_first_not_of(". ") == std::string_view::npos &&
         std::count(part.begin(), part.end(), '.') >= 2;
}

// Characters that Windows refuses in a file name (besides the separators and
// the colon, which are dealt with apart): they would let a name mean more
// than a name where it is passed on, quoted, to another program.
bool IsForbiddenInName(char c) {
  return static_cast<unsigned char>(c) < 0x20 ||
         std::string_view("\"<>|?*").find(c) != std::string_view::npos;
}

// Why the names of an entry cannot be used.
enum class NameFault {
  None,
  Outside,     // rooted, a drive letter or any colon, a ".." folder
  Unholdable,  // a character, device name or ending Windows refuses
  NoFile,      // the file name is empty or "."
};

// A name Windows would not keep as it is written: it strips a trailing dot
// or blank, so that "a.dll." writes "a.dll".
bool EndsInDotOrBlank(std::string_view part) {
  return !part.empty() && part != "." && (part.back() == '.' || part.back() == ' ');
}

// Appends the folder names of a "LocalPath" or "FileName" text to relative,
// each after the system's separator when relative is not empty; empty names
// and "." are skipped. A fault when the text could lead out of its base
// directory, or holds a name that is no plain file name on every system we
// run on.
NameFault AppendListPath(std::string_view text, std::string& relative) {
  if (text.find(':') != std::string_view::npos || (!text.empty() && IsSeparator(text.front()))) {
    return NameFault::Outside;
  }
  constexpr char kSeparator = static_cast<char>(std::filesystem::path::preferred_separator);
  while (!text.empty()) {
    const auto end = std::find_if(text.begin(), text.end(), IsSeparator);
    const std::string_view part(text.begin(), end);
    if (IsParentReference(part)) {
      return NameFault::Outside;
    }
    if (std::any_of(part.begin(), part.end(), IsForbiddenInName) || IsDeviceName(part) ||
        EndsInDotOrBlank(part)) {
      return NameFault::Unholdable;
    }
    if (!part.empty() && part != ".") {
      if (!relative.empty()) {
        relative += kSeparator;
      }
      relative += part;
    }
    text.remove_prefix(end == text.end() ? text.size() : part.size() + 1);
  }
  return NameFault::None;
}

// True when the last folder name of a "FileName" text names a file: it is
// neither empty (the text ends in a separator) nor ".".
bool NamesAFile(std::string_view fileName) {
  const auto last = std::find_if(fileName.rbegin(), fileName.rend(), IsSeparator);
  const std::string_view name(last.base(), fileName.end());
  return !name.empty() && name != ".";
}

// The full local path of a listed record below base, or why the entry may
// not be used.
NameFault ResolveLocalFile(const std::filesystem::path& base, const CUpdateFile& record,
                           std::filesystem::path& local) {
  std::string relative;
  NameFault fault = AppendListPath(record.LocalPath, relative);
  if (fault == NameFault::None) {
    fault = AppendListPath(record.FileName, relative);
  }
  if (fault == NameFault::None && !NamesAFile(record.FileName)) {
    fault = NameFault::NoFile;
  }
  if (fault == NameFault::None) {
    local = base / PathFromUtf8(relative);
  }
  return fault;
}

// The run log's words for a fault of the names.
std::string_view ReasonFor(NameFault fault) {
  switch (fault) {
    case NameFault::Outside:
      return "its path leads outside the installation";
    case NameFault::Unholdable:
      return "its name is one Windows cannot hold";
    case NameFault::NoFile:
      return "it names no file";
    case NameFault::None:
      break;
  }
  assert(false && "only faults have a reason");
  return {};
}

// How the file system tells the file a path leads to: by its name as the
// file system compares names, and, when it exists, by its identity.
struct FileTarget {
  std::string NameKey;
  std::optional<platform::FileIdentity> Identity;

  explicit FileTarget(const std::filesystem::path& file)
      : NameKey(platform::NameKeyOf(file)), Identity(platform::IdentityOf(file)) {}
};

// The files that entries kept so far lead to, each with the record of the
// entry that leads there (null for the updater's own files); the records
// are the list's and stay in place while it loads.
class FileTargets {
 public:
  // Whether an entry kept so far leads to target; earlier is then its
  // record.
  bool Find(const FileTarget& target, const CUpdateFile*& earlier) const {
    if (const auto named = ByName.find(target.NameKey); named != ByName.end()) {
      earlier = named->second;
      return true;
    }
    if (target.Identity) {
      if (const auto same = ByIdentity.find({target.Identity->Volume, target.Identity->Index});
          same != ByIdentity.end()) {
        earlier = same->second;
        return true;
      }
    }
    return false;
  }

  void Add(const FileTarget& target, const CUpdateFile* record) {
    ByName.emplace(target.NameKey, record);
    if (target.Identity) {
      ByIdentity.emplace(std::pair{target.Identity->Volume, target.Identity->Index}, record);
    }
  }

 private:
  std::unordered_map<std::string, const CUpdateFile*> ByName;
  std::map<std::pair<std::uint64_t, std::uint64_t>, const CUpdateFile*> ByIdentity;
};

}  // namespace

CUpdateFiles::CUpdateFiles() : CUpdateFiles(platform::ProgramDirectory()) {}

CUpdateFiles::CUpdateFiles(std::filesystem::path moduleDir,
                           std::optional<std::filesystem::path> windowsDir,
                           std::optional<std::filesystem::path> systemDir)
    : ModuleDir(std::move(moduleDir)),
      WindowsDir(std::move(windowsDir)),
      SystemDir(std::move(systemDir)) {}

bool CUpdateFiles::Load(const std::filesystem::path& file, const std::atomic<bool>* stop) {
  std::lock_guard guard(Lock());
  RemoveAll();
  Sequence.reset();
  Dropped.clear();
  auto document = platform::ReadXmlDocument(file, "File", kSequenceAttribute, MaxListBytes, stop);
  if (!document || IsNoListRoot(document->RootName)) {
    return false;
  }
  if (document->RootAttribute) {
    Sequence = ParseUnsignedDecimal(*document->RootAttribute);
    if (!Sequence) {
      return false;
    }
  }
  // Each folder is checked for links once per list and base directory.
  FolderConfinement inModuleDir(ModuleDir);
  std::optional<FolderConfinement> inWindowsDir;
  std::optional<FolderConfinement> inSystemDir;
  // The records share their base directory.
  const auto moduleBase = std::make_shared<const std::filesystem::path>(ModuleDir);
  std::shared_ptr<const std::filesystem::path> windowsBase;
  std::shared_ptr<const std::filesystem::path> systemBase;
  if (WindowsDir) {
    inWindowsDir.emplace(*WindowsDir);
    windowsBase = std::make_shared<const std::filesystem::path>(*WindowsDir);
  }
  if (SystemDir) {
    inSystemDir.emplace(*SystemDir);
    systemBase = std::make_shared<const std::filesystem::path>(*SystemDir);
  }
  FileTargets ownFiles;
  for (const std::filesystem::path& own : OwnFiles) {
    ownFiles.Add(FileTarget(own), nullptr);
  }
  FileTargets kept;
  for (platform::XmlEntry& entry : document->Entries) {
    if (Stopped(stop)) {
      RemoveAll();
      return false;
    }
    auto record = std::make_unique<CUpdateFile>();
    bool usable = true;
    for (platform::XmlChild& child : entry) {
      // Every child is taken, so that the last of a name wins as before;
      // one unusable text spoils the entry whatever follows.
      usable = ApplyChild(*record, child) && usable;
    }
    platform::XmlEntry().swap(entry);  // the document shrinks as the records grow
    if (!usable) {
      Dropped.push_back({record->ListedName(), "malformed Sha256"});
      continue;
    }
    const std::shared_ptr<const std::filesystem::path>* base = &moduleBase;
    FolderConfinement* confinement = &inModuleDir;
    if (EqualsIgnoringAsciiCase(record->InstallDir, "WINDOWSDIR")) {
      base = windowsBase ? &windowsBase : nullptr;
      confinement = inWindowsDir ? &*inWindowsDir : nullptr;
    } else if (EqualsIgnoringAsciiCase(record->InstallDir, "SYSTEMDIR")) {
      base = systemBase ? &systemBase : nullptr;
      confinement = inSystemDir ? &*inSystemDir : nullptr;
    }
    if (base == nullptr || confinement == nullptr) {
      Dropped.push_back({record->ListedName(), "no " + record->InstallDir + " on this system"});
      continue;
    }
    std::filesystem::path local;
    if (const NameFault fault = ResolveLocalFile(**base, *record, local);
        fault != NameFault::None) {
      Dropped.push_back({record->ListedName(), std::string(ReasonFor(fault))});
      continue;
    }
    // A link on the way (a folder, or the file itself) must not lead out of
    // the base directory either.
    if (!confinement->Contains(local)) {
      Dropped.push_back(
          {record->ListedName(), "a link on its path leads outside the installation"});
      continue;
    }
    const FileTarget target(local);
    const CUpdateFile* earlier = nullptr;
    if (ownFiles.Find(target, earlier)) {
      Dropped.push_back({record->ListedName(), "the updater's own file"});
      continue;
    }
    if (kept.Find(target, earlier)) {
      Dropped.push_back(
          {record->ListedName(), "the same file as the earlier entry " + earlier->ListedName()});
      continue;
    }
    kept.Add(target, record.get());
    record->LocalFile = std::move(local);
    record->Base = *base;
    AddTail(std::move(record));
  }
  return true;
}

std::size_t CUpdateFiles::RemoveUpToDate() {
  return RemoveUnless([this](CUpdateFile& record) { return record.CheckUpdate(Verify); });
}

std::size_t CUpdateFiles::RemoveUpToDate(const std::function<void(const CUpdateFile&)>& upToDate,
                                         const std::atomic<bool>* stop) {
  return RemoveUnless([&](CUpdateFile& record) {
    if (Stopped(stop)) {
      return true;
    }
    const bool keep = record.CheckUpdate(Verify);
    if (!keep) {
      upToDate(record);
    }
    return keep;
  });
}

std::uint64_t CUpdateFiles::GetTotalLength() const {
  std::uint64_t total = 0;
  ForEach([&total](const CUpdateFile& record) {
    if (record.NeedUpdate && record.Length > 0) {
      const auto length = static_cast<std::uint64_t>(record.Length);
      total = length > std::numeric_limits<std::uint64_t>::max() - total
                  ? std::numeric_limits<std::uint64_t>::max()
                  : total + length;
    }
  });
  return total;
}

}  // namespace varo
