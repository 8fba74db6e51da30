/*
 * Tests the Windows file-system calls of varo::platform: file sizes, write times, the read-only
 * attribute, replacing one file by another, confined calls below a base folder, and how paths
 * resolve through case, short names and links. Each fixture test works inside its own TempDir, and
 * the Opened class holds raw Win32 handles with chosen sharing so that files in use can be set up.
 * Tests that need junctions or symbolic links skip when the helpers cannot make them, and a few
 * skip under Wine, where rename and read-only behaviour differs. Failures are compared as
 * HResultFromError of a Win32 code, and success as kOk.
 */
#include <gtest/gtest.h>
#include <windows.h>
// <windows.h> maps the name to ReplaceFileW; ours is platform::ReplaceFile.
#undef ReplaceFile

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "Links.h"
#include "platform/FileSystem.h"
#include "platform/OutputFile.h"
#include "platform/windows/WinConfinedFolder.h"
#include "support/FolderLink.h"
#include "support/TempDir.h"

namespace varo::platform {
namespace {

namespace fs = std::filesystem;

// 1970-01-01 as a FILETIME (100-ns intervals since 1601-01-01).
constexpr std::uint64_t kUnixEpoch = 116444736000000000u;

// A handle opened with the given access and sharing, closed on scope exit.
class Opened {
 public:
  // OPEN_EXISTING means a missing file is not created; any failure leaves Value as
  // INVALID_HANDLE_VALUE, which Valid() reports and Close() skips.
  Opened(const fs::path& file, DWORD access, DWORD sharing)
      : Value(::CreateFileW(file.c_str(), access, sharing, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  // Copying is deleted so each handle has one owner and is closed exactly once.
  Opened(const Opened&) = delete;
  Opened& operator=(const Opened&) = delete;
  ~Opened() { Close(); }
  // Resetting Value after closing lets the destructor run safely after an explicit Close.
  void Close() {
    if (Value != INVALID_HANDLE_VALUE) {
      ::CloseHandle(Value);
      Value = INVALID_HANDLE_VALUE;
    }
  }
  bool Valid() const { return Value != INVALID_HANDLE_VALUE; }
  HANDLE Get() const { return Value; }

 private:
  HANDLE Value;
};

// Clearing sets FILE_ATTRIBUTE_NORMAL, which drops every other attribute too. A failed ASSERT here
// returns only from this helper; the calling test carries on.
void SetReadOnly(const fs::path& file, bool readOnly) {
  ASSERT_TRUE(::SetFileAttributesW(file.c_str(),
                                   readOnly ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL));
}

class WinFileSystemTest : public ::testing::Test {
 protected:
  test::TempDir Dir;
};

// CanOpenForReading and GetFileSize must agree: a size is reported exactly when a reader could
// open the file, so folders, missing files, the NUL device and a file locked by a writer give
// neither.
TEST_F(WinFileSystemTest, OnlyFilesThatAReaderCanOpenCount) {
  test::WriteFile(Dir / "file", "12345");
  test::WriteFile(Dir / "shared", "123");
  test::WriteFile(Dir / "written", "1234");
  fs::create_directory(Dir / "folder");
  // A reader that shares reading does not stand in the way; a writer that
  // shares nothing does.
  const Opened reader(Dir / "shared", GENERIC_READ, FILE_SHARE_READ);
  // Sharing 0 refuses every other open while this handle lives, so "written" becomes unreadable
  // although it holds 4 bytes.
  const Opened writer(Dir / "written", GENERIC_WRITE, 0);
  ASSERT_TRUE(reader.Valid() && writer.Valid());

  const struct {
    fs::path Path;
    std::optional<std::uint64_t> Size;
  } cases[] = {
      {Dir / "file", 5},
      {Dir / "shared", 3},
      {Dir / "written", std::nullopt},
      {Dir / "folder", std::nullopt},
      {Dir / "missing", std::nullopt},
      {"NUL", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Path.string());
    EXPECT_EQ(CanOpenForReading(c.Path), c.Size.has_value());
    EXPECT_EQ(GetFileSize(c.Path), c.Size);
  }
}

// The size has a high half: a file is extended to 5 GiB without writing
// (the extension takes no space on a file system that keeps it sparse).
TEST_F(WinFileSystemTest, SizesBeyond4GiB) {
  const fs::path file = Dir / "large";
  test::WriteFile(file, "");
  // 5 << 30 is 5,368,709,120 bytes, above 4,294,967,296, so the high 32 bits of the size are 1 and
  // a size read from the low half alone would come out as 1 GiB.
  constexpr std::int64_t kSize = std::int64_t{5} << 30;
  {
    const Opened writer(file, GENERIC_WRITE, 0);
    ASSERT_TRUE(writer.Valid());
    LARGE_INTEGER end{};
    end.QuadPart = kSize;
    // Moving the pointer past the end and calling SetEndOfFile extends the file without writing
    // any data.
    ASSERT_TRUE(::SetFilePointerEx(writer.Get(), end, nullptr, FILE_BEGIN));
    ASSERT_TRUE(::SetEndOfFile(writer.Get()));
  }
  EXPECT_EQ(GetFileSize(file), std::optional<std::uint64_t>(kSize));
}

TEST_F(WinFileSystemTest, WriteTimeIsTheFileTimeAsStored) {
  const fs::path file = Dir / "file";
  test::WriteFile(file, "x");
  // The values lie after the epoch, half a second before it (5,000,000 × 100 ns), exactly at it,
  // and one with bits set in both halves; the FILETIME must come back unchanged, with no rounding
  // or epoch shift.
  for (const std::uint64_t value : {kUnixEpoch + 1614834367'1234567u, kUnixEpoch - 5'000'000u,
                                    kUnixEpoch, std::uint64_t{0x01D7'0000'0000'0001u}}) {
    SCOPED_TRACE(value);
    {
      // FILE_WRITE_ATTRIBUTES is enough for SetFileTime; the handle closes at the end of the block
      // so GetFileWriteTime reads the stored time.
      const Opened writer(file, FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ);
      ASSERT_TRUE(writer.Valid());
      // FILETIME holds the value as two DWORDs: the cast keeps the low 32 bits and the shift by 32
      // gives the high half.
      const FILETIME stored{static_cast<DWORD>(value), static_cast<DWORD>(value >> 32)};
      ASSERT_TRUE(::SetFileTime(writer.Get(), nullptr, nullptr, &stored));
    }
    FileTime time;
    ASSERT_EQ(GetFileWriteTime(file, time), kOk);
    EXPECT_EQ(time, FileTime::FromValue(value));
  }

  fs::create_directory(Dir / "folder");
  // A failed GetFileWriteTime must leave its out parameter alone, so 42 stays after both failures.
  FileTime untouched = FileTime::FromValue(42);
  EXPECT_EQ(GetFileWriteTime(Dir / "missing", untouched), HResultFromError(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(GetFileWriteTime(Dir / "folder", untouched), HResultFromError(ERROR_ACCESS_DENIED));
  EXPECT_EQ(untouched.Value(), 42u);
}

TEST_F(WinFileSystemTest, ReadOnlyMeansTheAttribute) {
  test::WriteFile(Dir / "locked", "x");
  test::WriteFile(Dir / "open", "x");
  SetReadOnly(Dir / "locked", true);
  EXPECT_TRUE(IsReadOnly(Dir / "locked"));
  EXPECT_FALSE(IsReadOnly(Dir / "open"));
  EXPECT_FALSE(IsReadOnly(Dir / "missing"));
  SetReadOnly(Dir / "locked", false);
  EXPECT_FALSE(IsReadOnly(Dir / "locked"));
}

TEST_F(WinFileSystemTest, ReplaceFilePutsTheNewFileInPlaceWhole) {
  test::WriteFile(Dir / "target", "old content");
  test::WriteFile(Dir / "target.update", "new content, longer");
  // The flag is false here and the target exists; the new content, longer than the old, must
  // replace it fully and the source must be gone.
  ASSERT_EQ(ReplaceFile(Dir / "target.update", Dir / "target", false), kOk);
  EXPECT_EQ(test::ReadFile(Dir / "target"), "new content, longer");
  EXPECT_FALSE(fs::exists(Dir / "target.update"));

  // A missing source fails with ERROR_FILE_NOT_FOUND and leaves the existing target as it was.
  ASSERT_EQ(ReplaceFile(Dir / "absent.update", Dir / "target", false),
            HResultFromError(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(test::ReadFile(Dir / "target"), "new content, longer");

  // With the flag true and no file at "fresh" yet, the source is moved into the new name.
  ASSERT_EQ(ReplaceFile(Dir / "target", Dir / "fresh", true), kOk);
  EXPECT_EQ(test::ReadFile(Dir / "fresh"), "new content, longer");
  EXPECT_FALSE(fs::exists(Dir / "target"));
}

// Until the replacement succeeds, both files stay as they were: a target in
// use or a folder is not touched, and the source can be tried again.
TEST_F(WinFileSystemTest, AFailedReplacementLeavesBothFilesWhole) {
  const fs::path target = Dir / "target";
  const fs::path source = Dir / "target.update";
  test::WriteFile(target, "old content");
  test::WriteFile(source, "new");
  {
    // The reader shares reading and writing but not deletion, so the target cannot be renamed over
    // while it is open.
    const Opened reader(target, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
    ASSERT_TRUE(reader.Valid());
    EXPECT_NE(ReplaceFile(source, target, false), kOk) << "replaced a file in use";
    EXPECT_EQ(test::ReadFile(target), "old content");
    EXPECT_EQ(test::ReadFile(source), "new");
  }
  test::WriteFile(Dir / "folder" / "inside", "kept");
  // A folder as target fails and its content stays.
  EXPECT_NE(ReplaceFile(source, Dir / "folder", false), kOk);
  EXPECT_EQ(test::ReadFile(Dir / "folder" / "inside"), "kept");

  // The source survived the failed attempts, so the same call succeeds once the reader is gone.
  ASSERT_EQ(ReplaceFile(source, target, false), kOk);
  EXPECT_EQ(test::ReadFile(target), "new");
}

TEST_F(WinFileSystemTest, AReadOnlyTargetIsNotReplaced) {
  if (test::RunningUnderWine()) {
    GTEST_SKIP() << "Wine 8 (run as root here) renames over a file whose read-only attribute "
                    "is set";
  }
  const fs::path target = Dir / "target";
  const fs::path source = Dir / "target.update";
  test::WriteFile(target, "old content");
  test::WriteFile(source, "new");
  SetReadOnly(target, true);
  // The read-only attribute alone blocks the replacement, with ERROR_ACCESS_DENIED, and both files
  // stay.
  EXPECT_EQ(ReplaceFile(source, target, false), HResultFromError(ERROR_ACCESS_DENIED));
  EXPECT_EQ(test::ReadFile(target), "old content");
  EXPECT_EQ(test::ReadFile(source), "new");
}

TEST_F(WinFileSystemTest, ReplacingNeverTakesASourceThatIsNoPlainFile) {
  test::WriteFile(Dir / "folder.update" / "inside", "kept");
  // A folder and the NUL device are each refused as source; the target is rewritten on each pass
  // so every case starts from "old".
  for (const fs::path& source : {Dir / "folder.update", fs::path("NUL")}) {
    SCOPED_TRACE(source.string());
    test::WriteFile(Dir / "target", "old");
    EXPECT_NE(ReplaceFile(source, Dir / "target", false), kOk);
    EXPECT_EQ(test::ReadFile(Dir / "target"), "old");
  }
  EXPECT_EQ(test::ReadFile(Dir / "folder.update" / "inside"), "kept");
}

TEST_F(WinFileSystemTest, ReplacingNeverTakesALinkAsTheSource) {
  test::WriteFile(Dir / "elsewhere", "elsewhere");
  test::WriteFile(Dir / "target", "old");
  if (!test::MakeSymbolicLink(Dir / "link.update", Dir / "elsewhere", false)) {
    GTEST_SKIP() << test::kNoLinks;
  }
  // A symbolic link as source fails with ERROR_INVALID_PARAMETER; the link stays a reparse point
  // and the file it names is not read into the target.
  EXPECT_EQ(ReplaceFile(Dir / "link.update", Dir / "target", false),
            HResultFromError(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(test::ReadFile(Dir / "target"), "old");
  EXPECT_TRUE(test::IsReparsePoint(Dir / "link.update"));
  EXPECT_EQ(test::ReadFile(Dir / "elsewhere"), "elsewhere");
}

// Below a base, a folder on the way that is a junction or a symbolic link
// refuses every write, rename and delete through it, whatever it leads to;
// nothing outside changes.
TEST_F(WinFileSystemTest, ConfinedCallsRefuseAReparsePointBelowTheBase) {
  const fs::path base = Dir / "game";
  const fs::path outside = Dir / "outside";
  fs::create_directories(base / "a" / "b");
  fs::create_directories(outside / "b");
  test::WriteFile(outside / "b" / "f.update", "planted");
  test::WriteFile(base / "x.update", "new");
  // Once base/a is a link to outside, base/a/b leads into outside/b, where the planted file sits.
  if (!test::SwapForLink(base / "a", outside)) {
    GTEST_SKIP() << test::kNoLinks;
  }
  const fs::path folder = base / "a" / "b";
  // Every confined call that would pass through the link is expected to fail with this one code.
  const HResult refused = HResultFromError(ERROR_CANT_ACCESS_FILE);
  EXPECT_EQ(MakeDirectory(folder / "new", base), refused);
  // base/a is the link itself; making it as a folder must not count as success even though
  // something stands at the name.
  EXPECT_NE(MakeDirectory(base / "a", base), kOk) << "a junction is no folder of the installation";
  EXPECT_FALSE(RemoveFile(folder / "f.update", base));
  EXPECT_EQ(ReplaceFile(folder / "f.update", folder / "f", false, NameDurability::Immediate, base),
            refused);
  EXPECT_EQ(ReplaceFile(base / "x.update", folder / "x", false, NameDurability::Immediate, base),
            refused);
  OutputFile output;
  EXPECT_EQ(output.Create(folder / "new.update", base), refused);
  // Both creating and appending through the link are refused before outside/b/f.update is opened,
  // so it still reads "planted".
  EXPECT_EQ(output.Append(folder / "f.update", 2, base), refused);

  EXPECT_FALSE(fs::exists(outside / "b" / "new"));
  EXPECT_FALSE(fs::exists(outside / "b" / "f"));
  EXPECT_FALSE(fs::exists(outside / "b" / "x"));
  EXPECT_FALSE(fs::exists(outside / "b" / "new.update"));
  EXPECT_EQ(test::ReadFile(outside / "b" / "f.update"), "planted");
  EXPECT_EQ(test::ReadFile(base / "x.update"), "new");
}

// Paths that do not lie below the base by their names are refused; a
// missing folder on the way tells so.
TEST_F(WinFileSystemTest, ConfinedFoldersLieBelowTheBase) {
  const fs::path base = Dir / "game";
  fs::create_directories(base / "a");
  // Refused: a sibling of the base, a path climbing out by "..", and the base itself, which does
  // not lie below itself.
  for (const fs::path& file : {Dir / "elsewhere.dll", base / ".." / "elsewhere.dll", base}) {
    SCOPED_TRACE(file.string());
    const ConfinedFolder refused(base, file);
    EXPECT_EQ(refused.Error(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
  const ConfinedFolder held(base, base / "a" / "f.dll");
  EXPECT_TRUE(held.Valid()) << held.Error();
  const ConfinedFolder missing(base, base / "missing" / "f.dll");
  // A missing folder on the way may be reported as either code, so both are accepted.
  EXPECT_TRUE(missing.Error() == ERROR_FILE_NOT_FOUND || missing.Error() == ERROR_PATH_NOT_FOUND)
      << missing.Error();
  // With the folder missing there is no file to remove, so removal counts as done.
  EXPECT_TRUE(RemoveFile(base / "missing" / "f.dll", base)) << "no folder, no file";
}

// While the folders below a base are held for a confined call, none of them
// can be renamed away (and so none swapped for a link).
TEST_F(WinFileSystemTest, ConfinedFoldersCannotBeRenamedWhileHeld) {
  if (test::RunningUnderWine()) {
    GTEST_SKIP() << "Wine lets a folder that is held without shared deletion be renamed";
  }
  const fs::path base = Dir / "game";
  fs::create_directories(base / "a" / "b");
  {
    const ConfinedFolder held(base, base / "a" / "b" / "f.dll");
    ASSERT_TRUE(held.Valid()) << held.Error();
    for (const fs::path& folder : {base / "a", base / "a" / "b"}) {
      SCOPED_TRACE(folder.string());
      // Each folder on the way, not only the last, is held against renaming; ".old" is appended to
      // the full name.
      EXPECT_FALSE(::MoveFileW(folder.c_str(), fs::path(folder).concat(".old").c_str()));
      EXPECT_TRUE(fs::is_directory(folder));
    }
  }
  // Once held goes out of scope the folders are released, and the same rename now works.
  EXPECT_TRUE(::MoveFileW((base / "a").c_str(), (base / "a.old").c_str())) << "let go";
}

// Below a base reached as the system finds it, confined calls act as the
// plain ones do.
TEST_F(WinFileSystemTest, ConfinedCallsActBelowTheBase) {
  const fs::path base = Dir / "game";
  const fs::path folder = base / "a" / "b";
  fs::create_directories(folder);
  EXPECT_EQ(MakeDirectory(folder / "new", base), kOk);
  // Making a folder that already exists counts as success.
  EXPECT_EQ(MakeDirectory(folder / "new", base), kOk);
  OutputFile output;
  ASSERT_EQ(output.Create(folder / "f.update", base), kOk);
  ASSERT_TRUE(output.Write("new!", 4) && output.Close(true));
  // After "new!" (4 bytes) was written, Append with 3 and no further writes leaves the file as
  // "new", so the number is how many bytes are kept before appending.
  ASSERT_EQ(output.Append(folder / "f.update", 3, base), kOk);
  ASSERT_TRUE(output.Close(true));
  // The target folder "new" was made above, so the replacement lands at new/f with the three kept
  // bytes.
  EXPECT_EQ(ReplaceFile(folder / "f.update", folder / "new" / "f", false, NameDurability::Immediate,
                        base),
            kOk);
  EXPECT_EQ(test::ReadFile(folder / "new" / "f"), "new");
  EXPECT_TRUE(RemoveFile(folder / "new" / "f", base));
  EXPECT_FALSE(fs::exists(folder / "new" / "f"));
}

TEST_F(WinFileSystemTest, ResolvesWithinComparesNamesAsWindowsDoes) {
  const fs::path base = Dir / "Base";
  fs::create_directories(base / "Inner");
  struct Case {
    fs::path File;
    bool Within;
  };
  // Names are compared whole and without regard to case: "Base2" and "Bas" share letters with
  // "Base" but lie outside, and base/new/../.. climbs to Dir, while base/Inner/.. returns to base.
  const Case cases[] = {
      {base / "a.dll", true},
      {base / "Inner" / "a.dll", true},
      {base / "new" / "folders" / "a.dll", true},
      {base / "new" / ".." / ".." / "a.dll", false},
      {base / "Inner" / ".." / "a.dll", true},
      {Dir / "BASE" / "inner" / "A.DLL", true},
      {Dir / "base" / "NEW" / "a.dll", true},
      {Dir / "Base2" / "a.dll", false},
      {Dir / "Bas" / "a.dll", false},
      {Dir / "a.dll", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.File.string());
    EXPECT_EQ(ResolvesWithin(base, c.File), c.Within);
  }
  EXPECT_TRUE(ResolvesWithin(Dir / "BASE", base / "a.dll")) << "the base in other case";
  // Names that do not exist yet are compared as written, without regard to
  // case.
  EXPECT_TRUE(ResolvesWithin(base / "Missing", Dir / "base" / "MISSING" / "a.dll"));
  // "Missing2" begins with "Missing" but is another folder, so a text prefix is not enough.
  EXPECT_FALSE(ResolvesWithin(base / "Missing", base / "Missing2" / "a.dll"));
}

// A short (8.3) name and the long name it stands for are one folder: the
// existing part of each path is resolved by the system, not compared as
// written.
TEST_F(WinFileSystemTest, ResolvesWithinKnowsShortNames) {
  const fs::path base = Dir / "A Long Folder Name";
  fs::create_directories(base / "Another Long Name");
  wchar_t shortName[MAX_PATH] = {};
  const DWORD length = ::GetShortPathNameW(base.c_str(), shortName, MAX_PATH);
  ASSERT_GT(length, 0u);
  // GetShortPathNameW returns the needed size when the buffer is too small, so a length of
  // MAX_PATH or more would mean the name was not written.
  ASSERT_LT(length, static_cast<DWORD>(MAX_PATH));
  const fs::path alias(shortName);
  // Where the volume keeps no 8.3 names the short form equals the long one and the test has
  // nothing to show.
  if (alias.filename() == base.filename()) {
    GTEST_SKIP() << "this volume makes no short names";
  }
  EXPECT_TRUE(ResolvesWithin(base, alias / "a.dll"));
  // Parts past what exists ("new") follow the resolved base, so the long path lies within the
  // short alias.
  EXPECT_TRUE(ResolvesWithin(alias, base / "Another Long Name" / "new" / "a.dll"));
  // The inner folder is below base/a.dll's folder, not above it, so base/a.dll is outside.
  EXPECT_FALSE(ResolvesWithin(alias / "Another Long Name", base / "a.dll"));
}

TEST_F(WinFileSystemTest, ResolvesWithinFollowsJunctionsAndLinks) {
  const fs::path base = Dir / "base";
  fs::create_directories(base / "inner");
  fs::create_directories(Dir / "outside");
  if (!test::MakeJunction(base / "out", Dir / "outside") ||
      !test::MakeJunction(base / "in", base / "inner") ||
      !test::MakeJunction(Dir / "alias", base)) {
    GTEST_SKIP() << test::kNoLinks;
  }
  // A symbolic link may fail where a junction succeeded, so its cases run only when it was made.
  const bool linked = test::MakeSymbolicLink(base / "up", Dir.Path(), true);
  struct Case {
    fs::path File;
    bool Within;
  };
  const Case cases[] = {
      {base / "in" / "a.dll", true},   {base / "in" / "new" / "a.dll", true},
      {base / "out" / "a.dll", false}, {base / "out" / "new" / "a.dll", false},
      {Dir / "alias" / "a.dll", true}, {Dir / "alias" / "out" / "a.dll", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.File.string());
    EXPECT_EQ(ResolvesWithin(base, c.File), c.Within);
  }
  EXPECT_TRUE(ResolvesWithin(Dir / "alias", base / "a.dll")) << "the base is resolved too";
  if (linked) {
    // base/up leads to Dir, so base/up/a.dll is Dir/a.dll, outside, while base/up/base/a.dll is
    // base/a.dll again.
    EXPECT_FALSE(ResolvesWithin(base, base / "up" / "a.dll"));
    EXPECT_TRUE(ResolvesWithin(base, base / "up" / "base" / "a.dll"));
  }
}

TEST_F(WinFileSystemTest, IsLinkLooksAtTheLastNameOnly) {
  fs::create_directories(Dir / "folder");
  test::WriteFile(Dir / "folder" / "file", "x");
  if (!test::MakeJunction(Dir / "junction", Dir / "folder")) {
    GTEST_SKIP() << test::kNoLinks;
  }
  struct Case {
    fs::path Path;
    bool Link;
  };
  // Only the last name is checked: a file reached through a junction is no link, and a missing
  // path is no link either.
  const Case cases[] = {
      {Dir / "junction", true},         {Dir / "junction" / "file", false},
      {Dir / "folder" / "file", false}, {Dir / "folder", false},
      {Dir / "missing", false},         {Dir / "missing" / "file", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Path.string());
    EXPECT_EQ(IsLink(c.Path), c.Link);
  }
  if (test::MakeSymbolicLink(Dir / "file-link", Dir / "folder" / "file", false)) {
    EXPECT_TRUE(IsLink(Dir / "file-link"));
  }
}

// MayHoldLinks answers false only when a listing of the folder succeeds and shows no link; a
// missing path or a plain file cannot be listed, so the answer is true.
TEST_F(WinFileSystemTest, MayHoldLinksUnlessAListingShowsNone) {
  fs::create_directories(Dir / "plain" / "sub");
  test::WriteFile(Dir / "plain" / "file", "x");
  fs::create_directories(Dir / "empty");
  EXPECT_FALSE(MayHoldLinks(Dir / "plain"));
  EXPECT_FALSE(MayHoldLinks(Dir / "empty"));
  EXPECT_TRUE(MayHoldLinks(Dir / "missing"));
  EXPECT_TRUE(MayHoldLinks(Dir / "plain" / "file"));
  fs::create_directories(Dir / "linked");
  if (!test::MakeJunction(Dir / "linked" / "junction", Dir / "plain")) {
    GTEST_SKIP() << test::kNoLinks;
  }
  EXPECT_TRUE(MayHoldLinks(Dir / "linked"));
  // The junction is listed as the folder it leads to, which holds no links.
  EXPECT_FALSE(MayHoldLinks(Dir / "linked" / "junction")) << "the folder it leads to";
}

// GetTempPathW takes the folder from TMP, then TEMP.
TEST_F(WinFileSystemTest, CreateTempFileInTheTemporaryFolder) {
  // GetEnvironmentVariableW returns 0 when the variable is unset, which is kept as nullopt so it
  // can be deleted again on restore.
  const auto saved = [](const wchar_t* name) {
    std::wstring value(32768, L'\0');
    const DWORD length =
        ::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    value.resize(length);
    return length == 0 ? std::optional<std::wstring>() : std::optional<std::wstring>(value);
  };
  const std::optional<std::wstring> tmp = saved(L"TMP");
  const std::optional<std::wstring> temp = saved(L"TEMP");
  ASSERT_TRUE(::SetEnvironmentVariableW(L"TMP", Dir.Path().c_str()));
  ASSERT_TRUE(::SetEnvironmentVariableW(L"TEMP", Dir.Path().c_str()));
  const std::optional<fs::path> first = CreateTempFile("Xml");
  const std::optional<fs::path> second = CreateTempFile("Xml");
  ::SetEnvironmentVariableW(L"TMP", tmp ? tmp->c_str() : nullptr);
  ::SetEnvironmentVariableW(L"TEMP", temp ? temp->c_str() : nullptr);

  // The checks come after both variables are restored, so a failed ASSERT cannot leave TMP and
  // TEMP pointing into the temporary folder.
  ASSERT_TRUE(first && second);
  // Two calls with the same prefix must give two different, empty files in the temporary folder.
  EXPECT_NE(*first, *second);
  for (const fs::path& file : {*first, *second}) {
    SCOPED_TRACE(file.string());
    EXPECT_TRUE(fs::equivalent(file.parent_path(), Dir.Path()));
    EXPECT_TRUE(file.filename().wstring().starts_with(L"Xml"));
    EXPECT_TRUE(fs::is_regular_file(file));
    EXPECT_EQ(fs::file_size(file), 0u);
  }
  EXPECT_TRUE(RemoveFile(*first));
  EXPECT_FALSE(fs::exists(*first));
  // Removing a file that is already gone, or one in a missing folder, reports success.
  EXPECT_TRUE(RemoveFile(*first)) << "a file already gone";
  EXPECT_TRUE(RemoveFile(Dir / "missing" / "file")) << "a file in a missing folder";

  SetReadOnly(*second, true);
  // RemoveFile does not clear the read-only attribute, and it refuses folders.
  EXPECT_FALSE(RemoveFile(*second)) << "a read-only file stays";
  EXPECT_TRUE(fs::exists(*second));
  fs::create_directory(Dir / "folder");
  EXPECT_FALSE(RemoveFile(Dir / "folder"));
  EXPECT_TRUE(fs::is_directory(Dir / "folder"));
}

TEST_F(WinFileSystemTest, MakeDirectory) {
  EXPECT_EQ(MakeDirectory(Dir / "new"), kOk);
  EXPECT_TRUE(fs::is_directory(Dir / "new"));
  EXPECT_EQ(MakeDirectory(Dir / "new"), kOk);
  // Parents are not made: a missing parent gives ERROR_PATH_NOT_FOUND.
  EXPECT_EQ(MakeDirectory(Dir / "missing" / "child"), HResultFromError(ERROR_PATH_NOT_FOUND));
  test::WriteFile(Dir / "file", "x");
  // A file at the name gives ERROR_ALREADY_EXISTS and is left as a file, unlike an existing
  // folder.
  EXPECT_EQ(MakeDirectory(Dir / "file"), HResultFromError(ERROR_ALREADY_EXISTS));
  EXPECT_TRUE(fs::is_regular_file(Dir / "file"));
}

TEST_F(WinFileSystemTest, ProgramDirectoryHoldsTheRunningProgram) {
  // The test program itself is built as WinFileSystem_test.exe, so it must be found in
  // ProgramDirectory.
  EXPECT_TRUE(fs::is_regular_file(ProgramDirectory() / "WinFileSystem_test.exe"))
      << ProgramDirectory().string();
}

}  // namespace
}  // namespace varo::platform

namespace varo::platform {
namespace {

TEST(WinSystemFoldersTest, TheWindowsAndSystemFoldersAreTheSystemsOwn) {
  const auto windows = WindowsDirectory();
  const auto system = SystemDirectory();
  ASSERT_TRUE(windows.has_value());
  ASSERT_TRUE(system.has_value());
  EXPECT_TRUE(std::filesystem::is_directory(*windows));
  // kernel32.dll stands in the system folder, and the system folder resolves within the Windows
  // folder.
  EXPECT_TRUE(std::filesystem::is_regular_file(*system / "kernel32.dll"));
  EXPECT_TRUE(ResolvesWithin(*windows, *system / "kernel32.dll"));
}

}  // namespace
}  // namespace varo::platform
