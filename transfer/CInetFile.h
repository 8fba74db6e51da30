#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/Http.h"
#include "platform/MessagePoster.h"
#include "transfer/COrlanThread.h"
#include "transfer/ManualResetEvent.h"

namespace varo {

// Notifications that a download job posts to its window. wParam: the job's
// Kind in the high 16 bits; 0 (progress, whose bytes the window takes from
// the job with TakeProgress), the result code (completion) or 0 (received)
// in the low 16 bits. lParam: the job.
inline constexpr std::uint32_t WM_INETFILE_PROGRESS = 1124;
inline constexpr std::uint32_t WM_INETFILE_COMPLETE = 1125;
// A file job's whole body has arrived, of the length required: the transfer
// is over, while the side file is still being put on the disk and checked.
// The completion follows and decides; the window may start the next
// transfer meanwhile.
inline constexpr std::uint32_t WM_INETFILE_RECEIVED = 1128;

// Result codes of a run.
enum InetFileResult : std::int32_t {
  INETFILE_OK = 0,
  INETFILE_ERR_URL = 1,
  INETFILE_ERR_SERVER_REFUSED = 2,
  INETFILE_ERR_REDIRECT = 3,
  INETFILE_ERR_REDIRECT_URL = 4,
  INETFILE_ERR_NOT_HTTP = 5,
  INETFILE_ERR_GET_FILE = 6,
  INETFILE_ERR_CREATE_LOCAL = 7,
  INETFILE_CANCELLED = 8,
  INETFILE_ERR_BAD_URL = 9,
  INETFILE_ERR_CHECK = 10,  // the file's SHA-256 is not the one the list gives
};

// The job kinds.
inline constexpr std::int32_t kInetFileList = 1;  // the update list
inline constexpr std::int32_t kInetFileData = 2;  // one listed file

// The side file a file job writes its download of target to: its name with
// ".update" appended, or, where that would be longer than a file name may
// be or where hashed is set, the name's start and a hash of the whole name,
// then ".update".
std::filesystem::path DownloadedFileOf(const std::filesystem::path& target, bool hashed = false);

// The side file that a download of target takes: DownloadedFileOf(target,
// hashed), unless a folder stands at its name or at its resume record's
// (ResumeFileOf); then the first of the hashed form and its numbered forms
// (the hash followed by "-01", "-02", ...) that no folder takes either.
std::filesystem::path FreeSideFileOf(const std::filesystem::path& target, bool hashed = false);

// One download job: fetches URL into a local file on a worker thread of its
// own and reports to NotifyWindow by posted messages: progress
// notifications, coalesced so that at most one per job waits to be handled
// (see TakeProgress); for a file job whose
// body arrived whole, one WM_INETFILE_RECEIVED; then exactly one completion
// per started run, as the run's last act. The creator fills the
// input fields before Start; the window's thread owns every field except
// those marked otherwise. The job must stay alive until its completion has
// been handled.
class CInetFile : public COrlanThread {
 public:
  CInetFile();
  // Asks the run to cancel and waits for it to end.
  ~CInetFile() override;

  // Starts a run on a new worker thread; false when no thread could be made.
  // A held run gets ready (its thread made, a partial download looked at)
  // and then waits, before it asks the server for anything, until Release
  // or Cancel: so the window can have the next transfer ready while the one
  // ahead of it still uses the connection.
  bool Start(bool held = false);

  // Lets a held run send its request; nothing for a run not held.
  void Release();
  // Whether the last run was started held and has not been released or
  // cancelled since.
  bool IsHeld() const;
  // Asks the run to end as cancelled: at its next chunk or look at the
  // server, or at once while it is held.
  void Cancel();

  // The text of a failure; read only after the completion was handled.
  std::string GetErrorText() const;

  // The text that belongs to a result code.
  static const char* TextOf(std::int32_t code);

