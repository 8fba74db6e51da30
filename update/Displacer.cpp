#include "update/Displacer.h"

#include <string>
#include <system_error>
#include <utility>

#include "common/AsciiText.h"
#include "common/Utf8Path.h"
#include "platform/FileSystem.h"

namespace varo {
namespace {

namespace fs = std::filesystem;

// The most "~N" forms of a name tried in the displaced folder.
constexpr int kMaxTurns = 9999;

// A path's key: its normal form with ASCII letters in lower case, so that
// names the file system may take for the same (Windows, in any case) match.
std::string KeyOf(const fs::path& path) {
  std::string key = PathToUtf8(path.lexically_normal());
  for (char& c : key) {
    c = ToLowerAscii(c);
  }
  return key;
}

// Whether rel, a relative path, leads out of its base or is the base itself.
bool OutsideOrSame(const fs::path& rel) {
  return rel.empty() || rel == "." || *rel.begin() == "..";
}

// Whether a folder stands at the name, or a link that leads to one.
bool IsFolderOrLinkToOne(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(fs::status(path, error));
}

bool Exists(const fs::path& path) {
  std::error_code error;
  return fs::symlink_status(path, error).type() != fs::file_type::not_found && !error;
}

}  // namespace

Displacer::Displacer(const fs::path& installation)
    : Installation(installation.lexically_normal()),
      Displaced(Installation / "ADImage" / "displaced") {}

void Displacer::Protect(const std::vector<fs::path::string_type>& listed) {
  Listed.clear();
  Holders.clear();
  for (const fs::path::string_type& text : listed) {
    const fs::path file(text);
    Listed.insert(KeyOf(file));
    // Every folder above it, up to one already noted (and so those above
    // it too).
    for (fs::path folder = file.lexically_normal().parent_path();
         folder.has_relative_path() && Holders.insert(KeyOf(folder)).second;
         folder = folder.parent_path()) {
    }
  }
}

bool Displacer::MayMove(const fs::path& item) const {
  const fs::path normal = item.lexically_normal();
  if (OutsideOrSame(normal.lexically_relative(Installation))) {
    return false;
  }
  // The displaced folder itself, or a folder on the way to it.
  return OutsideOrSame(Displaced.lexically_relative(normal)) && normal != Displaced;
}

Displacer::Move Displacer::MoveAside(const fs::path& item) const {
  Move move{item, {}};
  if (!platform::Succeeded(platform::MakeDirectory(Displaced.parent_path())) ||
      !platform::Succeeded(platform::MakeDirectory(Displaced))) {
    return move;
  }
  const std::string name = PathToUtf8(item.filename());
  for (int turn = 1; turn <= kMaxTurns; ++turn) {
    const fs::path to =
        Displaced / PathFromUtf8(turn == 1 ? name : name + "~" + std::to_string(turn));
    // The displaced folder is the updater's own, and one run at a time
    // holds the installation: a name free now is free for the rename.
    if (Exists(to)) {
      continue;
    }
    std::error_code error;
    fs::rename(item, to, error);
    if (!error) {
      move.To = to;
    }
    break;
  }
  return move;
}

std::optional<Displacer::Move> Displacer::ClearFoldersOf(const fs::path& target) const {
  const fs::path folder = target.lexically_normal().parent_path();
  const fs::path below = folder.lexically_relative(Installation);
  if (OutsideOrSame(below)) {
    return std::nullopt;
  }
  fs::path at = Installation;
  for (const fs::path& part : below) {
    at /= part;
    if (!Exists(at)) {
      return std::nullopt;  // made when the download begins, with those below it
    }
    if (IsFolderOrLinkToOne(at)) {
      continue;
    }
    // A file the list installs stands where another entry needs a folder.
    if (!MayMove(at) || Listed.contains(KeyOf(at))) {
      return std::nullopt;
    }
    return MoveAside(at);
  }
  return std::nullopt;
}

std::optional<Displacer::Move> Displacer::ClearPlaceOf(const fs::path& target) const {
  // A folder that holds a file the list installs stays.
  if (!IsFolderOrLinkToOne(target) || !MayMove(target) || Holders.contains(KeyOf(target))) {
    return std::nullopt;
  }
  return MoveAside(target);
}

}  // namespace varo
