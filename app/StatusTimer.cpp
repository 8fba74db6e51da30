// The 200 ms tick of the main window, and the job start it shares with the
// completion handler.
#include <algorithm>
#include <string>

#include "app/CDuiFrameWnd.h"

namespace varo {

void CDuiFrameWnd::OnTimer() {
  std::lock_guard guard(ProgressLock);

  if (FileCount > 0) {
    const std::string rate = std::to_string(Speed / 1024) + "KB/秒";
    const auto queued = static_cast<std::uint32_t>(InetFiles.GetCount() + UpdateFiles.GetCount());
    const std::string count = "正在下载(" +
                              std::to_string(static_cast<std::int32_t>(FileCount - queued + 1)) +
                              "/" + std::to_string(static_cast<std::int32_t>(FileCount)) + ")";
    const std::string size = "总大小" + std::to_string(TotalBytes / 1024) + "KB";
    SetText(ProgressLabel, count + " " + rate + " " + size);
    // A bar and its text show a share of a whole: never past it.
    const std::uint32_t file = std::min(FilePercent, 100u);
    const std::uint32_t total = std::min(TotalPercent, 100u);
    SetText(EachProgress, std::to_string(file) + "%");
    SetText(TotalProgress, std::to_string(total) + "%");
    SetValue(EachProgress, static_cast<int>(file));
    SetValue(TotalProgress, static_cast<int>(total));
  } else {
    // The checking sequence: once the update list has been handled and
    // nothing is queued for download, fill the bars over six ticks, then
    // start the client and close on the ninth. Until then, and while an
    // error box is open, it waits at its first step.
    if (CheckTicks <= 10) {
      SetText(InfoLabel, "正在检测");
      SetValue(EachProgress, CheckTicks * 10);
      SetValue(TotalProgress, CheckTicks * 10);
      if (CheckTicks == 10) {
        SetText(ProgressLabel, "你当前的版本是最新的");
        SetText(InfoLabel, "检测完毕");
      }
    }
    if (ListHandled && OpenBoxes == 0 && InetFiles.GetCount() == 0) {
      if (CheckTicks > 15) {
        RemoveLeftovers();
        StartClient();
        PostClose("nothing to update");
      }
      CheckTicks += 2;
    }
  }

  StartNextJob();

  // The log reaches the disk at most once a second while the run goes on.
  if (const std::int32_t now = Shell.ClockMs(); now - LastLogFlush >= 1000) {
    LastLogFlush = now;
    Log.Flush();
  }
}

// Only the head job is started here, so without StartNextAtOnce jobs run one
// at a time in order.
bool CDuiFrameWnd::MayStartJob() const {
  return RunningJobs < MaxRunningJobs && !ClosePosted && !RunFailed;
}

void CDuiFrameWnd::StartNextJob() {
  if (!MayStartJob()) {
    return;
  }
  QueueFileJobs();
  CInetFile* head = InetFiles.GetHead();
  if (head == nullptr || head->StartCount != 0) {
    return;
  }
  StartJob(*head);
}

void CDuiFrameWnd::StartNextTransfer() {
  // The first job without its whole body: one not started yet is the next,
  // one held is the next and ready, one started otherwise is a transfer
  // that still runs. Then the job after it.
  QueueFileJobs();
  CInetFile* first = nullptr;
  CInetFile* after = nullptr;
  InetFiles.ForEach([&](CInetFile& job) {
    if (first == nullptr) {
      if (!job.BodyArrived) {
        first = &job;
      }
    } else if (after == nullptr) {
      after = &job;
    }
  });
  if (first == nullptr || !MayStartJob()) {
    // A held job of a failed or closing run has been cancelled; one held
    // while too many jobs run is released when one of them is done.
    if (first != nullptr && first->IsHeld() && !ClosePosted && !RunFailed) {
      ShowTransferBegins(*first);
      first->Release();
    }
    return;
  }
  if (first->StartCount == 0) {
    StartJob(*first);
  } else if (first->IsHeld()) {
    ShowTransferBegins(*first);
    first->Release();
  }
  if (after != nullptr && after->StartCount == 0 && first->Kind == kInetFileData &&
      after->Kind == kInetFileData && MayStartJob()) {
    StartJob(*after, true);
  }
}

void CDuiFrameWnd::ShowTransferBegins(const CInetFile& job) {
  if (job.Kind == kInetFileData) {
    SetText(InfoLabel, "正在下载文件：" + job.FileName);
    FilePercent = 0;  // not the last file's share
  }
  Log.Line((job.Kind == kInetFileData   ? "download " + job.FileName
            : job.Kind == kInetFileList ? std::string("list")
                                        : std::string("signature")) +
           " from " + job.URL);
}

void CDuiFrameWnd::StartJob(CInetFile& job, bool held) {
  if (!held) {
    ShowTransferBegins(job);
  }
  if (job.Kind == kInetFileData) {
    MakeWayFor(job);
  }
  // A job whose thread cannot be made fails like a download that cannot
  // reach its server; its completion comes the usual way.
  ++RunningJobs;
  if (!job.Start(held)) {
    const auto kind = static_cast<std::uint32_t>(job.Kind) & 0xFFFFu;
    Window.Post({WM_INETFILE_COMPLETE, (kind << 16) | INETFILE_ERR_SERVER_REFUSED,
                 reinterpret_cast<std::intptr_t>(&job)});
  }
}

}  // namespace varo
