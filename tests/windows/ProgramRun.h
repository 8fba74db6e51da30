#pragma once

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>

namespace varo::test {

// Why the whole program cannot be run here, for the tests that start it
// to skip with: under Wine without an X display no window can be made.
// Empty when it can.
std::string WhyProgramCannotRun();

// Puts a copy of the built program (VaroUpdate.exe and its ADImage folder)
// in install, as an installation of it.
void CopyProgram(const std::filesystem::path& install);

// Writes the configuration of the program copied to install: the update
// list at listUrl, then the lines of more.
void WriteConfiguration(const std::filesystem::path& install, const std::string& listUrl,
                        const std::string& more = {});

// A process of program, started with folder (the program's own when empty)
// as its working folder; ended, if it still runs, when the object goes away.
class ProgramRun {
 public:
  explicit ProgramRun(const std::filesystem::path& program,
                      const std::filesystem::path& folder = {});
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;
  ~ProgramRun();

  bool Started() const { return Process.hProcess != nullptr; }
  DWORD Id() const { return Process.dwProcessId; }

  // Waits for the process to end; its exit code, or nothing when it did
  // not end within the time (it is ended then).
  std::optional<DWORD> Wait(DWORD milliseconds);

 private:
  PROCESS_INFORMATION Process{};
};

// Runs program with folder (its own when empty) as its working folder and
// waits for it: its exit code, -1 when it did not end within the time, -2
// when it could not be started.
int RunProgram(const std::filesystem::path& program, DWORD milliseconds,
               const std::filesystem::path& folder = {});

}  // namespace varo::test
