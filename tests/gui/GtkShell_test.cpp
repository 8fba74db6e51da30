/*
 * Tests the GTK desktop shell and its program starter against a virtual display. The program
 * starter's tests check how a start request becomes a plan: which file is found, how parameters
 * split, and whether the request runs, opens or does nothing. Other tests start real shell scripts
 * and observe them through files and a FIFO: what the child inherits, where it runs, and that the
 * main loop reaps it. Further tests cover document opening through desktop files, error lines on
 * stderr, the process clock and icon loading. The tray tests run against a private D-Bus daemon
 * with a fake StatusNotifierWatcher. Two global environments prepare desktop folders first and GTK
 * second. Without VARO_GUI_TESTS only a skipped placeholder test is built.
 */
#include <gtest/gtest.h>

#ifdef VARO_GUI_TESTS

#include <dirent.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "platform/linux/gtk/GtkShell.h"
#include "platform/linux/gtk/ProgramStarter.h"
#include "platform/linux/gtk/SkinTheme.h"
#include "support/GtkEnvironment.h"
#include "support/Subprocess.h"
#include "support/TempDir.h"
#include "support/XTools.h"

namespace varo::platform {
namespace {

using namespace std::chrono_literals;
using gui_test::GtkEnvironment;
using gui_test::IterateUntil;
using Action = ProgramStarter::Plan::Action;

// GLib reads XDG_DATA_HOME and XDG_CONFIG_HOME once in a process: they name
// folders of this program's own before anything asks for them, whichever
// test runs first, and tests put their desktop files there.
const test::TempDir& DesktopFolders() {
  // A function-local static, so it is made on the first call and every later call returns the same
  // folder for the rest of the process.
  static const test::TempDir folders;
  return folders;
}

class DesktopFoldersEnvironment : public ::testing::Environment {
 public:
  // Overwrites any inherited values, so GLib only ever sees the test's own folders. This must
  // happen before GtkEnvironment brings GTK up.
  void SetUp() override {
    ::setenv("XDG_DATA_HOME", (DesktopFolders() / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (DesktopFolders() / "config").c_str(), 1);
  }
};

// Registered in this order, so set up in it.
const auto* const kDesktopFolders =
    ::testing::AddGlobalTestEnvironment(new DesktopFoldersEnvironment);
const auto* const kGtk = ::testing::AddGlobalTestEnvironment(new GtkEnvironment);
// The skin folder comes from a build-time macro; the icon tests read icon1.ico to icon3.ico and
// icon2.ico from it.
const std::filesystem::path kSkin(VARO_SKIN_SOURCE_DIR);

// Prepends a shebang line and sets mode 0755, so the kernel can exec the file directly as a
// program.
void WriteScript(const std::filesystem::path& file, const std::string& body) {
  test::WriteFile(file, "#!/bin/sh\n" + body);
  ::chmod(file.c_str(), 0755);
}

// Children of this process that have ended and not been reaped.
int Zombies() {
  // Counts processes whose parent is this test process and whose state is Z. Entries of /proc that
  // have no readable stat file, such as non-numeric ones, are skipped by the getline check.
  int count = 0;
  DIR* proc = ::opendir("/proc");
  while (dirent* entry = ::readdir(proc)) {
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
      continue;
    }
    // pid (comm) state ppid ...
    const auto close = line.rfind(')');
    // The command name can itself contain spaces or ')', so parsing starts after the last ')'. For
    // example, "42 (a) b) Z 1000 ..." leaves " Z 1000", giving state Z and parent 1000.
    char state = 0;
    int parent = 0;
    if (close != std::string::npos &&
        std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) == 2 &&
        parent == ::getpid() && state == 'Z') {
      ++count;
    }
  }
  ::closedir(proc);
  return count;
}

// Each test gets a fresh temporary folder in Dir. SetUp fails the test outright rather than
// running without a display.
class GtkShellTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(GtkEnvironment::Ready()) << "no virtual display"; }
  test::TempDir Dir;
};

