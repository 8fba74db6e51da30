#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace varo {

// Makes way for what the update list installs where something of the other
// kind stands: a file (or a link to one) where a listed file needs a folder
// on its path, or a folder (or a link to one) where a listed file goes. The
// obstruction is moved, whole and never followed, into the installation's
// ADImage/displaced/ folder, under its own name or, when that is taken
// there, its name with "~2", "~3", ... appended; nothing is deleted. What
// the list itself installs, or a folder that holds it, is never moved (a
// list that needs both kinds at one place fails there as before), and
// neither is anything outside the installation or on the way to the
// displaced folder. Window's thread only.
class Displacer {
 public:
  explicit Displacer(const std::filesystem::path& installation);

  // The files the list names, every entry's (up to date or not), as the
  // system's own path text: never moved, nor the folders that hold them.
  void Protect(const std::vector<std::filesystem::path::string_type>& listed);

  // One thing moved aside: From, and To where it went; To is empty when it
  // could not be moved.
  struct Move {
    std::filesystem::path From;
    std::filesystem::path To;
  };

  // Makes way for target's folders: the first name on target's folder path
  // below the installation at which something other than a folder (or a
  // link to one) stands is moved aside. Nothing when nothing was in the way
  // (or what is in the way may not be moved).
  std::optional<Move> ClearFoldersOf(const std::filesystem::path& target) const;

  // Makes way for target itself: a folder, or a link to one, at its name
  // is moved aside.
  std::optional<Move> ClearPlaceOf(const std::filesystem::path& target) const;

  // ADImage/displaced/ of the installation.
  const std::filesystem::path& Folder() const { return Displaced; }

 private:
  // Whether item lies below the installation and off the way to Displaced.
  bool MayMove(const std::filesystem::path& item) const;
  Move MoveAside(const std::filesystem::path& item) const;

  const std::filesystem::path Installation;
  const std::filesystem::path Displaced;
  // Keys (see KeyOf in the source) of the listed files and of the folders
  // that hold them.
  std::unordered_set<std::string> Listed;
  std::unordered_set<std::string> Holders;
};

}  // namespace varo
