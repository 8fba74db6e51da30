#pragma once

#include <filesystem>
#include <string>

#include "platform/Shell.h"

// The game centre's client, which the run starts at its end: the one of the
// installation being updated, never one found elsewhere.
namespace varo {

// Tandrel.exe in the installation's folder (the folder of the program and
// its configuration).
std::filesystem::path ClientFile(const std::filesystem::path& programDirectory);

// Whether file, a listed file's place in the installation, is the client's
// own file: the same file on the disk where both exist, else the same path.
bool IsClientFile(const std::filesystem::path& file, const std::filesystem::path& programDirectory);

// The client's start: its full path with parameters, the installation as its
// working folder, and the desktop user's rights where the updater runs with
// raised ones.
platform::StartRequest ClientStartRequest(const std::filesystem::path& programDirectory,
                                          const std::string& parameters);

}  // namespace varo
