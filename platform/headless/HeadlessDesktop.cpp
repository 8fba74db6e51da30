/*
 * Implements the display-less window and shell. Each HeadlessControl writes its setter calls into
 * the desktop's Events log, and the fixed layout answers look-ups and hit tests. Post queues
 * messages that ShowModal, DispatchOne and DispatchUntil take and pass to Deliver, which drops
 * them once the window is destroyed. WM_TIMER reaches the handler only through Tick, and the
 * helpers at the end filter Events by kind and control.
 */
#include "platform/headless/HeadlessDesktop.h"

#include <algorithm>
#include <cassert>
#include <ranges>
#include <utility>

namespace varo::platform {

// A control with fixed bounds whose setters only append an event, tagged with the control's name,
// to the owner's log, so that a test reads back what the core showed.
class HeadlessDesktop::HeadlessControl final : public Control {
 public:
  HeadlessControl(HeadlessDesktop& owner, std::string name, std::string className, Rect bounds)
      : Owner(owner), Name(std::move(name)), ClassName(std::move(className)), Bounds(bounds) {}

  const std::string& GetName() const override { return Name; }
  const std::string& GetClass() const override { return ClassName; }
  void SetText(const std::string& text) override { Owner.Record({"text", Name, text, 0, {}}); }
  void SetValue(int value) override { Owner.Record({"value", Name, {}, value, {}}); }
  void SetForeImage(const std::string& image) override {
    Owner.Record({"image", Name, image, 0, {}});
  }
  // Half-open bounds: a point on Right or Bottom lies outside, so two side-by-side controls never
  // both contain it.
  bool Contains(Point p) const {
    return p.X >= Bounds.Left && p.X < Bounds.Right && p.Y >= Bounds.Top && p.Y < Bounds.Bottom;
  }

 private:
  HeadlessDesktop& Owner;
  const std::string Name;
  const std::string ClassName;
  const Rect Bounds;
};

namespace {
// The layout every headless window has: 480 x 300, a caption band 40 high.
constexpr Rect kClient{0, 0, 480, 300};
constexpr Rect kCaption{0, 0, 0, 40};
}  // namespace

HeadlessDesktop::HeadlessDesktop() {
  // Listed bottom to top: the last control containing a point is on top.
  const struct {
    const char* Name;
    const char* Class;
    Rect Bounds;
  } layout[] = {
      {"background", "ContainerUI", kClient},
      {"title", "LabelUI", {16, 8, 300, 32}},
      {"tab", "OptionUI", {300, 8, 360, 32}},
      {"caption_text", "TextUI", {360, 8, 430, 32}},
      {"closebtn", "ButtonUI", {440, 8, 472, 32}},
      {"infolable", "TextUI", {20, 120, 460, 144}},
      {"eachprogress", "ProgressUI", {20, 150, 460, 166}},
      {"totalprogress", "ProgressUI", {20, 180, 460, 196}},
      {"progresslable", "TextUI", {20, 210, 460, 234}},
  };
  for (const auto& entry : layout) {
    Controls.push_back(
        std::make_unique<HeadlessControl>(*this, entry.Name, entry.Class, entry.Bounds));
  }
}

HeadlessDesktop::~HeadlessDesktop() = default;

void HeadlessDesktop::RemoveControl(const std::string& name) {
  std::erase_if(Controls, [&](const auto& c) { return c->GetName() == name; });
}

void HeadlessDesktop::Record(Event event) {
  Events.push_back(std::move(event));
}

bool HeadlessDesktop::Create(WindowHandler& handler, const std::string& title) {
  // A second Create trips the assert in debug builds; WM_CREATE reaches the handler before Create
  // returns, as Window demands.
  assert(Handler == nullptr && "one window per desktop");
  Handler = &handler;
  Record({"create", title, {}, 0, {}});
  Handler->HandleMessage(WM_CREATE, 0, 0);
  return true;
}

bool HeadlessDesktop::LoadSkin(const std::filesystem::path& skinFile) {
  Record({"skin", skinFile.string(), {}, 0, {}});
  return true;
}

Control* HeadlessDesktop::FindControl(std::string_view name) {
  for (const auto& control : Controls) {
    if (control->GetName() == name) {
      return control.get();
    }
  }
  return nullptr;
}

Control* HeadlessDesktop::FindControlAt(Point client) {
  // Walks from the end of the list, so the later, higher control wins: (450, 20) lies in
  // background and closebtn and yields closebtn.
  for (const auto& control : std::views::reverse(Controls)) {
    if (control->Contains(client)) {
      return control.get();
    }
  }
  return nullptr;
}

Rect HeadlessDesktop::GetCaptionInsets() {
  return kCaption;
}
Rect HeadlessDesktop::GetClientRect() {
  return kClient;
}

// The window sits at (100, 50) on the screen.
Point HeadlessDesktop::ScreenToClient(Point screen) {
  return {screen.X - 100, screen.Y - 50};
}

// Only remembered: ShowModal reads the period and Tick the id; with an id of 0 no timer message
// reaches the handler.
void HeadlessDesktop::SetTimer(std::uint32_t id, std::uint32_t periodMs) {
  TimerIdSet = id;
  TimerPeriodMs = periodMs;
}

void HeadlessDesktop::CenterWindow() {
  Record({"center", {}, {}, 0, {}});
}

void HeadlessDesktop::ShowWindow(bool show) {
  Shown = show;
  Record({"show", {}, {}, show ? 1 : 0, {}});
}

void HeadlessDesktop::ShowModal() {
  ShowWindow(true);
  // Without a timer set, the loop still wakes every 200 ms, and Tick then sends nothing because
  // the id is 0.
  const auto period = std::chrono::milliseconds(TimerPeriodMs == 0 ? 200 : TimerPeriodMs);
  auto nextTick = std::chrono::steady_clock::now() + period;
  while (!Destroyed) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= nextTick) {
      Tick();
      // Advanced from the previous deadline, not from now, so ticks keep their rhythm; after a
      // stall the loop ticks back to back until it has caught up.
      nextTick += period;
      continue;
    }
    // Waits for a posted message no longer than until the next tick; an empty result just loops
    // back.
    if (auto message =
            Queue.WaitTake(std::chrono::duration_cast<std::chrono::milliseconds>(nextTick - now))) {
      Deliver(*message);
    }
  }
}

