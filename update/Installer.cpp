/*
 * Installs one downloaded file in its target's place. It refuses a target that is read-only, or
 * that FileExists misses while something still stands at its name. Otherwise it swaps the side
 * file in through platform::ReplaceFile, with the name's durability deferred. It then starts and
 * registers the new file as asked.
 */
#include "update/Installer.h"

#include <system_error>

#include "catalogue/CUpdateFile.h"
#include "common/Utf8Path.h"
#include "platform/FileSystem.h"

namespace varo {

InstallOutcome InstallDownloadedFile(platform::Shell& shell, const std::filesystem::path& sideFile,
                                     const std::filesystem::path& target, bool execute,
                                     const std::string& parameters, bool registerServer,
                                     const std::filesystem::path& base, bool startExecuted) {
  if (FileExists(target)) {
    if (platform::IsReadOnly(target)) {
      return InstallOutcome::TargetLocked;
    }
  } else {
    // Present but not readable (held open without sharing, a folder, ...):
    // it cannot be replaced safely.
    std::error_code error;
    if (std::filesystem::symlink_status(target, error).type() !=
        std::filesystem::file_type::not_found) {
      return InstallOutcome::TargetLocked;
    }
  }
  // On failure nothing is started or registered, and the side file stays where it was.
  if (!platform::Succeeded(platform::ReplaceFile(sideFile, target, execute,
                                                 platform::NameDurability::Deferred, base))) {
    return InstallOutcome::MoveFailed;
  }
  // With startExecuted false the start is skipped, though execute still asked ReplaceFile to make
  // the file executable.
  if (execute && startExecuted) {
    shell.Start({PathToUtf8(target), parameters, ""});
  }
  if (registerServer) {
    // Registration runs whether or not the file was started. The path is quoted so that a name
    // with blanks stays one argument.
    shell.Start({"regsvr32", "/s \"" + PathToUtf8(target) + "\"", "", true});
  }
  return InstallOutcome::Installed;
}

}  // namespace varo
