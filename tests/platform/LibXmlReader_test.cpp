// What only the libxml2 backend is asked to do; the behaviour that both
// backends share is tested in XmlReader_test.cpp.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <string>

#include "platform/XmlReader.h"
#include "support/TempDir.h"

namespace varo::platform {
namespace {

// A FIFO without a writer would block a plain open() for ever; /dev/zero
// would never end.
TEST(LibXmlReaderTest, WhatIsNoRegularFileFailsWithoutBlocking) {
  const test::TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo.xml").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", dir / "zero.xml");
  for (const char* name : {"fifo.xml", "zero.xml"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(ReadXmlEntries(dir / name, "File", std::size_t{32} << 20).has_value());
  }
}

// The root's local name, whatever its prefix; the root counts however
// many entries follow.
TEST(LibXmlReaderTest, TheRootsLocalNameIsGiven) {
  const test::TempDir dir;
  const struct {
    const char* Document;
    const char* RootName;
  } cases[]{
      {"<UpdateList><File/></UpdateList>", "UpdateList"},
      {"<?xml version='1.0'?><h:HTML xmlns:h='http://www.w3.org/1999/xhtml'><h:body/></h:HTML>",
       "HTML"},
      {"<html xmlns='http://www.w3.org/1999/xhtml'><body><File/></body></html>", "html"},
      {"<Error><Code>NoSuchKey</Code></Error>", "Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Document);
    test::WriteFile(dir / "list.xml", c.Document);
    const auto document = ReadXmlDocument(dir / "list.xml", "File", {}, std::size_t{1} << 20);
    ASSERT_TRUE(document.has_value());
    EXPECT_EQ(document->RootName, c.RootName);
  }
}

// A stop asked for before or while a document is read gives nothing; the
// same document reads in full without it.
TEST(LibXmlReaderTest, AStopEndsTheRead) {
  const test::TempDir dir;
  std::string list = "<UpdateList>";
  for (int i = 0; i < 20000; ++i) {
    list += "<File><FileName>f" + std::to_string(i) + "</FileName></File>";
  }
  list += "</UpdateList>";
  test::WriteFile(dir / "list.xml", list);
  std::atomic<bool> stop{false};
  const auto whole = ReadXmlDocument(dir / "list.xml", "File", {}, std::size_t{32} << 20, &stop);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->Entries.size(), 20000u);
  stop = true;
  EXPECT_FALSE(
      ReadXmlDocument(dir / "list.xml", "File", {}, std::size_t{32} << 20, &stop).has_value());
}

}  // namespace
}  // namespace varo::platform
