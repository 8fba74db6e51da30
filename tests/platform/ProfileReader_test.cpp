// platform::ReadProfileString: how values are cut to the capacity, which
// encodings are read, and which files count as missing. (The profile rules
// for names, blanks and sections are tested through the server list in
// tests/catalogue/CServers_test.cpp.)

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <string>

#include "platform/Profile.h"
#include "support/TempDir.h"

namespace varo::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMiB = 1u << 20;

// Bytes as hexadecimal, so that a failure shows where invalid text was cut.
std::string Hex(const std::string& text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0xF];
    out += ' ';
  }
  return out;
}

// UTF-16 code units as bytes in either order, after the byte-order mark
// when asked.
std::string Utf16(const std::u16string& text, bool bigEndian, bool mark = true) {
  std::string bytes;
  const auto put = [&](char16_t unit) {
    const char high = static_cast<char>(unit >> 8);
    const char low = static_cast<char>(unit & 0xFF);
    bytes += bigEndian ? high : low;
    bytes += bigEndian ? low : high;
  };
  if (mark) {
    put(u'\xFEFF');
  }
  for (const char16_t unit : text) {
    put(unit);
  }
  return bytes;
}

class ProfileReaderTest : public ::testing::Test {
 protected:
  fs::path File() const { return Dir / "profile.ini"; }
  test::TempDir Dir;
};

TEST_F(ProfileReaderTest, ValuesAreCutToCapacityInCharactersAndInBytes) {
  const std::string lone(20, '\x80');  // continuation bytes: no character at all
  const struct {
    const char* What;
    std::string Value;
    std::size_t Capacity;
    std::string Expected;
  } cases[] = {
      {"ASCII", "abcdef", 4, "abc"},
      {"fits", "abc", 4, "abc"},
      {"capacity 1 leaves nothing", "abc", 1, ""},
      {"capacity 0 leaves nothing", "abc", 0, ""},
      {"three-byte characters", "中文字符", 4, "中文字"},
      {"four-byte characters cut in bytes between characters", "😀😀😀😀", 4, "😀😀"},
      {"only continuation bytes", lone, 4, std::string(9, '\x80')},
      {"one character followed by continuation bytes", "a" + lone, 4, "a" + std::string(8, '\x80')},
      {"cut before a character where one starts", std::string(8, '\x80') + "中", 4,
       std::string(8, '\x80')},
      {"long invalid value", std::string(5000, '\x80'), 512,
       std::string(std::size_t{511} * 3, '\x80')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    test::WriteFile(File(), "[s]\nkey=" + c.Value + "\n");
    const std::string value = ReadProfileString(File(), "s", "key", "", c.Capacity);
    EXPECT_EQ(Hex(value), Hex(c.Expected));
    const std::string fallback = ReadProfileString(File(), "s", "other", c.Value, c.Capacity);
    EXPECT_EQ(Hex(fallback), Hex(c.Expected)) << "the fallback is cut alike";
  }
}

// What Notepad and WritePrivateProfileStringW write: UTF-16 in either byte
// order after its mark, and UTF-8 with a mark; read as the system's profile
// functions read them. Text with null bytes and no mark has no values.
TEST_F(ProfileReaderTest, ReadsUtf16AndUtf8ByTheirByteOrderMark) {
  const std::u16string profile = u"[更新]\r\nkey = 服务器 \U0001F600\r\n";
  const std::string expected = "服务器 \U0001F600";
  const struct {
    const char* What;
    std::string Content;
    std::string Expected;
    bool Readable;
  } cases[] = {
      {"UTF-16LE", Utf16(profile, false), expected, true},
      {"UTF-16BE", Utf16(profile, true), expected, true},
      {"UTF-8 with a mark", "\xEF\xBB\xBF[更新]\r\nkey = 服务器 \U0001F600\r\n", expected, true},
      {"UTF-8 without a mark", "[更新]\nkey=服务器 \U0001F600\n", expected, true},
      {"UTF-16LE with an odd last byte", Utf16(u"[更新]\nkey=a", false) + "x", "a", true},
      {"UTF-16LE with a lone surrogate",
       Utf16(u"[更新]\nkey=a\xD800"
             u"b\n",
             false),
       "a\uFFFDb", true},
      {"UTF-16LE without a mark", Utf16(profile, false, false), "fallback", false},
      {"UTF-16BE without a mark", Utf16(profile, true, false), "fallback", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    test::WriteFile(File(), c.Content);
    EXPECT_EQ(Hex(ReadProfileString(File(), "更新", "key", "fallback", 512)), Hex(c.Expected));
    EXPECT_EQ(ProfileIsReadable(File()), c.Readable);
  }
  EXPECT_TRUE(ProfileIsReadable(Dir / "missing")) << "a missing file has no values to miss";
}

TEST_F(ProfileReaderTest, FilesUpTo1MiBAreRead) {
  const std::string head = "[s]\nkey=value\n";
  for (const std::size_t size : {kMiB, kMiB + 1}) {
    SCOPED_TRACE(size);
    // The value comes first; comment lines fill the rest of the file.
    std::string content = head;
    while (content.size() < size) {
      content += ";" + std::string(std::min<std::size_t>(size - content.size(), 999) - 1, ' ');
      content.back() = '\n';
    }
    ASSERT_EQ(content.size(), size);
    test::WriteFile(File(), content);
    EXPECT_EQ(ReadProfileString(File(), "s", "key", "fallback", 100),
              size <= kMiB ? "value" : "fallback");
  }
}

// A FIFO without a writer would block a plain open() for ever; /dev/zero
// would never end.
TEST_F(ProfileReaderTest, WhatIsNoRegularFileCountsAsMissing) {
  fs::create_directory(Dir / "folder");
  ASSERT_EQ(::mkfifo((Dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", Dir / "zero");
  for (const char* name : {"folder", "fifo", "zero", "missing"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ReadProfileString(Dir / name, "s", "key", "fallback", 100), "fallback");
  }
}

}  // namespace
}  // namespace varo::platform
