// The update controller: fetch the list, queue the downloads, react to each
// job's completion, end the run.
#include <algorithm>
#include <cassert>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/CDuiFrameWnd.h"
#include "app/ClientStart.h"
#include "common/AsciiText.h"
#include "common/Utf8Path.h"
#include "platform/FileSystem.h"
#include "transfer/ResumeRecord.h"
#include "update/Installer.h"
#include "update/ListSignature.h"
#include "update/SequenceStore.h"
#include "update/StaleSideFiles.h"

namespace varo {
namespace {

// The largest update list that is fetched; a longer one fails like a list
// that cannot be fetched.
constexpr std::uint64_t kMaxListBytes = std::uint64_t{32} << 20;

// Whether a Content-Type names a web page ("text/html", with or without
// parameters, in any case): such an answer is no update list, whatever it
// holds.
bool IsHtmlContentType(std::string_view contentType) {
  const std::size_t end = contentType.find(';');
  std::string_view type = contentType.substr(0, end);
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) {
    type.remove_prefix(1);
  }
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) {
    type.remove_suffix(1);
  }
  return EqualsIgnoringAsciiCase(type, "text/html");
}

// The download job of one listed file.
std::unique_ptr<CInetFile> MakeFileJob(const CUpdateFile& entry, const std::string& serverName,
                                       platform::MessagePoster& window) {
  auto download = std::make_unique<CInetFile>();
  download->StatusCallback = true;
  download->Kind = kInetFileData;
  download->NotifyWindow = &window;
  download->URL = entry.URL;
  download->ServerName = serverName;
  download->LocalFile = entry.LocalFile;
  download->Base = entry.Base ? *entry.Base : std::filesystem::path();
  download->HashedSideName = entry.HashedSideName;
  download->FileName = entry.FileName;
  // A listed length of 0 or below is not known.
  const std::uint64_t length = entry.Length > 0 ? static_cast<std::uint64_t>(entry.Length) : 0;
  download->ExpectedLength = length;
  download->RequiredLength = length;
  download->Register = entry.Register;
  download->Execute = entry.Execute;
  download->ExecutePar = entry.ExecutePar;
  download->Sha256 = entry.Sha256;
  return download;
}

}  // namespace

void CDuiFrameWnd::BeginUpdate() {
  UpdateFiles.RemoveAll();
  SetText(ProgressLabel, "正在连接获取服务器列表");
  DownloadedBytes = 0;
  DownloadUpdateList();
}

void CDuiFrameWnd::DownloadUpdateList(const CServer* server) {
  if (server == nullptr) {
    server = Servers.GetHead();
  }
  ListServer = server;
  if (server == nullptr) {
    ListHandled = true;  // nothing to fetch: the checking sequence ends the run
    return;
  }
  // A list that cannot get a temporary file is fetched to an empty path,
  // which the job reports as a local file it cannot create.
  RemoveListFile();
  ListFile = platform::CreateTempFile("Xml").value_or(std::filesystem::path{});
  UpdateFiles.RemoveAll();
  SetText(ProgressLabel, "正在连接：" + server->Name);
  Log.Line("asking " + server->Name + " for the update list");
  DownloadedBytes = 0;

  auto job = std::make_unique<CInetFile>();
  job->StatusCallback = true;
  job->Kind = kInetFileList;
  job->NotifyWindow = &Window;
  job->URL = server->URL;
  job->ServerName = server->Name;
  job->LocalFile = ListFile;
  job->ExpectedLength = 0;
  job->LengthLimit = kMaxListBytes;
  InetFiles.Add(std::move(job));
}

std::intptr_t CDuiFrameWnd::OnInetFileComplete(std::uintptr_t wParam, std::intptr_t lParam) {
  std::lock_guard guard(ProgressLock);
  auto* job = reinterpret_cast<CInetFile*>(lParam);
  assert(job != nullptr && "a completion always names its job");
  // Only a job started while the one ahead of it was still being put on
  // the disk can end before it; files are installed in list order.
  if (job != InetFiles.GetHead()) {
    EarlyCompletions.emplace_back(job, wParam);
    return 0;
  }
  HandleCompletion(*job, wParam);
  // Then those that waited for it.
  while (CInetFile* head = InetFiles.GetHead()) {
    const auto waiting = std::find_if(
        EarlyCompletions.begin(), EarlyCompletions.end(),
        [&](const std::pair<CInetFile*, std::uintptr_t>& early) { return early.first == head; });
    if (waiting == EarlyCompletions.end()) {
      break;
    }
    const std::uintptr_t early = waiting->second;
    EarlyCompletions.erase(waiting);
    HandleCompletion(*head, early);
  }
  return 0;
}