TEST_F(GtkShellTest, PlansAStartByNameParametersAndKind) {
  // The same bare name in the current folder and on the search path: the
  // current folder wins, as on Windows.
  const auto cwd = Dir / "cwd";
  // Both cwd and bin hold a Tandrel.exe, and regsvr32 exists only in bin. The bare-name cases use
  // this to show which folder is searched first.
  const auto bin = Dir / "bin";
  WriteScript(cwd / "Tandrel.exe", "exit 0\n");
  WriteScript(bin / "Tandrel.exe", "exit 0\n");
  WriteScript(bin / "regsvr32", "exit 0\n");
  test::WriteFile(cwd / "notes.txt", "text");
  WriteScript(cwd / "setup.sh", "exit 0\n");
  // PATH is saved so it can be restored at the end of the test. Putting bin first makes regsvr32
  // findable without any system copy.
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", (bin.string() + ":" + path).c_str(), 1);

  // Each case has a StartRequest of file, parameters and verb. File and Arguments are only
  // compared when the expected action is not Nothing. Problem records whether the plan carries a
  // message.
  const struct {
    const char* What;
    StartRequest Request;
    Action Expected;
    std::filesystem::path File;
    std::vector<std::string> Arguments;
    bool Problem;
  } cases[] = {
      {"bare name in the current folder",
       {"Tandrel.exe", "", "open"},
       Action::Run,
       cwd / "Tandrel.exe",
       {},
       false},
      {"bare name on the path only",
       {"regsvr32", "/s \"/opt/game/a b.dll\"", ""},
       Action::Run,
       bin / "regsvr32",
       {"/s", "/opt/game/a b.dll"},
       false},
      {"bare name nowhere", {"absent-program", "", ""}, Action::Nothing, {}, {}, false},
      {"parameters split like a shell, nothing expanded",
       {(cwd / "setup.sh").string(), R"(-a 'two words' "C:\Program Files" $HOME * ~ `id`)", ""},
       Action::Run,
       cwd / "setup.sh",
       {"-a", "two words", R"(C:\Program Files)", "$HOME", "*", "~", "`id`"},
       false},
      {"blank parameters are none",
       {(cwd / "setup.sh").string(), "  \t", ""},
       Action::Run,
       cwd / "setup.sh",
       {},
       false},
      {"unbalanced quote",
       {(cwd / "setup.sh").string(), "\"open", ""},
       Action::Nothing,
       {},
       {},
       true},
      {"a document opens, its parameters ignored",
       {"notes.txt", "-x", "open"},
       Action::Open,
       cwd / "notes.txt",
       {},
       false},
      {"a path that is no file",
       {(cwd / "gone.exe").string(), "", ""},
       Action::Nothing,
       {},
       {},
       true},
      {"a relative path", {"./setup.sh", "", ""}, Action::Run, cwd / "setup.sh", {}, false},
  };
  // SCOPED_TRACE labels any failure with the case's description.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    const auto plan = ProgramStarter::PlanStart(c.Request, cwd);
    EXPECT_EQ(plan.What, c.Expected);
    if (c.Expected != Action::Nothing) {
      EXPECT_EQ(plan.File, c.File);
      EXPECT_EQ(plan.Arguments, c.Arguments);
    }
    // Doing nothing is not always a problem. A bare name found nowhere yields Nothing with an
    // empty message, while an unbalanced quote or a missing explicit path yields a message.
    EXPECT_EQ(!plan.Problem.empty(), c.Problem) << plan.Problem;
  }
  ::setenv("PATH", path.c_str(), 1);
}

