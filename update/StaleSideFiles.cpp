#include "update/StaleSideFiles.h"

#include <algorithm>
#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "common/AsciiText.h"
#include "common/Utf8Path.h"
#include "platform/FileSystem.h"
#include "transfer/CInetFile.h"
#include "transfer/ResumeRecord.h"

namespace varo {
namespace {

namespace fs = std::filesystem;

// A path's key: its normal form with ASCII letters in lower case, so that a
// listed name matches in any case, as Windows takes it.
std::string KeyOf(const fs::path& path) {
  std::string key = PathToUtf8(path.lexically_normal());
  for (char& c : key) {
    c = ToLowerAscii(c);
  }
  return key;
}

bool IsRegularFile(const fs::path& path) {
  std::error_code error;
  return fs::symlink_status(path, error).type() == fs::file_type::regular;
}

}  // namespace

namespace {

// Sweeps the folders of some listed files: those listed files are every one
// that the list installs in these folders.
void SweepFolders(const std::vector<fs::path::string_type>& listed,
                  const std::vector<std::size_t>& files, std::vector<fs::path>& removed) {
  std::unordered_set<std::string> installed;
  std::set<fs::path> folders;
  std::set<fs::path> candidates;
  for (const std::size_t index : files) {
    const fs::path file(listed[index]);
    installed.insert(KeyOf(file));
    folders.insert(file.parent_path());
    for (const bool hashed : {false, true}) {
      const fs::path side = DownloadedFileOf(file, hashed);
      candidates.insert(side);
      candidates.insert(ResumeFileOf(side));
    }
  }
  for (const fs::path& folder : folders) {
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
      const fs::path& record = it->path();
      if (!EqualsIgnoringAsciiCase(PathToUtf8(record.extension()), ".resume") ||
          !IsRegularFile(record) || !ReadResumeRecord(record)) {
        continue;
      }
      candidates.insert(record);
      fs::path side = record;
      side.replace_extension(".update");
      candidates.insert(side);
    }
  }
  for (const fs::path& candidate : candidates) {
    if (!installed.contains(KeyOf(candidate)) && IsRegularFile(candidate) &&
        platform::RemoveFile(candidate)) {
      removed.push_back(candidate);
    }
  }
}

}  // namespace

std::vector<fs::path> RemoveStaleSideFiles(const std::vector<fs::path::string_type>& listed) {
  // Every side file and record looked at lies in the folder of a listed
  // file, and only a listed file in that folder can spare it: so the
  // folders are swept one by one (spellings of one folder, in any ASCII
  // case, together), and the names of one folder at a time are held, not
  // four for every file of the list.
  std::map<std::string, std::vector<std::size_t>> byFolder;
  for (std::size_t index = 0; index < listed.size(); ++index) {
    byFolder[KeyOf(fs::path(listed[index]).parent_path())].push_back(index);
  }
  std::vector<fs::path> removed;
  for (const auto& [folder, files] : byFolder) {
    SweepFolders(listed, files, removed);
  }
  // In the order of their names, as one sweep of the whole list gives them.
  std::sort(removed.begin(), removed.end());
  return removed;
}

}  // namespace varo