  // Written by the worker before it posts the completion; read by the
  // window's thread while it handles that completion (or later).
  std::string ErrorText;
  // The media type of the last response, as the server gave it; written by
  // the worker before it posts the completion, read by the window's thread
  // while it handles that completion.
  std::string ContentType;
  // Inputs: set by the creator before Start, read-only afterwards.
  // StatusCallback would turn on status reports of the HTTP client that the
  // job ignores anyway; it has no effect.
  bool StatusCallback = false;
  std::int32_t Kind = kInetFileData;
  std::filesystem::path LocalFile;
  // The folder LocalFile lies below (the installation's base directory): the
  // side file, its record and the folders on the way are written, renamed
  // and deleted only through folders below it that are no links, checked
  // at each of those acts. Empty for a file outside any installation (the
  // list in the temporary folder), used as it is.
  std::filesystem::path Base;
  // Whether the side file (and its resume record) take the hashed form of
  // LocalFile's name: set where the plain names belong to other files of
  // the list, so that the download never overwrites one of them.
  bool HashedSideName = false;
  std::string FileName;
  std::string URL;
  platform::MessagePoster* NotifyWindow = nullptr;
  std::string ServerName;
  // Set by the window's thread (cleared by Start, set by Cancel), read by
  // the worker after every chunk and while it waits for the server.
  std::atomic<bool> CancelRequested{false};
  // The window's thread only: how often Start was called, and whether
  // WM_INETFILE_RECEIVED of the last run has been handled (false for a job
  // never started).
  std::int32_t StartCount = 0;
  bool BodyArrived = false;
  // Written by the worker (set once the target is open: to 0, or to the
  // bytes already in the side file when a download is continued; then
  // raised per chunk), read by the window's thread.
  std::atomic<std::uint64_t> BytesReceived{0};
  // The window's thread, on each progress notification of this job: the
  // bytes announced since the last call (those already in the side file of
  // a continued download count as announced at once), and the job may post
  // the next notification. A message whose bytes were taken with an
  // earlier one gives 0.
  std::uint64_t TakeProgress();
  // Inputs, set by the creator before Start. RequiredLength: when above
  // 0, the body must be exactly this long; the job writes nothing past it,
  // and a body of any other length fails (code 2). LengthLimit: when above
  // 0, a longer body fails (code 2) before its surplus is written.
  std::uint64_t RequiredLength = 0;
  std::uint64_t LengthLimit = 0;
  // Carried for the window and the installer; the job never reads them.
  // ExpectedLength: the listed length, 0 when not known.
  std::uint64_t ExpectedLength = 0;
  bool Register = false;
  bool Execute = false;
  std::string ExecutePar;
  // Input: the SHA-256 the list gives for the file. The run hashes the body
  // as it writes it (a continued download: the whole side file once it is
  // complete); a complete body of another hash is deleted and the run fails
  // with INETFILE_ERR_CHECK, after a continued one was fetched once more
  // whole and failed again.
  std::optional<std::array<std::uint8_t, 32>> Sha256;

  // A file job's side file: what a complete run leaves for the installer.
  // Chosen by Start (see FreeSideFileOf); before the first Start, the one
  // DownloadedFileOf names.
  std::filesystem::path SideFile() const;

 protected:
  // The body of one run: fetches URL into the target file, posting
  // coalesced progress notifications and one completion notification at
  // the end, whatever the outcome.
  void Run() override;

  // Sets ErrorText to the text of code and ends the run with that code.
  // Only inside Run.
  [[noreturn]] void Fail(std::int32_t code);

 private:
  // Carries a result code from Fail to the end of Run.
  class CInetFileException {
   public:
    explicit CInetFileException(std::int32_t code) : Code(code) {}
    std::int32_t Code;
  };

  // Receives the response of one run and writes it to the target file.
  class Transfer;
  struct ResumePlan;

  // The partial download of a file job to continue: its side file, no link,
  // holds fewer bytes than RequiredLength (at least one; or all of them,
  // when the list gives a hash to check them against), and the record
  // beside it names URL and RequiredLength. Nothing for a list job or one
  // without a RequiredLength.
  std::optional<ResumePlan> PlanResume() const;
  // The resume record beside a file job's side file.
  std::filesystem::path RecordFile() const;
  // A whole side file that an earlier run left with its record (see
  // PlanResume) and that has the listed hash: counted and announced as
  // received, without a request. False when it is not that file.
  bool TakeWholeSideFile();
  // Removes the side file and its record.
  void DiscardPartial() const;
  // Turns the outcome of the last request into the run's result code (or a
  // Fail); true instead when the side file is gone and the whole body is to
  // be asked for once more (a continued body that failed its hash).
  bool Conclude(Transfer& transfer, platform::HttpOutcome outcome, std::int32_t& code);

  // Posts a notification with wParam ((Kind & 0xFFFF) << 16) | low to
  // NotifyWindow, when there is one; progress is posted paced (see
  // MessagePoster::PostPaced), stopped by CancelRequested.
  void Notify(std::uint32_t message, std::uint32_t low) const;
  // The worker: adds bytes to those the window has yet to take, and posts a
  // progress notification unless one is still waiting.
  void AnnounceProgress(std::uint64_t bytes);

  // Set while the run may ask the server: reset by Start for a held run,
  // set by Release and Cancel (any thread may wait on it; the window's
  // thread alone changes it).
  ManualResetEvent RequestGate{true};
  // Bytes announced and not yet taken: raised by the worker, taken by the
  // window's thread (TakeProgress); reset by Start.
  std::atomic<std::uint64_t> PendingProgress{0};
  // Set by the worker when it posts a progress notification, cleared by the
  // window's thread as it takes one (and by Start): while set, the worker
  // adds to PendingProgress without posting.
  std::atomic<bool> ProgressPosted{false};
  // The side file of the last run: written by Start on the window's thread
  // before the run's thread is made, read-only while the run goes on.
  std::filesystem::path ChosenSide;
};

}  // namespace varo