// A system program comes from the absolute folders of the search path and
// nowhere else: not from the current folder, not from an empty or relative
// entry of PATH (which the process would resolve against its current
// folder), not from a file there that cannot run.
TEST_F(GtkShellTest, PlansASystemProgramFromAbsoluteSearchFoldersOnly) {
  const auto cwd = Dir / "cwd";
  const auto bin = Dir / "bin";
  // The noexec folder gets a plain file without the execute bit, so it must be skipped in favour
  // of bin.
  const auto noexec = Dir / "noexec";
  WriteScript(cwd / "regsvr32", "exit 0\n");
  WriteScript(cwd / "sub" / "regsvr32", "exit 0\n");
  WriteScript(bin / "regsvr32", "exit 0\n");
  test::WriteFile(noexec / "regsvr32", "no program");
  // When PATH is unset, the system folders are expected to be searched. This picks whichever sh
  // exists there, to compare with the planned file.
  const std::filesystem::path sh = std::filesystem::exists("/bin/sh") ? "/bin/sh" : "/usr/bin/sh";
  // The environment is read and changed on this thread alone while the
  // test runs.
  const auto setPath = [](const std::optional<std::string>& value) {
    if (value) {
      ::setenv("PATH", value->c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
    } else {
      ::unsetenv("PATH");  // NOLINT(concurrency-mt-unsafe)
    }
  };
  // getenv may return null, so the original value is kept as an optional and restored through
  // setPath, which unsets on nullopt.
  const char* const saved = std::getenv("PATH");  // NOLINT(concurrency-mt-unsafe)
  const std::optional<std::string> path =
      saved != nullptr ? std::optional<std::string>(saved) : std::nullopt;
  // Relative entries of PATH would be taken from here.
  const auto previous = std::filesystem::current_path();
  // With cwd as the current folder, the entries "." and "sub" would reach cwd/regsvr32 and
  // cwd/sub/regsvr32. The cases check that neither is taken.
  std::filesystem::current_path(cwd);

  // Requests with true in the fourth field are the ones the cases restrict to absolute PATH
  // folders. The same name without it, in the second case, resolves to cwd.
  const StartRequest regsvr32{"regsvr32", "/s x.dll", "", true};
  const struct {
    const char* What;
    std::optional<std::string> Path;  // PATH; unset when absent
    StartRequest Request;
    std::filesystem::path File;
    Action Expected;
    bool Problem;
  } cases[] = {
      {"an absolute folder, not the current one", bin.string(), regsvr32, bin / "regsvr32",
       Action::Run, false},
      {"where any other start takes the current one",
       bin.string(),
       {"regsvr32", "/s x.dll", ""},
       cwd / "regsvr32",
       Action::Run,
       false},
      {"empty and relative entries only", ":.:sub:", regsvr32, {}, Action::Nothing, false},
      {"empty and relative entries passed over", "::.:sub:" + bin.string(), regsvr32,
       bin / "regsvr32", Action::Run, false},
      {"a file that cannot run passed over", noexec.string() + ":" + bin.string(), regsvr32,
       bin / "regsvr32", Action::Run, false},
      {"without PATH, not the current folder", std::nullopt, regsvr32, {}, Action::Nothing, false},
      {"without PATH, the system's folders",
       std::nullopt,
       {"sh", "/s x.dll", "", true},
       sh,
       Action::Run,
       false},
      {"a relative name", bin.string(), {"./regsvr32", "", "", true}, {}, Action::Nothing, true},
      {"an absolute name",
       bin.string(),
       {(bin / "regsvr32").string(), "", "", true},
       {},
       Action::Nothing,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    setPath(c.Path);
    const auto plan = ProgramStarter::PlanStart(c.Request, cwd);
    EXPECT_EQ(plan.What, c.Expected);
    if (c.Expected != Action::Nothing) {
      EXPECT_EQ(plan.File, c.File);
      // Every case shares the parameters "/s x.dll", so each resulting plan must carry exactly
      // those two arguments.
      EXPECT_EQ(plan.Arguments, (std::vector<std::string>{"/s", "x.dll"}));
    }
    EXPECT_EQ(!plan.Problem.empty(), c.Problem) << plan.Problem;
  }
  // The loop uses only EXPECT checks, so the current folder and PATH are restored even when a case
  // fails.
  std::filesystem::current_path(previous);
  setPath(path);
}

// A started program runs on its own: Start does not wait for it, it keeps
// no descriptor of ours but the standard ones, and when it ends the main
// loop reaps it.
TEST_F(GtkShellTest, StartsWithoutWaitingInheritingOrLeavingZombies) {
  // The client blocks reading this FIFO until the test writes "go". Seeing its early lines before
  // "done" therefore proves Start returned without waiting.
  const auto fifo = Dir / "go";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto out = Dir / "out";
  // The script appends its output to out. It reports the argument count and the first two
  // arguments, whether descriptor 77 is open, what its stdin points at, and GTK_THEME ("none" when
  // unset), then waits on the FIFO.
  WriteScript(Dir / "client",
              "exec >>\"" + out.string() +
                  "\"\n"
                  "echo \"args:$#:$1:$2\"\n"
                  "if [ -e /proc/$$/fd/77 ]; then echo fd77:leaked; else echo fd77:closed; fi\n"
                  "echo \"stdin:$(readlink /proc/$$/fd/0)\"\n"
                  "echo \"theme:${GTK_THEME-none}\"\n"
                  "read line <\"" +
                  fifo.string() +
                  "\"\n"
                  "echo done\n");
  // A descriptor of the window's kind: open and inheritable.
  const int open = ::open("/dev/null", O_RDONLY);
  // Descriptor 77 is made with dup2, which leaves close-on-exec cleared. It stays open in a child
  // unless Start closes it.
  ASSERT_EQ(::dup2(open, 77), 77);
  ::close(open);
  // Our standard input, here a file, is not the client's.
  test::WriteFile(Dir / "input", "");
  const int savedInput = ::dup(STDIN_FILENO);
  const int input = ::open((Dir / "input").c_str(), O_RDONLY);
  // Our stdin now reads a file. The expected "stdin:/dev/null" shows Start gives the child
  // /dev/null instead.
  ASSERT_EQ(::dup2(input, STDIN_FILENO), STDIN_FILENO);
  ::close(input);

  // The window's own theme is named in its environment, not the client's.
  UseSkinTheme();
  ASSERT_TRUE(SkinThemeInUse());
  GtkShell shell;
  // Parameters one "two three" split into two words, so the client prints args:2:one:two three.
  shell.Start({(Dir / "client").string(), "one \"two three\"", "open"});
  // The theme, descriptor 77 and stdin are restored right after Start. The child already received
  // its environment and descriptors at that call.
  UseDesktopTheme();
  ::close(77);
  ::dup2(savedInput, STDIN_FILENO);
  ::close(savedInput);
  // Start is back while the client waits for the go: it did not wait.
  ASSERT_TRUE(
      IterateUntil([&] { return gui_test::ReadFile(out).find("fd77") != std::string::npos; }));
  EXPECT_EQ(gui_test::ReadFile(out).find("done"), std::string::npos);
  // Opening the FIFO for writing and sending a line unblocks the client's read, so it prints done
  // and exits.
  std::ofstream(fifo) << "go\n";
  ASSERT_TRUE(
      IterateUntil([&] { return gui_test::ReadFile(out).find("done") != std::string::npos; }));
  EXPECT_EQ(gui_test::ReadFile(out),
            "args:2:one:two three\nfd77:closed\nstdin:/dev/null\ntheme:none\ndone\n");
  // The count only drops to zero once the main loop has reaped the exited client.
  EXPECT_TRUE(IterateUntil([] { return Zombies() == 0; })) << "the ended client was not reaped";
}

// A start runs in the working folder it asks for, else in ours. (Who it
// runs as: ProgramStarter_test.)
TEST_F(GtkShellTest, StartsInTheAskedFolderElseInOurs) {
  const auto game = Dir / "game";
  const auto out = Dir / "out";
  std::filesystem::create_directories(game);
  WriteScript(Dir / "client", "pwd >>\"" + out.string() + "\"\n");
  GtkShell shell;

  // The fifth field is the working folder. Start returns an empty string when the child was
  // started.
  StartRequest request{(Dir / "client").string(), "", "open", false, game.string()};
  EXPECT_EQ(shell.Start(request), "");
  ASSERT_TRUE(IterateUntil([&] { return !gui_test::ReadFile(out).empty(); }));
  EXPECT_EQ(gui_test::ReadFile(out), game.string() + "\n");

  // With the folder cleared, the client must inherit the test's current folder.
  request.Directory.clear();
  EXPECT_EQ(shell.Start(request), "");
  ASSERT_TRUE(
      IterateUntil([&] { return gui_test::ReadFile(out).size() > game.string().size() + 1; }));
  EXPECT_EQ(gui_test::ReadFile(out),
            game.string() + "\n" + std::filesystem::current_path().string() + "\n");
  EXPECT_TRUE(IterateUntil([] { return Zombies() == 0; }));
}

// A file that is no program opens with the desktop's default application
// for its type.
TEST_F(GtkShellTest, OpensADocumentWithTheDefaultApplication) {
  const auto out = Dir / "opened";
  WriteScript(Dir / "viewer", "echo \"$1 ${GTK_THEME-none}\" >>\"" + out.string() + "\"\n");
  // These files land in the XDG data and config folders set at process start. The desktop entry
  // runs viewer with the file path (%f), and mimeapps.list makes it the default for text/plain.
  test::WriteFile(DesktopFolders() / "data/applications/varo-test-viewer.desktop",
                  "[Desktop Entry]\nType=Application\nName=Viewer\nExec=" +
                      (Dir / "viewer").string() + " %f\nMimeType=text/plain;\n");
  test::WriteFile(DesktopFolders() / "config/mimeapps.list",
                  "[Default Applications]\ntext/plain=varo-test-viewer.desktop\n");
  // The space in the name checks that the path reaches the viewer as one argument.
  test::WriteFile(Dir / "read me.txt", "hello");

  UseSkinTheme();
  GtkShell shell;
  shell.Start({(Dir / "read me.txt").string(), "", "open"});
  UseDesktopTheme();
  ASSERT_TRUE(IterateUntil([&] { return std::filesystem::exists(out); }));
  // " none" shows the skin theme did not leak into the opened application's environment either.
  EXPECT_EQ(gui_test::ReadFile(out), (Dir / "read me.txt").string() + " none\n");
}

// A program the system cannot run (here: its interpreter is missing) is
// named in one line, the run log hears of it, and nothing is left behind.
TEST_F(GtkShellTest, AProgramThatCannotBeRunIsNamed) {
  // The file exists and is executable, but exec fails with ENOENT because its interpreter does not
  // exist.
  test::WriteFile(Dir / "broken", "#!/nonexistent/interpreter\n");
  ::chmod((Dir / "broken").c_str(), 0755);
  GtkShell shell;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(shell.Start({(Dir / "broken").string(), "", "open"}),
            "was not started: No such file or directory");
  EXPECT_EQ(
      ::testing::internal::GetCapturedStderr(),
      "varo-update: cannot start " + (Dir / "broken").string() + ": No such file or directory\n");
  // The main loop runs for a while so any child would have been reaped. No zombie may remain.
  gui_test::IterateFor(100ms);
  EXPECT_EQ(Zombies(), 0);
}

// PATH and the current folder both point at the empty temp folder, so regsvr32 is found nowhere.
// Start must write nothing to stderr.
TEST_F(GtkShellTest, AnAbsentRegsvr32PassesWithoutAWord) {
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", Dir.Path().c_str(), 1);
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(Dir.Path());
  GtkShell shell;
  ::testing::internal::CaptureStderr();
  shell.Start({"regsvr32", "/s \"/opt/game/x.dll\"", ""});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  std::filesystem::current_path(cwd);
  ::setenv("PATH", path.c_str(), 1);
}

// A 30 ms busy-wait sits between two readings. The difference must be at least 29, allowing for
// rounding, and at most the measured elapsed time plus 1.
TEST_F(GtkShellTest, ClockCountsMillisecondsOfThisProcess) {
  GtkShell shell;
  const auto before = std::chrono::steady_clock::now();
  const std::int32_t first = shell.ClockMs();
  while (std::chrono::steady_clock::now() - before < 30ms) {
  }
  const std::int32_t second = shell.ClockMs();
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - before);
  EXPECT_GE(first, 0);
  EXPECT_GE(second - first, 29);
  EXPECT_LE(second - first, elapsed.count() + 1);
  // Counted from the process's start (the kernel's record of it), not from
  // the shell's making.
  std::ifstream stat("/proc/self/stat");
  std::string line;
  std::getline(stat, line);
  // Skipping ") " starts the stream at field 3 (state), so the loop's 20 reads end on field 22.
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22; ++i) {
    fields >> field;  // field 22: start time in clock ticks after boot
  }
  double uptime = 0;
  std::ifstream("/proc/uptime") >> uptime;
  // Milliseconds since process start equal uptime minus start ticks over the tick rate. For
  // example, uptime 500.0 s and start 49000 ticks at 100 per second give 500000 - 490000 = 10000
  // ms.
  const double sinceStart = uptime * 1000 - std::stod(field) * 1000 / ::sysconf(_SC_CLK_TCK);
  EXPECT_NEAR(shell.ClockMs(), sinceStart, 250);
}

