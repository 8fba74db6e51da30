/*
 * Finds the installation's client executable, tells whether a listed file is that executable, and
 * builds the request that starts it; all three work from ClientFile's path.
 */
#include "app/ClientStart.h"

#include <system_error>

#include "common/Utf8Path.h"

namespace varo {

std::filesystem::path ClientFile(const std::filesystem::path& programDirectory) {
  return programDirectory / "Tandrel.exe";
}

bool IsClientFile(const std::filesystem::path& file,
                  const std::filesystem::path& programDirectory) {
  const std::filesystem::path client = ClientFile(programDirectory);
  std::error_code error;
  const bool same = std::filesystem::equivalent(file, client, error);
  if (!error) {
    return same;
  }
  // equivalent fails when either path is missing or cannot be checked; then normalised paths are
  // compared, so "dir/./Tandrel.exe" matches "dir/Tandrel.exe".
  return file.lexically_normal() == client.lexically_normal();
}

platform::StartRequest ClientStartRequest(const std::filesystem::path& programDirectory,
                                          const std::string& parameters) {
  platform::StartRequest request;
  request.File = PathToUtf8(ClientFile(programDirectory));
  request.Parameters = parameters;
  request.Verb = "open";
  request.Directory = PathToUtf8(programDirectory);
  request.AsDesktopUser = true;
  return request;
}

}  // namespace varo