void CDuiFrameWnd::OnInetFileReceived(CInetFile& job) {
  std::lock_guard guard(ProgressLock);
  job.BodyArrived = true;
  if (StartNextAtOnce) {
    StartNextTransfer();
  }
}

void CDuiFrameWnd::HandleCompletion(CInetFile& job, std::uintptr_t wParam) {
  const auto kind = static_cast<std::int32_t>((wParam >> 16) & 0xFFFF);
  const auto code = static_cast<std::uint32_t>(wParam & 0xFFFF);

  if (kind == kInetFileData && RunFailed) {
    // Started before a file ahead of it failed, and cancelled since.
    Log.Line(job.FileName + ": not installed, the run has failed");
  } else if (kind == kInetFileList && code == INETFILE_OK && IsHtmlContentType(job.ContentType)) {
    // A web page (a proxy's or a host's own) is no update list.
    Log.Line("list from " + job.ServerName + ": no update list, " + job.ContentType);
    RemoveListFile();
    ListUnusable(CInetFile::TextOf(INETFILE_ERR_GET_FILE));
  } else if (kind == kInetFileList && code == INETFILE_OK) {
    // A signed list is read once its signature is here too.
    if (ListKey) {
      DownloadSignature();
    } else {
      StartListLoader();
    }
  } else if (kind == kInetFileList) {
    Log.Line("list from " + job.ServerName + ": failed, code " + std::to_string(code));
    RemoveListFile();
    ListUnusable(job.GetErrorText());
  } else if (kind == kInetFileSignature && code == INETFILE_OK) {
    StartListLoader();
  } else if (kind == kInetFileSignature) {
    // No signature is a signature that does not match.
    Log.Line("signature from " + job.ServerName + ": failed, code " + std::to_string(code));
    RemoveListFile();
    ListUnusable(kBadListSignatureText);
  } else if (kind == kInetFileData && code == INETFILE_OK) {
    Log.Line(job.FileName + ": downloaded, " +
             std::to_string(job.BytesReceived.load(std::memory_order_relaxed)) + " bytes");
    if (!InstallFile(job)) {
      const std::string failure = "安装文件失败 [" + job.FileName + "]";
      FailRun(failure, failure);
    } else {
      platform::RemoveFile(ResumeFileOf(job.SideFile()));  // kept for a run cut short
    }
  } else if (kind == kInetFileData && code == INETFILE_ERR_CHECK) {
    // Not the network: the file came whole and is not the one listed.
    Log.Line(job.FileName + ": download failed, code " + std::to_string(code) + ", hash mismatch");
    const std::string failure = "文件校验失败 [" + job.FileName + "]";
    FailRun(failure, failure);
  } else if (kind == kInetFileData) {
    Log.Line(job.FileName + ": download failed, code " + std::to_string(code) + ", " +
             std::to_string(job.BytesReceived.load(std::memory_order_relaxed)) + " bytes");
    const std::string failure =
        "下载文件失败 [" + job.FileName + "], 错误代码 [" + std::to_string(code) + "]";
    FailRun(failure, "可能由于网络原因，" + failure + " ");
  }

  InetFiles.Remove(&job);
  QueueFileJobs();
  if (InetFiles.GetCount() == 0 && kind == kInetFileData && !RunFailed && !ClosePosted) {
    RemoveLeftovers();
    SetText(InfoLabel, "更新完毕");
    StartClient();
    PostClose("every file updated");
  }
  --RunningJobs;
  if (StartNextAtOnce) {
    StartNextTransfer();
  }
}

