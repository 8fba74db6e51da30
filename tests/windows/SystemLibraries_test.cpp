// The system's libraries that are not known DLLs come from the system
// folder only: the tables find them there, and the real VaroUpdate.exe
// never loads a bcrypt.dll put beside it. (Under Wine the test runs with
// WINEDLLOVERRIDES asking for a native bcrypt first, so that Wine looks for
// it as Windows does, the program's folder included.)
#include "platform/windows/SystemLibraries.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cwctype>
#include <filesystem>
#include <string>

#include "ProgramRun.h"
#include "WineHost.h"
#include "support/TempDir.h"
#include "support/TestHttpServer.h"

namespace varo::platform {
namespace {

namespace fs = std::filesystem;

std::wstring Lower(std::wstring text) {
  for (wchar_t& c : text) {
    c = static_cast<wchar_t>(std::towlower(c));
  }
  return text;
}

// The folder a loaded library was loaded from, in lower case.
std::wstring FolderOf(const wchar_t* library) {
  const HMODULE module = ::GetModuleHandleW(library);
  if (module == nullptr) {
    return L"(not loaded)";
  }
  wchar_t path[MAX_PATH] = {};
  const DWORD length = ::GetModuleFileNameW(module, path, MAX_PATH);
  return Lower(fs::path(std::wstring(path, length)).parent_path().wstring());
}

std::wstring SystemFolder() {
  wchar_t folder[MAX_PATH] = {};
  const UINT length = ::GetSystemDirectoryW(folder, MAX_PATH);
  return Lower(std::wstring(folder, length));
}

TEST(SystemLibrariesTest, TablesComeFromTheSystemFolder) {
  EXPECT_TRUE(WinInet().Loaded);
  EXPECT_TRUE(BCrypt().Loaded);
  EXPECT_TRUE(Version().Loaded);
  for (const wchar_t* library : {L"wininet.dll", L"bcrypt.dll", L"version.dll"}) {
    SCOPED_TRACE(fs::path(library).string());
    EXPECT_EQ(FolderOf(library), SystemFolder());
  }
}

TEST(SystemLibrariesTest, ALibraryPutBesideTheProgramIsNeverLoaded) {
  if (const std::string why = test::WhyProgramCannotRun(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const test::TempDir install;
  test::CopyProgram(install.Path());
  fs::copy_file(test::HostPath(VARO_PLANTED_BCRYPT), install / "bcrypt.dll");
  // A file listed with a version, so that the program reads versions.
  test::TestHttpServer server;
  test::WriteFile(install / "readme.txt", "old");
  server.Serve("/readme.txt", "new");
  server.Serve("/Download/Update.xml",
               "<UpdateList><File><FileName>readme.txt</FileName><FileVersion>2</FileVersion>"
               "<Length>3</Length><URL>" +
                   server.Url("/readme.txt") + "</URL></File></UpdateList>",
               200, "text/xml");
  test::WriteConfiguration(install.Path(), server.Url("/Download/Update.xml"));

  EXPECT_EQ(test::RunProgram(install / "VaroUpdate.exe", 60'000), 0);
  EXPECT_EQ(test::ReadFile(install / "readme.txt"), "new") << "the run went through";
  EXPECT_FALSE(fs::exists(install / "planted-loaded"))
      << "the bcrypt.dll beside the program was loaded";
}

}  // namespace
}  // namespace varo::platform
