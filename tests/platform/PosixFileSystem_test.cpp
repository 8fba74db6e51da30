/*
 * Tests the POSIX file-system calls: read checks and sizes, write times as FILETIME counts, the
 * read-only bit, whole-file replacement, link detection, resolution below a base, temporary files,
 * folder creation, and confined calls that must not pass a link below a base. Each test works in
 * its own fresh TempDir from the fixture. The confined tests run once with openat2 and once name
 * by name through the process-wide UseOpenat2 switch, and set it back to true at their end so
 * later tests see the default mode.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/FileSystem.h"
#include "platform/linux/PosixConfinedFolder.h"
#include "support/TempDir.h"

namespace varo::platform {
namespace {

namespace fs = std::filesystem;

// 1970-01-01 as a FILETIME (100-ns intervals since 1601-01-01).
constexpr std::uint64_t kUnixEpoch = 116444736000000000u;

class PosixFileSystemTest : public ::testing::Test {
 protected:
  test::TempDir Dir;
};

// Both calls answer only for a regular file; a folder and a missing path give false and nullopt
// alike.
TEST_F(PosixFileSystemTest, OnlyRegularFilesCanBeOpenedForReading) {
  test::WriteFile(Dir / "file", "12345");
  fs::create_directory(Dir / "folder");
  EXPECT_TRUE(CanOpenForReading(Dir / "file"));
  EXPECT_EQ(GetFileSize(Dir / "file"), std::optional<std::uint64_t>(5));
  for (const fs::path& path : {Dir / "folder", Dir / "missing"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(CanOpenForReading(path));
    EXPECT_EQ(GetFileSize(path), std::nullopt);
  }
}

TEST_F(PosixFileSystemTest, WriteTimeIsAFileTime) {
  using namespace std::chrono;
  const fs::path file = Dir / "file";
  test::WriteFile(file, "x");
  // Worked case: 2021-03-04 05:06:07 UTC is 1614834367 s after 1970, so 16148343671234567
  // intervals of 100 ns, and the last 89 ns are dropped. 500 ms before 1970 is 5,000,000 intervals
  // below kUnixEpoch, which shows that earlier times are subtracted rather than wrapped.
  const struct {
    sys_time<nanoseconds> Written;
    std::uint64_t Expected;
  } cases[]{
      {sys_days{year{2021} / 3 / 4} + 5h + 6min + 7s + 123456789ns,
       kUnixEpoch + 1614834367'1234567u},
      {sys_days{year{1970} / 1 / 1} - 500ms, kUnixEpoch - 5'000'000u},
      {sys_days{year{1970} / 1 / 1}, kUnixEpoch},
  };
  for (const auto& c : cases) {
    fs::last_write_time(file, file_clock::from_sys(c.Written));
    FileTime time;
    // An ASSERT, because a failed call would leave time unset for the comparisons below.
    ASSERT_EQ(GetFileWriteTime(file, time), kOk);
    EXPECT_EQ(time.Value(), c.Expected);
    EXPECT_EQ(time, FileTime::FromValue(c.Expected));
  }

  // A failing call must leave its out parameter as it was, which the 42 checks after both the
  // ENOENT and EISDIR failures.
  fs::create_directory(Dir / "folder");
  FileTime untouched = FileTime::FromValue(42);
  EXPECT_EQ(GetFileWriteTime(Dir / "missing", untouched), HResultFromError(ENOENT));
  EXPECT_EQ(GetFileWriteTime(Dir / "folder", untouched), HResultFromError(EISDIR));
  EXPECT_EQ(untouched.Value(), 42u);
}

TEST_F(PosixFileSystemTest, ReadOnlyMeansOwnerWriteBitClear) {
  test::WriteFile(Dir / "locked", "x");
  test::WriteFile(Dir / "open", "x");
  // Group and others may write, yet only the owner's write bit decides.
  fs::permissions(Dir / "locked",
                  fs::perms::owner_read | fs::perms::group_write | fs::perms::others_write);
  fs::permissions(Dir / "open", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(IsReadOnly(Dir / "locked"));
  EXPECT_FALSE(IsReadOnly(Dir / "open"));
  // A missing file counts as not read-only, not as an error.
  EXPECT_FALSE(IsReadOnly(Dir / "missing"));
}

TEST_F(PosixFileSystemTest, ReplaceFilePutsTheNewFileInPlaceWhole) {
  test::WriteFile(Dir / "target", "old content");
  test::WriteFile(Dir / "target.update", "new content, longer");
  // A reader of the old file keeps the old file whole: it is replaced, not
  // rewritten in place.
  std::ifstream reader(Dir / "target", std::ios::binary);
  ASSERT_TRUE(reader);

  // The source's content takes the target's name and the source's own name is gone afterwards.
  ASSERT_EQ(ReplaceFile(Dir / "target.update", Dir / "target", false), kOk);
  EXPECT_EQ(test::ReadFile(Dir / "target"), "new content, longer");
  EXPECT_FALSE(fs::exists(Dir / "target.update"));
  std::string old((std::istreambuf_iterator<char>(reader)), std::istreambuf_iterator<char>());
  EXPECT_EQ(old, "old content");

  // A missing source fails with ENOENT and leaves the target as it was.
  ASSERT_EQ(ReplaceFile(Dir / "absent.update", Dir / "target", false), HResultFromError(ENOENT));
  EXPECT_EQ(test::ReadFile(Dir / "target"), "new content, longer");

  // The target need not exist: the source simply takes the new name.
  ASSERT_EQ(ReplaceFile(Dir / "target", Dir / "fresh", false), kOk);
  EXPECT_EQ(test::ReadFile(Dir / "fresh"), "new content, longer");
}

// A symbolic link (even to a real file) or a FIFO as source is refused each time, and the target
// is rewritten to "old" before every try so that each case is checked on its own.
TEST_F(PosixFileSystemTest, ReplacingNeverTakesASourceThatIsNoPlainFile) {
  test::WriteFile(Dir / "elsewhere", "elsewhere");
  fs::create_symlink(Dir / "elsewhere", Dir / "link.update");
  ASSERT_EQ(::mkfifo((Dir / "fifo.update").c_str(), 0644), 0);
  for (const char* source : {"link.update", "fifo.update"}) {
    SCOPED_TRACE(source);
    test::WriteFile(Dir / "target", "old");
    EXPECT_NE(ReplaceFile(Dir / source, Dir / "target", false), kOk);
    EXPECT_EQ(test::ReadFile(Dir / "target"), "old");
  }
}

TEST_F(PosixFileSystemTest, ResolvesWithinFollowsEveryLinkOnThePath) {
  const fs::path base = Dir / "base";
  fs::create_directories(base / "inner");
  fs::create_directories(Dir / "outside");
  fs::create_directory_symlink(Dir / "outside", base / "out");
  fs::create_directory_symlink(base / "inner", base / "in");
  // "up" leads from inner back to base, so the paths through it below stay within unless they then
  // take "out".
  fs::create_directory_symlink("..", base / "inner" / "up");
  fs::create_directory_symlink(base, Dir / "alias");
  struct Case {
    fs::path File;
    bool Within;
  };
  // The case "base/new/../.." is outside even though "new" does not exist, and "base2" is outside
  // although its name begins like "base": only whole names count, not a string prefix.
  const Case cases[] = {
      {base / "a.dll", true},
      {base / "inner" / "a.dll", true},
      {base / "in" / "a.dll", true},
      {base / "inner" / "up" / "a.dll", true},
      {base / "new" / "folders" / "a.dll", true},
      {base / "out" / "a.dll", false},
      {base / "inner" / "up" / "out" / "new" / "a.dll", false},
      {base / "inner" / "up" / "inner" / "up" / "a.dll", true},
      {base / "new" / ".." / ".." / "a.dll", false},
      {Dir / "base2" / "a.dll", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.File);
    EXPECT_EQ(ResolvesWithin(base, c.File), c.Within);
  }
  EXPECT_TRUE(ResolvesWithin(Dir / "alias", base / "a.dll")) << "the base is resolved too";
}

// Only the final name is looked at: a path that passes through folder-link is no link, and a
// missing parent or a name below a file gives false rather than an error.
TEST_F(PosixFileSystemTest, IsLinkLooksAtTheLastNameOnly) {
  fs::create_directories(Dir / "folder");
  test::WriteFile(Dir / "folder" / "file", "x");
  fs::create_symlink(Dir / "folder" / "file", Dir / "file-link");
  fs::create_symlink(Dir / "nowhere", Dir / "dangling");
  fs::create_directory_symlink(Dir / "folder", Dir / "folder-link");
  ASSERT_EQ(::mkfifo((Dir / "fifo").c_str(), 0600), 0);
  struct Case {
    fs::path Path;
    bool Link;
  };
  const Case cases[] = {
      {Dir / "file-link", true},
      {Dir / "dangling", true},
      {Dir / "folder-link", true},
      {Dir / "folder-link" / "file", false},
      {Dir / "folder" / "file", false},
      {Dir / "folder", false},
      {Dir / "fifo", false},
      {Dir / "missing", false},
      {Dir / "missing" / "file", false},
      {Dir / "folder" / "file" / "below", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Path);
    EXPECT_EQ(IsLink(c.Path), c.Link);
  }
}

// MayHoldLinks answers false only when listing the folder itself shows no link among its direct
// entries; anything that cannot be listed as a folder (missing, a file) is assumed to hold links.
TEST_F(PosixFileSystemTest, MayHoldLinksUnlessAListingShowsNone) {
  const auto folder = [this](const char* name) {
    fs::create_directories(Dir / name / "sub");
    test::WriteFile(Dir / name / "file", "x");
    return Dir / name;
  };
  const fs::path plain = folder("plain");
  fs::create_directories(Dir / "empty");
  fs::create_symlink(folder("target") / "file", folder("file-link") / "link");
  fs::create_symlink(Dir / "nowhere", folder("dangling") / "link");
  // The folder link's target holds only a file and a folder, so listing through the link shows
  // none, as the case below expects.
  fs::create_directory_symlink(Dir / "target", folder("folder-link") / "link");
  fs::create_symlink(Dir / "target" / "file", folder("deeper") / "sub" / "link");
  struct Case {
    fs::path Folder;
    bool MayHold;
  };
  const Case cases[] = {
      {plain, false},
      {Dir / "empty", false},
      {Dir / "deeper", false},  // the link lies in a folder below
      {Dir / "deeper" / "sub", true},
      {Dir / "file-link", true},
      {Dir / "dangling", true},
      {Dir / "folder-link", true},
      {Dir / "folder-link" / "link", false},  // the folder it leads to
      {Dir / "missing", true},
      {plain / "file", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Folder);
    EXPECT_EQ(MayHoldLinks(c.Folder), c.MayHold);
  }
}

// A folder that may not be searched hides what its names are: they may be
// links.
TEST_F(PosixFileSystemTest, IsLinkCannotTellBehindAClosedFolder) {
  // The check rests on permissions denying access, which the superuser is never denied.
  if (::geteuid() == 0) {
    GTEST_SKIP() << "root searches every folder";
  }
  fs::create_directories(Dir / "closed");
  test::WriteFile(Dir / "closed" / "file", "x");
  // Read without search: the names can be listed but not examined, so IsLink must answer true
  // rather than guess.
  fs::permissions(Dir / "closed", fs::perms::owner_read);
  const bool link = IsLink(Dir / "closed" / "file");
  fs::permissions(Dir / "closed", fs::perms::owner_exec);
  const bool listedLinks = MayHoldLinks(Dir / "closed");
  // Full permissions are restored before any expectation, so a failing check cannot leave a folder
  // the TempDir cannot clean up.
  fs::permissions(Dir / "closed", fs::perms::owner_all);
  EXPECT_TRUE(link);
  EXPECT_TRUE(listedLinks) << "a folder that cannot be listed";
}

TEST_F(PosixFileSystemTest, CreateTempFileInTheTemporaryDirectory) {
  const char* saved = std::getenv("TMPDIR");
  const std::optional<std::string> previous =
      saved ? std::optional<std::string>(saved) : std::nullopt;
  // Points the temporary directory at Dir, so the files created land where the test can check and
  // remove them.
  ASSERT_EQ(::setenv("TMPDIR", Dir.Path().c_str(), 1), 0);
  const std::optional<fs::path> first = CreateTempFile("Xml");
  const std::optional<fs::path> second = CreateTempFile("Xml");
  // TMPDIR is restored before the first ASSERT, so a failure cannot leave the environment pointing
  // at a folder about to be removed.
  if (previous) {
    ::setenv("TMPDIR", previous->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  for (const fs::path& file : {*first, *second}) {
    SCOPED_TRACE(file);
    EXPECT_EQ(file.parent_path(), Dir.Path());
    EXPECT_TRUE(file.filename().string().starts_with("Xml"));
    EXPECT_TRUE(fs::is_regular_file(file));
    EXPECT_EQ(fs::file_size(file), 0u);
  }
  EXPECT_TRUE(RemoveFile(*first));
  EXPECT_FALSE(fs::exists(*first));
  // Removing a file that is already gone counts as success.
  EXPECT_TRUE(RemoveFile(*first));  // already gone
}

TEST_F(PosixFileSystemTest, MakeDirectory) {
  EXPECT_EQ(MakeDirectory(Dir / "new"), kOk);
  EXPECT_TRUE(fs::is_directory(Dir / "new"));
  // Making a folder that already exists is no error.
  EXPECT_EQ(MakeDirectory(Dir / "new"), kOk);
  // Parents are not created: a missing parent fails with ENOENT.
  EXPECT_EQ(MakeDirectory(Dir / "missing" / "child"), HResultFromError(ENOENT));
  test::WriteFile(Dir / "file", "x");
  // A file at the name gives EEXIST and is left a file.
  EXPECT_EQ(MakeDirectory(Dir / "file"), HResultFromError(EEXIST));
  EXPECT_TRUE(fs::is_regular_file(Dir / "file"));
  // With no base, a link to a folder is followed like the rest of the path.
  fs::create_directory_symlink(Dir / "new", Dir / "link");
  EXPECT_EQ(MakeDirectory(Dir / "link"), kOk);
}

// An installation whose folder "a/b" lies below its base, reached through
// a link of the player's own (which is followed), and a folder outside it
// that holds a planted side file.
struct Installation {
  // Real is the installation's actual folder, Base a link to it, as the player's own link would
  // be; confined calls are given Base.
  explicit Installation(const fs::path& root) : Real(root / "game"), Base(root / "link-to-game") {
    fs::create_directories(Real / "a" / "b");
    fs::create_directory_symlink(Real, Base);
  }
  fs::path Real;
  fs::path Base;
};

// Swaps the folder at level (1: "a", 2: "a/b") for a link to outside, whose
// folders mirror what lay below it, with a side file planted at the end.
void SwapForLink(const Installation& game, int level, const fs::path& outside) {
  // The folder is moved aside with ".old" rather than removed, then a link to outside stands at
  // its name.
  const fs::path folder = level == 1 ? game.Real / "a" : game.Real / "a" / "b";
  fs::rename(folder, fs::path(folder).concat(".old"));
  fs::create_directory_symlink(outside, folder);
  // Planted so that following the link would find f.update where "a/b/f.update" would be.
  const fs::path planted = level == 1 ? outside / "b" / "f.update" : outside / "f.update";
  test::WriteFile(planted, "planted");
}

TEST_F(PosixFileSystemTest, WritesRenamesAndDeletesNeverPassALinkBelowTheBase) {
  for (const bool openat2 : {true, false}) {
    for (const int level : {1, 2}) {
      SCOPED_TRACE(std::string(openat2 ? "openat2" : "name by name") + ", link at level " +
                   std::to_string(level));
      // Switches the process-wide mode for the calls below; it stays set until changed again.
      UseOpenat2(openat2);
      const test::TempDir root;
      const Installation game(root.Path());
      const fs::path outside = root / "outside";
      const fs::path reached = level == 1 ? outside / "b" : outside;  // where a/b leads
      SwapForLink(game, level, outside);
      test::WriteFile(game.Real / "x.update", "new");
      const fs::path folder = game.Base / "a" / "b";

      // Creating below the swapped folder must fail, and so must creating the swapped name itself.
      EXPECT_NE(MakeDirectory(folder / "new", game.Base), kOk);
      EXPECT_NE(MakeDirectory(level == 1 ? game.Base / "a" : folder, game.Base), kOk)
          << "a link to a folder is no folder of the installation";
      EXPECT_FALSE(RemoveFile(folder / "f.update", game.Base));
      // A source reached through the link is refused with ELOOP rather than moved.
      EXPECT_EQ(ReplaceFile(folder / "f.update", folder / "f", false, NameDurability::Immediate,
                            game.Base),
                HResultFromError(ELOOP));
      // A legitimate source with a target behind the link is refused too, and keeps its content.
      EXPECT_EQ(ReplaceFile(game.Base / "x.update", folder / "x", false, NameDurability::Deferred,
                            game.Base),
                HResultFromError(ELOOP));

      // Nothing may appear, vanish or change in the folder the link leads to, whichever of the
      // calls above was tried.
      EXPECT_FALSE(fs::exists(reached / "new"));
      EXPECT_EQ(test::ReadFile(reached / "f.update"), "planted");
      EXPECT_FALSE(fs::exists(reached / "f"));
      EXPECT_FALSE(fs::exists(reached / "x"));
      EXPECT_EQ(test::ReadFile(game.Real / "x.update"), "new");
    }
  }
  // Restores the default mode for the tests that follow.
  UseOpenat2(true);
}

TEST_F(PosixFileSystemTest, ConfinedCallsActBelowABaseReachedThroughALink) {
  for (const bool openat2 : {true, false}) {
    SCOPED_TRACE(openat2 ? "openat2" : "name by name");
    UseOpenat2(openat2);
    const test::TempDir root;
    const Installation game(root.Path());
    const fs::path folder = game.Base / "a" / "b";
    // Creation below the linked base works, and a second call on the same folder is no error.
    EXPECT_EQ(MakeDirectory(folder / "new", game.Base), kOk);
    EXPECT_EQ(MakeDirectory(folder / "new", game.Base), kOk);
    // Confined creation does not make missing parents either.
    EXPECT_EQ(MakeDirectory(folder / "missing" / "child", game.Base), HResultFromError(ENOENT));
    test::WriteFile(game.Real / "a" / "b" / "f.update", "new");
    EXPECT_EQ(ReplaceFile(folder / "f.update", folder / "new" / "f", true,
                          NameDurability::Immediate, game.Base),
              kOk);
    EXPECT_EQ(test::ReadFile(game.Real / "a" / "b" / "new" / "f"), "new");
    EXPECT_TRUE(RemoveFile(folder / "new" / "f", game.Base));
    EXPECT_FALSE(fs::exists(game.Real / "a" / "b" / "new" / "f"));
    // A missing folder means the file is already gone, which counts as removed.
    EXPECT_TRUE(RemoveFile(folder / "missing" / "f", game.Base)) << "no folder, no file";
    // Nothing that does not lie below the base by its names.
    test::WriteFile(root / "outside.txt", "kept");
    // ".." would leave the base by its names, so the call refuses although the file exists, and it
    // is kept.
    EXPECT_FALSE(RemoveFile(game.Base / ".." / "outside.txt", game.Base));
    EXPECT_FALSE(RemoveFile(root / "outside.txt", game.Base));
    EXPECT_EQ(test::ReadFile(root / "outside.txt"), "kept");
  }
  UseOpenat2(true);
}

}  // namespace
}  // namespace varo::platform