// LoadIcon returns 0 for a missing or unparsable file. Each load of the same file gets a new
// handle, and destroying the shell removes its PNG folder.
TEST_F(GtkShellTest, LoadsIconFilesAsPicturesAHostCanRead) {
  test::WriteFile(Dir / "broken.ico", "not an icon");
  std::filesystem::path png;
  {
    GtkShell shell;
    const IconHandle icon = shell.LoadIcon(kSkin / "icon2.ico");
    ASSERT_NE(icon, 0u);
    EXPECT_EQ(shell.LoadIcon(Dir / "missing.ico"), 0u);
    EXPECT_EQ(shell.LoadIcon(Dir / "broken.ico"), 0u);
    const IconHandle again = shell.LoadIcon(kSkin / "icon2.ico");
    EXPECT_NE(again, icon);
    shell.DestroyIcon(again);
    // The tray shows the PNG copy of the biggest picture in the icon.
    png = shell.GetIcons().PngOf(icon);
    ASSERT_FALSE(png.empty());
    const auto picture = gui_test::Picture::Load(png);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->Width(), 64);
    // The destroyed handle's file, named varo-update-<handle>.png, is gone while the first
    // handle's PNG in the same folder remains.
    EXPECT_FALSE(std::filesystem::exists(png.parent_path() /
                                         ("varo-update-" + std::to_string(again) + ".png")));
  }
  EXPECT_FALSE(std::filesystem::exists(png.parent_path())) << "the shell leaves its icons behind";
}

