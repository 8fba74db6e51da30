#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "catalogue/CUpdateFiles.h"
#include "common/Utf8Path.h"
#include "platform/FileIdentity.h"
#include "platform/MessageQueue.h"
#include "support/TempDir.h"
#include "update/ListLoader.h"

namespace varo::platform {
namespace {

namespace fs = std::filesystem;

// The short name the system gives an existing file or folder; empty when it
// gives none.
fs::path ShortNameOf(const fs::path& path) {
  std::wstring result(32768, L'\0');
  const DWORD length =
      ::GetShortPathNameW(path.c_str(), result.data(), static_cast<DWORD>(result.size()));
  if (length == 0 || length >= result.size()) {
    return {};
  }
  result.resize(length);
  return fs::path(result).filename();
}

class WinFileIdentityTest : public ::testing::Test {
 protected:
  // Loads a list of these FileName texts below Dir/"app".
  void Load(CUpdateFiles& files, const std::vector<std::string>& names) {
    std::string list = "<UpdateList>";
    for (const std::string& name : names) {
      list += "<File><FileName>" + name + "</FileName></File>";
    }
    test::WriteFile(Dir / "list.xml", list + "</UpdateList>");
    ASSERT_TRUE(files.Load(Dir / "list.xml"));
  }

  test::TempDir Dir;
  const fs::path App = Dir / "app";
};

// One file, however its name is spelt, has one identity; another file has
// another, and nothing has none.
TEST_F(WinFileIdentityTest, EverySpellingOfAFileHasItsIdentity) {
  test::WriteFile(App / "LongFileName.dll", "a");
  test::WriteFile(App / "Other.dll", "b");
  const fs::path shortName = ShortNameOf(App / "LongFileName.dll");
  ASSERT_FALSE(shortName.empty());
  ASSERT_NE(shortName, fs::path("LongFileName.dll"));
  const std::optional<FileIdentity> file = IdentityOf(App / "LongFileName.dll");
  ASSERT_TRUE(file);
  for (const fs::path& spelling :
       {App / "longfilename.DLL", App / shortName, Dir / "APP" / "LongFileName.dll"}) {
    SCOPED_TRACE(PathToUtf8(spelling));
    EXPECT_EQ(IdentityOf(spelling), file);
  }
  EXPECT_NE(IdentityOf(App / "Other.dll"), file);
  EXPECT_TRUE(IdentityOf(App));  // folders have one too
  EXPECT_NE(IdentityOf(App), file);
  EXPECT_EQ(IdentityOf(App / "missing.dll"), std::nullopt);
}

// Names compare as the file system compares them: without regard to case,
// beyond ASCII too, and with short names of what exists made long; names
// past what exists keep their spelling.
TEST_F(WinFileIdentityTest, NameKeysFoldCaseAndShortNames) {
  fs::create_directories(App / "Data Folder");
  test::WriteFile(App / "LongFileName.dll", "a");
  const fs::path shortFolder = ShortNameOf(App / "Data Folder");
  const fs::path shortFile = ShortNameOf(App / "LongFileName.dll");
  ASSERT_FALSE(shortFolder.empty());
  ASSERT_FALSE(shortFile.empty());
  const struct {
    fs::path A;
    fs::path B;
    bool Same;
  } cases[]{
      {App / "Dup.txt", App / "dup.txt", true},
      {App / PathFromUtf8("\xC3\x84rger.dat"), App / PathFromUtf8("\xC3\xA4rger.dat"), true},
      {App / "LongFileName.dll", App / shortFile, true},
      {App / "Data Folder" / "new.dat", App / shortFolder / "NEW.dat", true},
      {App / "Data Folder" / "x" / "y.dat", App / shortFolder / "X" / "Y.DAT", true},
      {App / "a.dat", App / "b.dat", false},
      {App / "Dup.txt", App / "Dup.txt.update", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(PathToUtf8(c.A) + " against " + PathToUtf8(c.B));
    EXPECT_EQ(NameKeyOf(c.A) == NameKeyOf(c.B), c.Same);
  }
}

// The list's checks see the same: a later entry that names an earlier one's
// file in another case or by its short name is dropped; so are names that
// end in a dot or a blank, which Windows would write as another file.
TEST_F(WinFileIdentityTest, TheListDropsOtherSpellingsOfAListedFile) {
  test::WriteFile(App / "LongFileName.dll", "a");
  const std::string shortName = PathToUtf8(ShortNameOf(App / "LongFileName.dll"));
  ASSERT_FALSE(shortName.empty());
  CUpdateFiles files(App);
  Load(files, {"LongFileName.dll", shortName, "a.dll", "a.dll.", "A.DLL", "Dup.txt", "dup.txt",
               "m.dat.resume.", "sub \\x.dat"});
  std::vector<std::string> kept;
  files.ForEach([&](const CUpdateFile& r) { kept.push_back(r.FileName); });
  EXPECT_EQ(kept, (std::vector<std::string>{"LongFileName.dll", "a.dll", "Dup.txt"}));
  using Drops = std::vector<CUpdateFiles::DroppedEntry>;
  EXPECT_EQ(files.Dropped,
            (Drops{{shortName, "the same file as the earlier entry LongFileName.dll"},
                   {"a.dll.", "its name is one Windows cannot hold"},
                   {"A.DLL", "the same file as the earlier entry a.dll"},
                   {"dup.txt", "the same file as the earlier entry Dup.txt"},
                   {"m.dat.resume.", "its name is one Windows cannot hold"},
                   {"sub \\x.dat", "its name is one Windows cannot hold"}}));
}

// An entry whose side file is another entry's file, spelt by that file's
// short name, downloads into a side file of the hashed form.
TEST_F(WinFileIdentityTest, SideNamesAreComparedAsTheFileSystemResolvesThem) {
  test::WriteFile(App / "k.dat.update", "a file of the list");
  const std::string shortName = PathToUtf8(ShortNameOf(App / "k.dat.update"));
  ASSERT_FALSE(shortName.empty());
  ASSERT_NE(shortName, "k.dat.update");
  test::WriteFile(Dir / "list.xml",
                  "<UpdateList><File><FileName>k.dat</FileName></File>"
                  "<File><FileName>" +
                      shortName +
                      "</FileName></File>"
                      "<File><FileName>other.dat</FileName></File>"
                      "</UpdateList>");
  MessageQueue window;
  ListLoader loader(window, Dir / "list.xml", App, std::nullopt, std::nullopt);
  loader.LoadHere();
  ASSERT_TRUE(loader.Loaded);
  std::vector<std::string> hashed;
  loader.Files.ForEach([&](const CUpdateFile& entry) {
    if (entry.HashedSideName) {
      hashed.push_back(entry.FileName);
    }
  });
  EXPECT_EQ(hashed, std::vector<std::string>{"k.dat"});
}

}  // namespace
}  // namespace varo::platform
