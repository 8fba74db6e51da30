#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "catalogue/CUpdateFiles.h"
#include "platform/MessagePoster.h"
#include "transfer/COrlanThread.h"

namespace varo {

// How a ListLoader's run ended.
enum class ListOutcome {
  Loaded,        // read, trusted where a key asks for it, and compared with the disk
  NoList,        // not an update list (unreadable, malformed, a web page, ...)
  BadSignature,  // a key was given and the signature does not match the list's bytes
  Rollback,      // well signed, but its sequence is below the stored one
  Stopped,       // ended early on RequestStop
};

// Posted by a ListLoader when its run is over. wParam: 1 when the list
// loaded, 0 otherwise (the loader's Outcome says why); lParam: the loader.
inline constexpr std::uint32_t WM_LIST_LOADED = 1127;

// Loads a downloaded update list and compares every entry with the disk on
// a worker thread of its own, so that a list of many thousand entries never
// holds the window's thread; then posts WM_LIST_LOADED to its window, as
// the run's last act. The window's thread owns the object; it reads Files,
// Loaded and Outcome only once it has received that message (or once
// StopAndWait has returned).
//
// With a Key, the signature is checked on the list's raw bytes before
// anything of it is parsed, and the sequence of its root right after the
// parse, before any entry is compared with the disk: a refused list costs
// one hash of its bytes (and at most one parse), never a look at an
// installed file.
class ListLoader : public COrlanThread {
 public:
  ListLoader(platform::MessagePoster& window, std::filesystem::path list,
             std::filesystem::path moduleDir, std::optional<std::filesystem::path> windowsDir,
             std::optional<std::filesystem::path> systemDir);
  // Asks a run in progress to end early, and waits for it.
  ~ListLoader() override;

  // Starts the run; false when no thread could be made (nothing happens then).
  bool Start();
  // The same work on the calling thread, without a message: for a window
  // that could not start a thread.
  void LoadHere();

  // Asks the run to end as soon as it can: it then ends with
  // ListOutcome::Stopped (nothing compared further, nothing hashed
  // further). Any thread may call it.
  void RequestStop();
  // RequestStop, then waits until no run is in progress. The owner's thread
  // only.
  void StopAndWait();
  // Waits until no run is in progress, without asking it to stop. The
  // owner's thread only.
  void WaitForEnd();

  // Inputs, set by the owner before Start (or LoadHere), read by the run.
  // Key: the configured public key; when given, Signature is the
  // downloaded signature file and StoredSequence the highest sequence
  // accepted before.
  std::optional<std::vector<std::uint8_t>> Key;
  std::filesystem::path Signature;
  std::optional<std::uint64_t> StoredSequence;

  // The entries that need an update, in list order; written by the run.
  // Files.Verify may be set before Start. Files.Dropped names the entries
  // the list's checks left out (the updater's own files among them).
  CUpdateFiles Files;
  // Whether the list loaded (Outcome is Loaded); written by the run.
  bool Loaded = false;
  // How the run ended; written by the run.
  ListOutcome Outcome = ListOutcome::NoList;
  // The names (folders and file, as listed) of the entries found up to
  // date; written by the run, for the run log.
  std::vector<std::string> UpToDate;
  // The file of every entry of a list that loaded, up to date or not, as
  // the system's own path text (a path object costs many times more);
  // written by the run.
  std::vector<std::filesystem::path::string_type> Listed;

 protected:
  void Run() override;

 private:
  // The run's work; Outcome says how it ended.
  ListOutcome LoadList();

  platform::MessagePoster& Window;
  const std::filesystem::path List;
  // Set by RequestStop (any thread), read by the run.
  std::atomic<bool> StopRequested{false};
};

}  // namespace varo