// With no bus address and a runtime folder lacking a bus socket, GLib cannot reach a session bus.
// Every NotifyIcon call fails, yet the four failures produce exactly one stderr line.
TEST_F(GtkShellTest, WithoutASessionBusThereIsNoTrayIconAndOneLineSaysSo) {
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("XDG_RUNTIME_DIR", Dir.Path().c_str(), 1);  // no bus socket there
  GtkShell shell;
  const IconHandle icon = shell.LoadIcon(kSkin / "icon1.ico");
  // TrayData holds flags, a number, the icon handle and the tip text.
  TrayData data{NIF_MESSAGE | NIF_ICON | NIF_TIP, 1126, icon, "正在自动更新"};
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(shell.NotifyIcon(TrayAction::Add, data));
  data.Flags = NIF_ICON;
  EXPECT_FALSE(shell.NotifyIcon(TrayAction::Modify, data));
  data.Flags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  EXPECT_FALSE(shell.NotifyIcon(TrayAction::Add, data));
  EXPECT_FALSE(shell.NotifyIcon(TrayAction::Delete, data));
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  shell.DestroyIcon(icon);
}

// A StatusNotifierWatcher of the test's own, on a private session bus:
// the indicator registers with it, and its properties say what it shows.
class FakeWatcher {
 public:
  // Connects as a message-bus client to the given address. On failure Bus stays null, nothing is
  // registered, and Owned never becomes true.
  explicit FakeWatcher(const std::string& address) {
    Bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (Bus == nullptr) {
      return;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.kde.StatusNotifierWatcher'>"
        "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
        "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
        "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
        "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
        "<property name='ProtocolVersion' type='i' access='read'/>"
        "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
        "<signal name='StatusNotifierHostRegistered'/>"
        "</interface></node>",
        nullptr);
    static const GDBusInterfaceVTable vtable = {
        &FakeWatcher::OnCall, &FakeWatcher::OnGet, nullptr, {}};
    // this is the user data for both callbacks, so the watcher must outlive the bus traffic that
    // reaches them.
    g_dbus_connection_register_object(Bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable,
                                      this, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    // Owned is set only from OnNameAcquired, and the test waits on it before making the shell.
    Name = g_bus_own_name_on_connection(Bus, "org.kde.StatusNotifierWatcher",
                                        G_BUS_NAME_OWNER_FLAGS_NONE, &FakeWatcher::OnNameAcquired,
                                        nullptr, this, nullptr);
  }
  // The name is released before the connection it was owned on is unreffed.
  ~FakeWatcher() {
    if (Name != 0) {
      g_bus_unown_name(Name);
    }
    if (Bus != nullptr) {
      g_object_unref(Bus);
    }
  }

  // These fields are written by callbacks run from the main loop, so they change only while a test
  // iterates it.
  bool Owned = false;
  std::string ItemService;  // the registering connection
  std::string ItemPath;

  // The item's properties, through the bus.
  std::map<std::string, std::string> ItemProperties() {
    std::map<std::string, std::string> properties;
    bool done = false;
    struct Call {
      std::map<std::string, std::string>* Out;
      bool* Done;
    } call{&properties, &done};
    g_dbus_connection_call(
        Bus, ItemService.c_str(), ItemPath.c_str(), "org.freedesktop.DBus.Properties", "GetAll",
        g_variant_new("(s)", "org.kde.StatusNotifierItem"), G_VARIANT_TYPE("(a{sv})"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* c = static_cast<Call*>(data);
          if (GVariant* reply =
                  g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr)) {
            GVariantIter* iter = nullptr;
            g_variant_get(reply, "(a{sv})", &iter);
            const gchar* key = nullptr;
            GVariant* value = nullptr;
            // "{&sv}" borrows the key but gives a new reference to the value, which is why each
            // value is unreffed.
            while (g_variant_iter_next(iter, "{&sv}", &key, &value)) {
              if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
                  g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
                (*c->Out)[key] = g_variant_get_string(value, nullptr);
              }
              g_variant_unref(value);
            }
            g_variant_iter_free(iter);
            g_variant_unref(reply);
          }
          *c->Done = true;
        },
        &call);
    IterateUntil([&] { return done; });
    return properties;
  }

 private:
  static void OnNameAcquired(GDBusConnection*, const gchar*, gpointer self) {
    static_cast<FakeWatcher*>(self)->Owned = true;
  }
  static void OnCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                     const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                     gpointer data) {
    auto* self = static_cast<FakeWatcher*>(data);
    if (g_str_equal(method, "RegisterStatusNotifierItem")) {
      const gchar* item = nullptr;
      g_variant_get(parameters, "(&s)", &item);
      // An item names itself by its object path or by its bus name.
      self->ItemService = item[0] == '/' ? sender : item;
      self->ItemPath = item[0] == '/' ? item : "/StatusNotifierItem";
    }
    // Every method, including RegisterStatusNotifierHost, gets an empty reply.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  // Reports a host as always registered and protocol 0. Any other property, which means
  // RegisteredStatusNotifierItems, gets an empty list until an item has registered, and a one-name
  // list after.
  static GVariant* OnGet(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                         const gchar* property, GError**, gpointer data) {
    auto* self = static_cast<FakeWatcher*>(data);
    if (g_str_equal(property, "IsStatusNotifierHostRegistered")) {
      return g_variant_new_boolean(TRUE);
    }
    if (g_str_equal(property, "ProtocolVersion")) {
      return g_variant_new_int32(0);
    }
    const gchar* none[] = {nullptr};
    const gchar* one[] = {self->ItemService.c_str(), nullptr};
    return g_variant_new_strv(self->ItemService.empty() ? none : one, -1);
  }

  GDBusConnection* Bus = nullptr;
  guint Name = 0;
};