std::intptr_t HeadlessDesktop::DefaultHandle(std::uint32_t message, std::uintptr_t, std::intptr_t) {
  // Only the first WM_CLOSE destroys: the handler gets WM_DESTROY while Destroyed is still false,
  // and setting it afterwards ends ShowModal's loop and stops Deliver.
  if (message == WM_CLOSE && !Destroyed) {
    Record({"destroy", {}, {}, 0, {}});
    Handler->HandleMessage(WM_DESTROY, 0, 0);
    Destroyed = true;
    Shown = false;
  }
  return 0;
}

void HeadlessDesktop::ShowErrorBox(const std::string& text, const std::string& caption) {
  Record({"box", caption, text, 0, {}});
  // Counts nested boxes: BoxHandler may pump messages or open another box, and OpenBoxes reports
  // the depth meanwhile.
  ++BoxDepth;
  if (BoxHandler) {
    BoxHandler(text);
  }
  --BoxDepth;
}

void HeadlessDesktop::Post(const Message& message) {
  Queue.Post(message);
}

std::string HeadlessDesktop::Start(const StartRequest& request) {
  // Value holds 1 for a system program and Extra the verb; the whole request is kept for Starts.
  Record({"start", request.File, request.Parameters, request.SystemProgram ? 1 : 0, request.Verb,
          request});
  return StartNote;
}

IconHandle HeadlessDesktop::LoadIcon(const std::filesystem::path& file) {
  std::error_code error;
  // A file that is not regular, or cannot be checked, gives handle 0, and the error code keeps
  // filesystem errors from throwing; handles count up from 1 and are never reused.
  if (!std::filesystem::is_regular_file(file, error)) {
    return 0;
  }
  const IconHandle icon = NextIcon++;
  Icons.emplace(icon, file);
  return icon;
}

void HeadlessDesktop::DestroyIcon(IconHandle icon) {
  assert(Icons.count(icon) == 1 && "destroying an icon that is not loaded");
  Icons.erase(icon);
}

bool HeadlessDesktop::NotifyIcon(TrayAction action, const TrayData& data) {
  // Indexed by the action's enum value in the order add, modify, delete; an icon handle that is
  // not loaded records an empty file name.
  const char* names[] = {"add", "modify", "delete"};
  const auto icon = Icons.find(data.Icon);
  Record({"tray", names[static_cast<int>(action)], data.Tip, data.Flags,
          icon == Icons.end() ? std::string() : icon->second.filename().string()});
  // Add and modify leave the tray icon present and delete removes it, whatever data the call
  // carries.
  TrayPresent = action != TrayAction::Delete;
  return true;
}

std::int32_t HeadlessDesktop::ClockMs() {
  return Clock;
}

void HeadlessDesktop::Deliver(const Message& message) {
  // Messages for a window that is gone are dropped, as a desktop does.
  if (Handler != nullptr && !Destroyed) {
    Handler->HandleMessage(message.Id, message.WParam, message.LParam);
  }
}

void HeadlessDesktop::Tick() {
  // Nothing is sent before Create, after destruction, or while no timer id is set.
  if (Handler != nullptr && !Destroyed && TimerIdSet != 0) {
    Handler->HandleMessage(WM_TIMER, TimerIdSet, 0);
  }
}

bool HeadlessDesktop::DispatchOne() {
  // Takes without waiting, so only messages already queued are handled.
  auto message = Queue.Take();
  if (!message) {
    return false;
  }
  Deliver(*message);
  return true;
}

bool HeadlessDesktop::DispatchUntil(const std::function<bool()>& done,
                                    std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // done is checked before each wait and after each message, so a condition already true returns
  // at once without touching the queue.
  while (!done()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      return false;
    }
    if (auto message =
            Queue.WaitTake(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now))) {
      Deliver(*message);
    }
  }
  return true;
}

std::vector<HeadlessDesktop::Event> HeadlessDesktop::EventsOf(const std::string& kind) const {
  std::vector<Event> result;
  std::copy_if(Events.begin(), Events.end(), std::back_inserter(result),
               [&](const Event& e) { return e.Kind == kind; });
  return result;
}

std::vector<std::string> HeadlessDesktop::TextsOf(const std::string& control) const {
  std::vector<std::string> result;
  for (const Event& e : Events) {
    if (e.Kind == "text" && e.Name == control) {
      result.push_back(e.Text);
    }
  }
  return result;
}

std::vector<std::int64_t> HeadlessDesktop::ValuesOf(const std::string& control) const {
  std::vector<std::int64_t> result;
  for (const Event& e : Events) {
    if (e.Kind == "value" && e.Name == control) {
      result.push_back(e.Value);
    }
  }
  return result;
}

std::string HeadlessDesktop::CurrentText(const std::string& control) const {
  const auto texts = TextsOf(control);
  // The last text set on the control, or empty when it never got one.
  return texts.empty() ? std::string() : texts.back();
}

std::vector<StartRequest> HeadlessDesktop::Starts() const {
  std::vector<StartRequest> result;
  for (const Event& e : Events) {
    if (e.Kind == "start") {
      result.push_back(e.Start);
    }
  }
  return result;
}

}  // namespace varo::platform
