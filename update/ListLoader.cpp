#include "update/ListLoader.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/AsciiText.h"
#include "common/Utf8Path.h"
#include "platform/FileIdentity.h"
#include "platform/InstallationLock.h"
#include "transfer/CInetFile.h"
#include "transfer/ResumeRecord.h"
#include "update/ListSignature.h"
#include "update/RunLog.h"
#include "update/SequenceStore.h"

namespace varo {
namespace {

// A path's name as the file system resolves it (platform::NameKeyOf: on
// Windows its short names made long), with ASCII letters in lower case and
// every other character replaced by one placeholder: names that Windows
// takes for the same file have the same key. Windows also folds the case of
// letters beyond ASCII (by a table of its own), so they all compare alike
// here; names that only differ there share a key without being the same
// file, which costs at most a hashed side name where a plain one would have
// done.
std::string NameKey(const std::filesystem::path& path) {
  constexpr char kOtherCharacter = '\x80';
  const std::string text = platform::NameKeyOf(path);
  std::string key;
  key.reserve(text.size());
  for (const char byte : text) {
    const auto code = static_cast<unsigned char>(byte);
    if (code < 0x80) {
      key += ToLowerAscii(byte);
    } else if ((code & 0xC0) != 0x80) {  // the first byte of a character
      key += kOtherCharacter;
    }
  }
  return key;
}

// Whether the name of a key ends like a side file or a resume record.
bool EndsLikeASideName(const std::string& key) {
  return key.ends_with(".update") || key.ends_with(".resume");
}

// The files of a list whose names end like side names: by name key, and by
// identity for those that exist (a hard link, or on Windows any other
// spelling, of a listed file is that file).
class ListedSideNames {
 public:
  void Add(const std::filesystem::path& file, std::string key) {
    if (const std::optional<platform::FileIdentity> identity = platform::IdentityOf(file)) {
      Identities.emplace(identity->Volume, identity->Index);
    }
    Keys.insert(std::move(key));
  }
  bool Empty() const { return Keys.empty(); }
  bool Contains(const std::filesystem::path& file) const {
    if (Keys.contains(NameKey(file))) {
      return true;
    }
    if (Identities.empty()) {
      return false;
    }
    const std::optional<platform::FileIdentity> identity = platform::IdentityOf(file);
    return identity && Identities.contains({identity->Volume, identity->Index});
  }

 private:
  std::unordered_set<std::string> Keys;
  std::set<std::pair<std::uint64_t, std::uint64_t>> Identities;
};

// Marks the entries whose plain side file, or its resume record, is a file
// that the list itself installs: their downloads take side files of the
// hashed form, so that they never overwrite or remove another entry's file.
// So do the entries whose side names are those of a folder that holds a
// listed file: they would stand where another entry needs its folder.
// Names match as the file system resolves them and without regard to case,
// as on Windows (see NameKey); elsewhere that costs at most a hashed name
// where a plain one would have done. Only listed names that end like a side
// file can be one; a list without such names costs a look at each name.
void AvoidListedNames(CUpdateFiles& files) {
  ListedSideNames listed;
  // Folders already looked at, with every folder above them.
  std::unordered_set<std::string> folders;
  files.ForEach([&listed, &folders](const CUpdateFile& entry) {
    std::string key = NameKey(entry.LocalFile);
    if (EndsLikeASideName(key)) {
      listed.Add(entry.LocalFile, std::move(key));
    }
    for (std::filesystem::path folder = entry.LocalFile.parent_path();
         folder.has_relative_path() && folders.insert(PathToUtf8(folder)).second;
         folder = folder.parent_path()) {
      std::string folderKey = NameKey(folder);
      if (EndsLikeASideName(folderKey)) {
        listed.Add(folder, std::move(folderKey));
      }
    }
  });
  if (listed.Empty()) {
    return;
  }
  files.ForEach([&listed](CUpdateFile& entry) {
    const std::filesystem::path side = DownloadedFileOf(entry.LocalFile);
    entry.HashedSideName = listed.Contains(side) || listed.Contains(ResumeFileOf(side));
  });
}

// The updater's own files in an installation, which no entry may write.
std::vector<std::filesystem::path> OwnFilesIn(const std::filesystem::path& programDirectory) {
  return {platform::InstallationLock::FileFor(programDirectory),
          SequenceStore::FileFor(programDirectory), RunLog::FileFor(programDirectory)};
}

}  // namespace

ListLoader::ListLoader(platform::MessagePoster& window, std::filesystem::path list,
                       std::filesystem::path moduleDir,
                       std::optional<std::filesystem::path> windowsDir,
                       std::optional<std::filesystem::path> systemDir)
    : Files(std::move(moduleDir), std::move(windowsDir), std::move(systemDir)),
      Window(window),
      List(std::move(list)) {
  Files.OwnFiles = OwnFilesIn(Files.ModuleDir);
}

ListLoader::~ListLoader() {
  StopAndWait();
}

bool ListLoader::Start() {
  return StartThread();
}

void ListLoader::RequestStop() {
  StopRequested.store(true, std::memory_order_relaxed);
}

void ListLoader::StopAndWait() {
  RequestStop();
  StopThread();
}

void ListLoader::WaitForEnd() {
  StopThread();
}

void ListLoader::LoadHere() {
  Outcome = LoadList();
  Loaded = Outcome == ListOutcome::Loaded;
  if (!Loaded) {
    Files.RemoveAll();
    UpToDate.clear();
  }
}

ListOutcome ListLoader::LoadList() {
  if (Key && CheckListSignatureFiles(*Key, List, Signature) != ListTrust::Accepted) {
    return ListOutcome::BadSignature;
  }
  if (StopRequested.load(std::memory_order_relaxed)) {
    return ListOutcome::Stopped;
  }
  if (!Files.Load(List, &StopRequested)) {
    return StopRequested.load(std::memory_order_relaxed) ? ListOutcome::Stopped
                                                         : ListOutcome::NoList;
  }
  if (Key && CheckListSequence(Files.Sequence, StoredSequence) != ListTrust::Accepted) {
    return ListOutcome::Rollback;
  }
  // Before the entries that are up to date go: their files count too.
  AvoidListedNames(Files);
  Listed.reserve(Files.GetCount());
  Files.ForEach([this](const CUpdateFile& entry) { Listed.push_back(entry.LocalFile.native()); });
  Files.RemoveUpToDate(
      [this](const CUpdateFile& record) {
        UpToDate.push_back(record.LocalPath.empty() ? record.FileName
                                                    : record.LocalPath + "\\" + record.FileName);
      },
      &StopRequested);
  return StopRequested.load(std::memory_order_relaxed) ? ListOutcome::Stopped : ListOutcome::Loaded;
}

void ListLoader::Run() {
  LoadHere();
  Window.Post({WM_LIST_LOADED, Loaded ? 1u : 0u, reinterpret_cast<std::intptr_t>(this)});
}

}  // namespace varo