TEST_F(GtkShellTest, TrayIconShowsItsFramesAndTipThroughTheSessionBus) {
  const auto addressFile = Dir / "bus";
  gui_test::Subprocess::Options options;
  options.Output = addressFile;
  options.Errors = Dir / "bus.log";
  options.Unset = {"XDG_RUNTIME_DIR"};
  // A private dbus-daemon writes its address to addressFile. XDG_RUNTIME_DIR is unset for that
  // child only.
  gui_test::Subprocess bus({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, options);
  ASSERT_TRUE(IterateUntil(
      [&] { return gui_test::ReadFile(addressFile).find('\n') != std::string::npos; }));
  std::string address = gui_test::ReadFile(addressFile);
  // The printed address ends with a newline, which is removed before use.
  address.pop_back();
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

  FakeWatcher watcher(address);
  // The watcher owns its name before the shell exists, so the indicator finds it when the icon is
  // added.
  ASSERT_TRUE(IterateUntil([&] { return watcher.Owned; }));
  {
    GtkShell shell;
    IconHandle frames[3];
    for (int i = 0; i < 3; ++i) {
      frames[i] = shell.LoadIcon(kSkin / ("icon" + std::to_string(i + 1) + ".ico"));
      ASSERT_NE(frames[i], 0u);
    }
    TrayData data{NIF_MESSAGE | NIF_ICON | NIF_TIP, 1126, frames[0], "正在自动更新"};
    ASSERT_TRUE(shell.NotifyIcon(TrayAction::Add, data));
    ASSERT_TRUE(IterateUntil([&] { return !watcher.ItemPath.empty(); }))
        << "the indicator did not register";
    auto shown = watcher.ItemProperties();
    // The item's icon name is varo-update-<handle>, and a PNG of that name must exist in the
    // advertised theme path.
    EXPECT_EQ(shown["IconName"], "varo-update-" + std::to_string(frames[0]));
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(shown["IconThemePath"]) /
                                        (shown["IconName"] + ".png")));
    EXPECT_EQ(shown["Title"], "正在自动更新");
    EXPECT_EQ(shown["Status"], "Active");

    // A burst of changes, as a fast download brings them: the bus sees a
    // few, and the last one wins.
    const int changesBefore = shell.GetTray().Changes();
    // 300 frame changes cycle through the three icons, with one tip change at n = 1. At most one
    // update goes out during the burst and at most two after 300 ms. The last frame shown is
    // frames[300 % 3], which is frames[0].
    for (int n = 1; n <= 300; ++n) {
      data.Flags = NIF_ICON;
      data.Icon = frames[n % 3];
      EXPECT_TRUE(shell.NotifyIcon(TrayAction::Modify, data));
      if (n == 1) {
        data.Flags = NIF_TIP;
        data.Tip = "Varo正在更新程序,请勿退出";
        EXPECT_TRUE(shell.NotifyIcon(TrayAction::Modify, data));
      }
    }
    EXPECT_LE(shell.GetTray().Changes() - changesBefore, 1);
    gui_test::IterateFor(300ms);
    EXPECT_LE(shell.GetTray().Changes() - changesBefore, 2);
    shown = watcher.ItemProperties();
    EXPECT_EQ(shown["IconName"], "varo-update-" + std::to_string(frames[300 % 3]));
    EXPECT_EQ(shown["Title"], "Varo正在更新程序,请勿退出");

    EXPECT_TRUE(shell.NotifyIcon(TrayAction::Delete, data));
    // After Delete, a Modify must fail instead of bringing the item back.
    EXPECT_FALSE(shell.NotifyIcon(TrayAction::Modify, data)) << "a late change re-created it";
    // The frames are destroyed while the shell still exists, before it goes out of scope.
    for (IconHandle frame : frames) {
      shell.DestroyIcon(frame);
    }
  }
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
}  // namespace varo::platform

#else

TEST(GtkShellTest, NeedsTheDesktopFrontEnd) {
  // Keeps a GtkShellTest entry in builds without the GUI tests, reported as skipped.
  GTEST_SKIP() << "built without the GTK front-end";
}

#endif