void CDuiFrameWnd::OnListLoaded(bool loaded, [[maybe_unused]] const ListLoader* loader) {
  std::lock_guard guard(ProgressLock);
  assert(loader != nullptr && loader == Loader.get() && "the loader of this run reports");
  const std::unique_ptr<ListLoader> done = std::move(Loader);
  if (ClosePosted || done->Outcome == ListOutcome::Stopped) {
    RemoveListFile();
    return;  // the window is closing: nothing more is queued
  }
  if (done->Outcome == ListOutcome::BadSignature && !ListFetchedAgain) {
    // The list and its signature are two requests: a release published
    // between them makes a good pair look bad. Both are fetched once more.
    Log.Line("list from " + ListServer->Name +
             ": its signature does not match, fetching both once more");
    ListFetchedAgain = true;
    DownloadUpdateList(ListServer);
    return;
  }
  if (done->Outcome == ListOutcome::BadSignature || done->Outcome == ListOutcome::Rollback) {
    Log.Line(done->Outcome == ListOutcome::Rollback
                 ? "list refused: its sequence is below one accepted before"
                 : "list refused: its signature does not match the configured key");
    RemoveListFile();
    ListUnusable(kBadListSignatureText);
    return;
  }
  Log.Line("list from " + ListServer->Name + (loaded ? ": loaded" : ": no update list"));
  if (!loaded) {
    // Fetched, but no update list: the server cannot give one, whatever it
    // answered.
    RemoveListFile();
    ListUnusable(CInetFile::TextOf(INETFILE_ERR_GET_FILE));
    return;
  }
  if (ListKey) {
    // The loader checked the signature and the sequence before it compared
    // anything with the disk.
    const SequenceStore store(SequenceStore::FileFor(ProgramDirectory));
    if (done->Files.Sequence && !store.Raise(*done->Files.Sequence)) {
      // The list is good; only an older one served later could pass then.
      Log.Line("sequence " + std::to_string(*done->Files.Sequence) + " could not be stored in " +
               PathToUtf8(store.File().filename()));
    }
    Log.Line("list signature good" + (done->Files.Sequence
                                          ? ", sequence " + std::to_string(*done->Files.Sequence)
                                          : std::string()));
  }
  RemoveListFile();
  for (const CUpdateFiles::DroppedEntry& entry : done->Files.Dropped) {
    Log.Line(entry.Name + ": dropped, " + entry.Reason);
  }
  ListedFiles = std::move(done->Listed);
  Aside.Protect(ListedFiles);
  for (const std::string& name : done->UpToDate) {
    Log.Line(name + ": up to date");
  }
  done->Files.ForEach([this](const CUpdateFile& entry) {
    Log.Line((entry.LocalPath.empty() ? entry.FileName : entry.LocalPath + "\\" + entry.FileName) +
             ": to download, " + entry.Reason);
  });
  const std::string& serverName = ListServer->Name;
  SetText(ProgressLabel, "获取更新文件列表成功：" + serverName);
  UpdateFiles.RemoveAll();
  UpdateFiles.TakeAll(done->Files);
  FileCount = static_cast<std::uint32_t>(UpdateFiles.GetCount());
  TotalBytes = UpdateFiles.GetTotalLength();
  Log.Line(std::to_string(FileCount) + " files to download, " + std::to_string(TotalBytes) +
           " bytes");
  FileServerName = serverName;
  QueueFileJobs();
  ListHandled = true;
  if (StartNextAtOnce) {
    StartNextTransfer();
  }
}

void CDuiFrameWnd::QueueFileJobs() {
  // A job is made from its entry only once the jobs ahead of it have all
  // been started but one: the entry is much smaller than its job, and a
  // list may have hundreds of thousands of files to fetch.
  std::size_t waiting = 0;
  InetFiles.ForEach([&waiting](const CInetFile& job) { waiting += job.StartCount == 0 ? 1 : 0; });
  for (; waiting < kJobsMadeAhead; ++waiting) {
    const std::unique_ptr<CUpdateFile> entry = UpdateFiles.RemoveHead();
    if (!entry) {
      return;
    }
    InetFiles.Add(MakeFileJob(*entry, FileServerName, Window));
  }
}

void CDuiFrameWnd::StartListLoader() {
  Loader = std::make_unique<ListLoader>(Window, ListFile, UpdateFiles.ModuleDir,
                                        UpdateFiles.WindowsDir, UpdateFiles.SystemDir);
  Loader->Files.Verify = VerifyFiles;
  if (ListKey) {
    Loader->Key = ListKey;
    Loader->Signature = SignatureFile;
    std::string storeProblem;
    Loader->StoredSequence =
        SequenceStore(SequenceStore::FileFor(ProgramDirectory)).ReadOrSetAside(storeProblem);
    if (!storeProblem.empty()) {
      Log.Line(storeProblem);
    }
  }
  if (!Loader->Start()) {
    Loader->LoadHere();
    OnListLoaded(Loader->Loaded, Loader.get());
  }
}

