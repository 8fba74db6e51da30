#include "update/StaleSideFiles.h"

#include <set>
#include <string>
#include <system_error>
#include <unordered_set>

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

std::vector<fs::path> RemoveStaleSideFiles(const std::vector<fs::path::string_type>& listed) {
  std::unordered_set<std::string> installed;
  std::set<fs::path> folders;
  std::set<fs::path> candidates;
  for (const fs::path::string_type& text : listed) {
    const fs::path file(text);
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
  std::vector<fs::path> removed;
  for (const fs::path& candidate : candidates) {
    if (!installed.contains(KeyOf(candidate)) && IsRegularFile(candidate) &&
        platform::RemoveFile(candidate)) {
      removed.push_back(candidate);
    }
  }
  return removed;
}

}  // namespace varo
