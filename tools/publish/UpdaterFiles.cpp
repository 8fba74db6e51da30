/*
 * Decides which paths of a release belong to an installed updater rather than to the program.
 * Names are compared through CaseKey, so letter case never matters. WhyUpdaterOwns checks the
 * updater's own files only directly inside its folder. It then checks the download side-file
 * endings at any depth, for files only. IsConfigurationFile uses the same folder test.
 */
#include "tools/publish/UpdaterFiles.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/publish/ListName.h"

namespace varo::publish {
namespace {

// The folder of the updater's files, below the program's folder.
constexpr std::string_view kUpdaterFolder = "ADImage";

struct OwnFile {
  std::string_view Name;
  std::string_view What;
};

constexpr std::array<OwnFile, 3> kOwnFiles{{
    {"update.state",
     "is the updater's own state (the sequence it accepted); published, it would "
     "make every player refuse later lists"},
    {"update.log", "is the updater's own run log"},
    {"update.lock", "is the updater's own lock"},
}};

// The endings of download side files (hashed ones too: "<start>~<hash>.update")
// and of their resume records.
constexpr std::array<std::string_view, 2> kSideEndings{".update", ".resume"};

// Exactly two names: an entry directly in the updater's folder, never one deeper.
bool InUpdaterFolder(const std::vector<std::string>& names) {
  return names.size() == 2 && CaseKey(names[0]) == CaseKey(kUpdaterFolder);
}

}  // namespace

// An empty path is owned by nothing.
std::optional<std::string> WhyUpdaterOwns(const std::vector<std::string>& names, bool folder) {
  if (names.empty()) {
    return std::nullopt;
  }
  const std::string key = CaseKey(names.back());
  if (InUpdaterFolder(names)) {
    for (const OwnFile& own : kOwnFiles) {
      const std::string ownKey = CaseKey(own.Name);
      if (key == ownKey) {
        return std::string(own.What);
      }
      // The dot is required: "update.state.new" matches, "update.stateX" does not. Both checks
      // here apply to folders as well.
      if (key.starts_with(ownKey + ".")) {
        return std::string(own.What) + " (a file it writes or sets aside beside " +
               std::string(own.Name) + ")";
      }
    }
  }
  // A folder whose name ends in ".update" or ".resume" is not the updater's.
  if (!folder) {
    for (const std::string_view ending : kSideEndings) {
      if (key.ends_with(CaseKey(ending))) {
        return ending == ".update" ? "is a side file the updater downloads into"
                                   : "is the updater's record of an interrupted download";
      }
    }
  }
  return std::nullopt;
}

bool IsConfigurationFile(const std::vector<std::string>& names) {
  // Any name ending in "_system.ini" matches, including one that is only that.
  return InUpdaterFolder(names) && CaseKey(names.back()).ends_with(CaseKey("_system.ini"));
}

}  // namespace varo::publish