void CDuiFrameWnd::DownloadSignature() {
  // A signature that cannot get a temporary file is fetched to an empty
  // path, which fails like a missing signature.
  SignatureFile = platform::CreateTempFile("Sig").value_or(std::filesystem::path{});
  auto job = std::make_unique<CInetFile>();
  job->Kind = kInetFileSignature;
  job->NotifyWindow = &Window;
  job->URL = ListSignatureUrl(ListServer->URL);
  job->ServerName = ListServer->Name;
  job->LocalFile = SignatureFile;
  job->LengthLimit = kMaxListSignatureBytes;
  InetFiles.Add(std::move(job));
}

void CDuiFrameWnd::ListUnusable(const std::string& failure) {
  if (const CServer* next = NextListServer(); next != nullptr && !ClosePosted) {
    // The next configured server is asked in the same way; the run goes on
    // when it answers.
    ListFetchedAgain = false;
    DownloadUpdateList(next);
    return;
  }
  // Every server failed: the last one's failure is shown.
  ShowError(failure);
  StartClient();
  PostClose("no update list");
}

const CServer* CDuiFrameWnd::NextListServer() const {
  const CServer* next = nullptr;
  bool passed = false;  // ListServer and the servers before it were asked
  std::vector<const std::string*> asked;
  Servers.ForEach([&](const CServer& server) {
    if (next != nullptr) {
      return;
    }
    if (!passed) {
      asked.push_back(&server.URL);
      passed = &server == ListServer;
      return;
    }
    const bool askedBefore = std::any_of(
        asked.begin(), asked.end(), [&](const std::string* url) { return *url == server.URL; });
    if (server.Configured && !askedBefore) {
      next = &server;
    }
  });
  return next;
}

void CDuiFrameWnd::FailRun(const std::string& summary, const std::string& boxText) {
  RunFailed = true;
  // With StartNextAtOnce, the next file may have started while this one was
  // put on the disk: it is stopped, and installs nothing.
  InetFiles.ForEach([](CInetFile& job) {
    if (job.StartCount != 0) {
      job.Cancel();
    }
  });
  SetText(ProgressLabel, summary);
  ShowError(boxText);
  PostClose("failed: " + summary);
}

bool CDuiFrameWnd::InstallFile(const CInetFile& job) {
  if (const auto moved = Aside.ClearPlaceOf(job.LocalFile)) {
    Log.Line(job.FileName + ": a folder stood in its place, " +
             (moved->To.empty() ? "which could not be moved aside"
                                : "moved to " + PathToUtf8(Below(moved->To))));
  }
  // The client marked to run is started as the client: once, as the run's
  // client start, not with the updater's rights.
  const bool client = job.Execute && IsClientFile(job.LocalFile, ProgramDirectory);
  const InstallOutcome outcome =
      InstallDownloadedFile(Shell, job.SideFile(), job.LocalFile, job.Execute, job.ExecutePar,
                            job.Register, job.Base, !client);
  switch (outcome) {
    case InstallOutcome::Installed:
      Installed.Add(job.LocalFile);
      Log.Line(job.FileName + ": installed" + (job.Execute && !client ? ", started" : "") +
               (job.Register ? ", registered with regsvr32" : ""));
      if (client) {
        StartClient(job.ExecutePar);
      }
      break;
    case InstallOutcome::TargetLocked:
      Log.Line(job.FileName + ": not installed, the file in place is read-only or cannot be read");
      break;
    case InstallOutcome::MoveFailed:
      Log.Line(job.FileName + ": not installed, it could not be put in place");
      break;
  }
  return outcome == InstallOutcome::Installed;
}

std::filesystem::path CDuiFrameWnd::Below(const std::filesystem::path& file) const {
  return file.lexically_relative(ProgramDirectory);
}

void CDuiFrameWnd::MakeWayFor(const CInetFile& job) {
  if (const auto moved = Aside.ClearFoldersOf(job.LocalFile)) {
    Log.Line(job.FileName + ": the file " + PathToUtf8(Below(moved->From)) +
             " stood where its folder goes, " +
             (moved->To.empty() ? "and could not be moved aside"
                                : "moved to " + PathToUtf8(Below(moved->To))));
  }
}

void CDuiFrameWnd::RemoveLeftovers() {
  if (RunFailed) {
    return;
  }
  for (const std::filesystem::path& file : RemoveStaleSideFiles(ListedFiles)) {
    Log.Line("removed the leftover " + PathToUtf8(Below(file)));
  }
  ListedFiles.clear();
}

}  // namespace varo
