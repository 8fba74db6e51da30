// Whole runs (headless desktop, real local server) on an installation that
// holds side files and resume records left by earlier runs: a run that
// completes removes those that no entry uses, and nothing else; a run that
// fails keeps them all.
#include "update/StaleSideFiles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/TempDir.h"
#include "support/WholeRun.h"
#include "transfer/CInetFile.h"
#include "transfer/ResumeRecord.h"

namespace varo {
namespace {

namespace fs = std::filesystem;

class StaleSideFilesTest : public ::testing::Test, protected test::WholeRun {
 protected:
  // A resume record as an interrupted download leaves it.
  void Record(const fs::path& side) {
    ASSERT_TRUE(WriteResumeRecord(ResumeFileOf(side),
                                  ResumeRecord{Server.Url("/old"), 100, "\"v1\"", "", 0}));
  }

  // The list: a.dat and c.dat, up to date; c.dat.update, a file the list
  // installs that has the name of c.dat's side file; b.dat, to download
  // (served when served is set, else 404).
  std::string List(bool served) {
    if (served) {
      Server.Serve("/b.dat", "new b");
    } else {
      Server.Serve("/b.dat", "gone", 404);
    }
    const auto entry = [&](const std::string& folder, const std::string& name, std::size_t length) {
      return "<File><FileName>" + name + "</FileName><LocalPath>" + folder + "</LocalPath><URL>" +
             Server.Url("/" + name) + "</URL><Length>" + std::to_string(length) +
             "</Length></File>";
    };
    return "<UpdateList>" + entry("", "a.dat", 5) + entry("data", "c.dat", 5) +
           entry("data", "c.dat.update", 6) + entry("data", "b.dat", 5) + "</UpdateList>";
  }

  void Plant() {
    test::WriteFile(Install / "a.dat", "old a");
    test::WriteFile(Install / "data" / "c.dat", "old c");
    test::WriteFile(Install / "data" / "c.dat.update", "listed");
    // The part of a download of a.dat that an earlier run left, in both
    // forms of its side name.
    test::WriteFile(DownloadedFileOf(Install / "a.dat"), "part");
    Record(DownloadedFileOf(Install / "a.dat"));
    test::WriteFile(DownloadedFileOf(Install / "a.dat", true), "part");
    // The part of a file the list no longer names.
    test::WriteFile(Install / "data" / "gone.pak.update", "part");
    Record(Install / "data" / "gone.pak.update");
    // Not the updater's, or not where the list's files are.
    test::WriteFile(Install / "notes.update", "the player's");
    test::WriteFile(Install / "junk.resume", "no record");
    test::WriteFile(Install / "elsewhere" / "old.pak.update", "part");
    Record(Install / "elsewhere" / "old.pak.update");
    fs::create_directories(Install / "data" / "c.dat.resume");  // a folder at a record's name
  }

  const std::vector<fs::path> Stale{
      DownloadedFileOf(Install / "a.dat"),       ResumeFileOf(DownloadedFileOf(Install / "a.dat")),
      DownloadedFileOf(Install / "a.dat", true), Install / "data" / "gone.pak.update",
      Install / "data" / "gone.pak.resume",
  };
  const std::vector<fs::path> Kept{
      Install / "a.dat",
      Install / "data" / "c.dat",
      Install / "data" / "c.dat.update",
      Install / "notes.update",
      Install / "junk.resume",
      Install / "elsewhere" / "old.pak.update",
      Install / "elsewhere" / "old.pak.resume",
      Install / "data" / "c.dat.resume",
  };
};

TEST_F(StaleSideFilesTest, ACompletedRunRemovesLeftoversThatNoEntryUses) {
  Plant();
  WholeRun::Run(List(true));
  ASSERT_TRUE(Ended);
  ASSERT_TRUE(Boxes.empty()) << Boxes.front();
  EXPECT_EQ(test::ReadFile(Install / "data" / "b.dat"), "new b");
  for (const fs::path& file : Stale) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(file))) << file;
  }
  for (const fs::path& file : Kept) {
    EXPECT_TRUE(fs::exists(fs::symlink_status(file))) << file;
  }
  EXPECT_EQ(test::ReadFile(Install / "data" / "c.dat.update"), "listed");
}

TEST_F(StaleSideFilesTest, ARunWithNothingToDownloadRemovesThemToo) {
  Plant();
  test::WriteFile(Install / "data" / "b.dat", "new b");  // up to date as well
  WholeRun::Run(List(true));
  ASSERT_TRUE(Ended);
  ASSERT_TRUE(Boxes.empty()) << Boxes.front();
  EXPECT_EQ(Server.RequestCount("/b.dat"), 0u);
  for (const fs::path& file : Stale) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(file))) << file;
  }
  for (const fs::path& file : Kept) {
    EXPECT_TRUE(fs::exists(fs::symlink_status(file))) << file;
  }
}

TEST_F(StaleSideFilesTest, AFailedRunKeepsThem) {
  Plant();
  WholeRun::Run(List(false));
  ASSERT_TRUE(Ended);
  ASSERT_EQ(Boxes.size(), 1u);
  for (const fs::path& file : Stale) {
    EXPECT_TRUE(fs::exists(fs::symlink_status(file))) << file;
  }
  for (const fs::path& file : Kept) {
    EXPECT_TRUE(fs::exists(fs::symlink_status(file))) << file;
  }
}

}  // namespace
}  // namespace varo
