/*
 * Builds a throwaway installation of the updater for the GUI tests: the constructor copies the
 * program and its ADImage folder into Dir, writes an ini naming the update list URL, and adds a
 * client script that appends to client-started.log. Run starts the copy there with its own log and
 * environment, and ClientStarted, Log and Contents then inspect the folder. Entry and Bytes build
 * list entries and payloads.
 */
#include "support/SampleInstallation.h"

#include <sys/stat.h>

#include <system_error>
#include <vector>

#include "support/GtkEnvironment.h"

namespace varo::gui_test {

Installation::Installation(const std::string& listUrl, const std::filesystem::path& program) {
  std::filesystem::copy_file(program, Dir / "varo-update");
  std::filesystem::copy(program.parent_path() / "ADImage", Dir / "ADImage",
                        std::filesystem::copy_options::recursive);
  test::WriteFile(Dir / "ADImage" / "xxxxx_system.ini",
                  "[UpdateServer]\r\nserver1=" + listUrl + "\r\n");
  test::WriteFile(Dir / "Tandrel.exe", "#!/bin/sh\necho started >>client-started.log\n");
  ::chmod((Dir / "Tandrel.exe").c_str(), 0755);
}

std::unique_ptr<Subprocess> Installation::Run(
    const std::string& log, const std::map<std::string, std::string>& environment) {
  Subprocess::Options options;
  options.Environment = environment;
  options.Directory = Dir.Path();
  options.Output = Dir / log;
  // Both streams go to one file, so Log returns them interleaved.
  options.Errors = options.Output;
  // No tray: quiet and the same everywhere. Run by sudo or pkexec, the
  // tests still start the client as the user they run as.
  options.Unset = {"DBUS_SESSION_BUS_ADDRESS", "SUDO_UID", "SUDO_GID", "PKEXEC_UID"};
  return std::make_unique<Subprocess>(std::vector<std::string>{(Dir / "varo-update").string()},
                                      options);
}

bool Installation::ClientStarted(std::chrono::milliseconds patience) const {
  return IterateUntil(
      [&] {
        std::error_code error;
        // On error file_size returns the largest uintmax_t, so without !error a missing log would
        // count as a started client.
        return std::filesystem::file_size(Dir / "client-started.log", error) > 0 && !error;
      },
      patience);
}

std::string Installation::Log(const std::string& log) const {
  return ReadFile(Dir / log);
}

std::map<std::filesystem::path, std::string> Installation::Contents() const {
  std::map<std::filesystem::path, std::string> contents;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(Dir.Path())) {
    // Logs are skipped so that a run's own log is no change; directories map to "/" so that a new
    // empty folder still shows.
    if (entry.path().extension() != ".log") {
      contents[entry.path()] = entry.is_regular_file() ? ReadFile(entry.path()) : "/";
    }
  }
  return contents;
}

std::string Entry(const std::string& name, const std::string& localPath, std::size_t length,
                  const std::string& url) {
  return "<File><FileName>" + name + "</FileName><FileDateHigh>2000000000</FileDateHigh>" +
         "<LocalPath>" + localPath + "</LocalPath><Length>" + std::to_string(length) +
         "</Length><URL>" + url + "</URL></File>";
}

std::string Bytes(std::size_t count, char seed) {
  std::string bytes(count, '\0');
  for (std::size_t i = 0; i < count; ++i) {
    // Each byte is the low 8 bits of the sum: for seed 'a' (97), i = 251 gives 97 + 1757 + 1 =
    // 1855, stored as 63; the i / 251 term shifts the 256-byte cycle of i * 7.
    bytes[i] = static_cast<char>(seed + i * 7 + i / 251);
  }
  return bytes;
}

}  // namespace varo::gui_test
