/*
 * Test helpers that place the built updater in a temporary installation, write its configuration,
 * and run it as a child process. ProgramRun holds the process handle from construction until its
 * destructor. Wait, or the destructor if the process still runs, ends the process with code 99.
 * RunProgram combines the two into one integer result.
 */
#include "ProgramRun.h"

#include "WineHost.h"
#include "support/TempDir.h"

namespace varo::test {

namespace fs = std::filesystem;

std::string WhyProgramCannotRun() {
  wchar_t display[64];
  // A missing DISPLAY makes GetEnvironmentVariableW return 0. A value too long for the buffer
  // returns its needed size instead, so it still counts as set.
  if (RunningUnderWine() && ::GetEnvironmentVariableW(L"DISPLAY", display, 64) == 0) {
    return "no X display for Wine: run with DISPLAY set (e.g. Xvfb :77, DISPLAY=:77)";
  }
  return {};
}

void CopyProgram(const fs::path& install) {
  const fs::path built = HostPath(VARO_PROGRAM_DIR);
  fs::copy_file(built / "VaroUpdate.exe", install / "VaroUpdate.exe");
  fs::copy(built / "ADImage", install / "ADImage", fs::copy_options::recursive);
}

void WriteConfiguration(const fs::path& install, const std::string& listUrl,
                        const std::string& more) {
  // The more text follows the server1 line verbatim, so it must bring its own CRLF line ends.
  WriteFile(install / "ADImage" / "xxxxx_system.ini",
            "[UpdateServer]\r\nserver1=" + listUrl + "\r\n" + more);
}

ProgramRun::ProgramRun(const fs::path& program, const fs::path& folder) {
  // Quoting keeps a program path with spaces as one argument.
  std::wstring commandLine = L"\"" + program.wstring() + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  if (!::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        (folder.empty() ? program.parent_path() : folder).c_str(), &startup,
                        &Process)) {
    // Clearing the handles makes Started() false, so the destructor closes nothing.
    Process = {};
    return;
  }
  ::CloseHandle(Process.hThread);
  // Only the process handle is needed after this.
  Process.hThread = nullptr;
}

ProgramRun::~ProgramRun() {
  if (Started()) {
    if (::WaitForSingleObject(Process.hProcess, 0) != WAIT_OBJECT_0) {
      ::TerminateProcess(Process.hProcess, 99);
    }
    ::CloseHandle(Process.hProcess);
  }
}

std::optional<DWORD> ProgramRun::Wait(DWORD milliseconds) {
  DWORD code = 0;
  if (::WaitForSingleObject(Process.hProcess, milliseconds) == WAIT_OBJECT_0 &&
      ::GetExitCodeProcess(Process.hProcess, &code)) {
    return code;
  }
  ::TerminateProcess(Process.hProcess, 99);
  return std::nullopt;
}

int RunProgram(const fs::path& program, DWORD milliseconds, const fs::path& folder) {
  ProgramRun run(program, folder);
  if (!run.Started()) {
    return -2;
  }
  const std::optional<DWORD> code = run.Wait(milliseconds);
  return code ? static_cast<int>(*code) : -1;
}

}  // namespace varo::test
