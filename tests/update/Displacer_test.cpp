// Whole runs (headless desktop, real local server) on installations where
// the list needs a file at a place a folder takes, or a folder where a file
// stands, or where a download's side file would collide with a folder: the
// run moves what is in the way into ADImage/displaced/, deletes nothing, and
// installs every entry.
#include "update/Displacer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/TempDir.h"
#include "support/WholeRun.h"

namespace varo {
namespace {

namespace fs = std::filesystem;

// One listed file: its path below the installation ('/' between folders)
// and the content the server has for it.
struct Listed {
  std::string Path;
  std::string Content;
};

struct ObstructionCase {
  const char* Name;
  // What the installation holds before the run: path below it, content;
  // a path ending in '/' is an empty folder.
  std::vector<std::pair<std::string, std::string>> Before;
  std::vector<Listed> List;
  // What ADImage/displaced/ holds afterwards: path below it, content ('/'
  // at the end: a folder).
  std::map<std::string, std::string> Displaced;
};

class DisplacerTest : public ::testing::Test, protected test::WholeRun {
 protected:
  std::string ListOf(const std::vector<Listed>& files) {
    std::string list = "<UpdateList>";
    for (const Listed& file : files) {
      const fs::path path(file.Path);
      std::string folder = path.parent_path().generic_string();
      for (char& c : folder) {
        c = c == '/' ? '\\' : c;
      }
      const std::string url = "/files/" + file.Path;
      Server.Serve(url, file.Content);
      list += "<File><FileName>" + path.filename().string() + "</FileName><LocalPath>" + folder +
              "</LocalPath><URL>" + Server.Url(url) + "</URL><Length>" +
              std::to_string(file.Content.size()) + "</Length></File>";
    }
    return list + "</UpdateList>";
  }

  // Every file and folder below ADImage/displaced/, with the contents of
  // the files ('/' at the end of a folder's name).
  std::map<std::string, std::string> DisplacedTree() const {
    std::map<std::string, std::string> tree;
    const fs::path folder = Install / "ADImage" / "displaced";
    if (!fs::exists(folder)) {
      return tree;
    }
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      const std::string name = entry.path().lexically_relative(folder).generic_string();
      if (entry.is_directory()) {
        tree[name + "/"] = "";
      } else {
        tree[name] = test::ReadFile(entry.path());
      }
    }
    return tree;
  }
};

TEST_F(DisplacerTest, WhatStandsInTheWayIsMovedAsideAndEveryEntryInstalls) {
  const std::vector<ObstructionCase> cases{
      {.Name = "a folder where the list now has a file",
       .Before = {{"patch/a.dat", "old a"}},
       .List = {{"patch", "new patch"}},
       .Displaced = {{"patch/", ""}, {"patch/a.dat", "old a"}}},
      {.Name = "a file where the list now has a folder",
       .Before = {{"patch", "old patch"}},
       .List = {{"patch/a.dat", "new a"}},
       .Displaced = {{"patch", "old patch"}}},
      {.Name = "a file where a folder further up goes",
       .Before = {{"data", "old data"}},
       .List = {{"data/maps/b.dat", "new b"}},
       .Displaced = {{"data", "old data"}}},
      {.Name = "a name taken in the displaced folder already",
       .Before = {{"patch", "old patch"}, {"ADImage/displaced/patch", "earlier"}},
       .List = {{"patch/a.dat", "new a"}},
       .Displaced = {{"patch", "earlier"}, {"patch~2", "old patch"}}},
      {.Name = "a listed folder where the side file of a listed file goes",
       .Before = {},
       .List = {{"patch.update/x.dat", "new x"}, {"patch", "new patch"}},
       .Displaced = {}},
      {.Name = "a folder of the installation's own where the side file goes",
       .Before = {{"patch.update/mine.txt", "mine"}},
       .List = {{"patch", "new patch"}},
       .Displaced = {}},
  };
  for (const ObstructionCase& c : cases) {
    SCOPED_TRACE(c.Name);
    for (const auto& entry : fs::directory_iterator(Install)) {
      if (entry.path().filename() != "ADImage") {
        fs::remove_all(entry.path());
      }
    }
    fs::remove_all(Install / "ADImage" / "displaced");
    for (const auto& [path, content] : c.Before) {
      if (path.ends_with('/')) {
        fs::create_directories(Install / path);
      } else {
        test::WriteFile(Install / path, content);
      }
    }
    WholeRun::Run(ListOf(c.List));
    EXPECT_TRUE(Ended);
    EXPECT_TRUE(Boxes.empty()) << (Boxes.empty() ? "" : Boxes.front());
    for (const Listed& file : c.List) {
      const fs::path installed = Install / file.Path;
      EXPECT_TRUE(fs::is_regular_file(installed)) << file.Path;
      if (fs::is_regular_file(installed)) {
        EXPECT_EQ(test::ReadFile(installed), file.Content) << file.Path;
      }
    }
    // What stood in the way is kept whole, and nothing else went there.
    EXPECT_EQ(DisplacedTree(), c.Displaced);
    // Whatever of the installation's own stood beside is left alone.
    for (const auto& before : c.Before) {
      const std::string& path = before.first;
      const bool displaced = std::any_of(
          c.Displaced.begin(), c.Displaced.end(),
          [&](const auto& moved) { return moved.first == path || path.starts_with(moved.first); });
      if (!displaced && !path.ends_with('/') && !path.starts_with("ADImage/")) {
        EXPECT_EQ(test::ReadFile(Install / path), before.second) << path;
      }
    }
  }
}

// A list that needs both kinds at one place (a file "patch" and a file
// "patch/a.dat") is never made to move a listed file or a folder that holds
// one: it fails there as before, on every run alike, and loses nothing.
TEST(DisplacerRules, WhatTheListInstallsIsNeverMoved) {
  test::TempDir dir;
  const fs::path install = dir / "game";
  test::WriteFile(install / "patch", "listed file");
  test::WriteFile(install / "maps" / "m.dat", "listed in a folder");
  test::WriteFile(install / "ADImage" / "xxxxx_system.ini", "");
  Displacer aside(install);
  aside.Protect({install / "patch", install / "maps" / "m.dat"});
  EXPECT_FALSE(aside.ClearFoldersOf(install / "patch" / "a.dat").has_value());
  EXPECT_FALSE(aside.ClearPlaceOf(install / "maps").has_value());
  EXPECT_TRUE(fs::is_regular_file(install / "patch"));
  EXPECT_TRUE(fs::is_regular_file(install / "maps" / "m.dat"));
  // Nor the installation, its ADImage folder, or anything outside.
  test::WriteFile(dir / "outside", "not ours");
  EXPECT_FALSE(aside.ClearFoldersOf(dir / "outside" / "x.dat").has_value());
  EXPECT_FALSE(aside.ClearPlaceOf(install / "ADImage").has_value());
  EXPECT_FALSE(aside.ClearPlaceOf(install).has_value());
  EXPECT_FALSE(fs::exists(install / "ADImage" / "displaced"));
}

}  // namespace
}  // namespace varo
