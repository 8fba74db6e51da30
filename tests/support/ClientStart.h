#pragma once

#include <filesystem>
#include <string>

#include "common/Utf8Path.h"
#include "platform/Shell.h"
#include "support/TempDir.h"

namespace varo::test {

// The run's start of the client of installation: its Tandrel.exe, in it as
// the working folder, with the desktop user's rights.
inline platform::StartRequest ClientStart(const std::filesystem::path& installation,
                                          const std::string& parameters = {}) {
  return {PathToUtf8(installation / "Tandrel.exe"),
          parameters,
          "open",
          false,
          PathToUtf8(installation),
          true};
}

inline platform::StartRequest ClientStart(const TempDir& installation,
                                          const std::string& parameters = {}) {
  return ClientStart(installation.Path(), parameters);
}

// A client in installation, for the run to start.
inline void WriteClient(const std::filesystem::path& installation) {
  WriteFile(installation / "Tandrel.exe", "client");
}
inline void WriteClient(const TempDir& installation) {
  WriteClient(installation.Path());
}

}  // namespace varo::test
