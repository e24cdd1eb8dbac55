// tarvex-probe without --cpu-only on a real X server: the window exists
// while the guest runs, and the program ends with the guest's status.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

// After the test framework, whose names its macros would hit.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/virtual_display.h"

namespace {

class DisplayEnvironment : public testing::Environment {
    void SetUp() override { ASSERT_TRUE(TestSupport::EnsureDisplay()); }
};
[[maybe_unused]] testing::Environment* const kDisplayEnvironment =
    testing::AddGlobalTestEnvironment(new DisplayEnvironment);

const char* Probe() {
    const char* probe = std::getenv("TARVEX_PROBE");
    return probe != nullptr ? probe : TARVEX_PROBE_DEFAULT;
}

// tarvex-probe with its standard input on a pipe and its output in files.
TestSupport::StartedProgram StartProbe(const TestSupport::TempDir& dir,
                                       std::vector<std::string> args) {
    args.insert(args.begin(), Probe());
    return TestSupport::StartedProgram(std::move(args), dir.path().string());
}

// Windows of other clients (tests sharing the display) may vanish during
// the walk; such a window simply is not counted.
int IgnoreXError(Display*, XErrorEvent*) {
    return 0;
}

// One connection for the whole binary: opening one per poll can run into the
// server's client limit while other tests share the display.
Display* SharedDisplay() {
    static Display* display = [] {
        Display* opened = nullptr;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{60};
        while ((opened = XOpenDisplay(nullptr)) == nullptr &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        return opened;
    }();
    return display;
}

// The process id a window's client announced (_NET_WM_PID), or -1.
long WindowPid(Display* display, Window window) {
    const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", True);
    if (pid_atom == None) {
        return -1;
    }
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    long pid = -1;
    if (XGetWindowProperty(display, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format,
                           &items, &after, &data) == Success &&
        data != nullptr) {
        if (type == XA_CARDINAL && format == 32 && items == 1) {
            pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
        }
        XFree(data);
    }
    return pid;
}

// Windows of the X server with this name that belong to process pid (other
// tests may run the program on the same display at the same time).
int WindowsNamed(const char* name, pid_t pid) {
    Display* display = SharedDisplay();
    if (display == nullptr) {
        return -1;
    }
    const auto previous = XSetErrorHandler(IgnoreXError);
    int count = 0;
    std::function<void(Window)> walk = [&](Window window) {
        char* window_name = nullptr;
        if (XFetchName(display, window, &window_name) != 0 && window_name != nullptr) {
            count += std::strcmp(window_name, name) == 0 && WindowPid(display, window) == pid;
            XFree(window_name);
        }
        Window root, parent;
        Window* children = nullptr;
        unsigned int n = 0;
        if (XQueryTree(display, window, &root, &parent, &children, &n) != 0) {
            for (unsigned int i = 0; i < n; ++i) {
                walk(children[i]);
            }
            XFree(children);
        }
    };
    walk(DefaultRootWindow(display));
    XSync(display, False); // errors of the walk arrive while they are ignored
    XSetErrorHandler(previous);
    return count;
}

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(WindowE2e, WindowExistsWhileTheGuestRunsAndTheGuestStatusIsKept) {
    TestSupport::TempDir dir;
    TestSupport::StartedProgram run =
        StartProbe(dir, {TARVEX_WAIT_GUEST, "--timeout", "0", "--user", dir.File("user")});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{120};
    while (WindowsNamed("Tarvex", run.Pid()) < 1 && std::chrono::steady_clock::now() < deadline &&
           run.Running()) {
        std::this_thread::yield();
    }
    EXPECT_EQ(WindowsNamed("Tarvex", run.Pid()), 1)
        << TestSupport::ReadTextFile(dir / "stdout") << TestSupport::ReadTextFile(dir / "stderr");
    ASSERT_TRUE(run.Send(7));
    const TestSupport::ProgramRun ended = run.Wait();
    EXPECT_EQ(ended.status, 7) << ended.out << ended.err;
    // The server drops the window once it has seen the connection close.
    const auto gone_by = std::chrono::steady_clock::now() + std::chrono::seconds{60};
    while (WindowsNamed("Tarvex", run.Pid()) != 0 && std::chrono::steady_clock::now() < gone_by) {
        std::this_thread::yield();
    }
    EXPECT_EQ(WindowsNamed("Tarvex", run.Pid()), 0);
    const std::string& out = ended.out;
    EXPECT_TRUE(Has(out, "Window: Windowed\n")) << out;
    EXPECT_TRUE(Has(out, "GPU: window and Vulkan presenter ready; SDK 0x00000000, ")) << out;
    EXPECT_TRUE(Has(out, "Runtime: guest requested exit(7)")) << out;
}

// A display number no server holds here: no lock file, no socket file and no
// socket of that name in the abstract namespace.
std::string FreeDisplay() {
    const std::string sockets = TestSupport::ReadTextFile("/proc/net/unix");
    for (int n = 4000; n < 5000; ++n) {
        const std::string number = std::to_string(n);
        const std::string socket = "/tmp/.X11-unix/X" + number;
        if (access(("/tmp/.X" + number + "-lock").c_str(), F_OK) != 0 &&
            access(socket.c_str(), F_OK) != 0 && !Has(sockets, socket + "\n")) {
            return ":" + number;
        }
    }
    return {};
}

// Without a display, and with one no server answers at, the program says once
// what is wrong and what to do, and ends with status 1 before the guest runs.
TEST(WindowE2e, WithoutADisplayOneLineAndStatus1) {
    const std::string free_display = FreeDisplay();
    ASSERT_FALSE(free_display.empty());
    const std::string what_to_do = "; run under an X server or xvfb-run, or pass --cpu-only\n";
    struct Row {
        const char* display; // null: unset
        std::string line;
    };
    const std::string no_display =
        "Window: no display (DISPLAY and WAYLAND_DISPLAY are unset)" + what_to_do;
    const Row rows[] = {
        {nullptr, no_display},
        {"", no_display}, // set but empty names no display
        {free_display.c_str(), "Window: cannot open the display " + free_display +
                                   " (SDL could not connect to it)" + what_to_do},
    };
    const std::string shared = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const std::string shared_wayland = wayland != nullptr ? wayland : "";
    unsetenv("WAYLAND_DISPLAY");
    for (const Row& row : rows) {
        TestSupport::TempDir dir;
        if (row.display != nullptr) {
            setenv("DISPLAY", row.display, 1);
        } else {
            unsetenv("DISPLAY");
        }
        TestSupport::StartedProgram run =
            StartProbe(dir, {TARVEX_WAIT_GUEST, "--timeout", "0", "--user", dir.File("user")});
        setenv("DISPLAY", shared.c_str(), 1);
        run.CloseInput(); // a guest that runs after all ends at once
        const TestSupport::ProgramRun ended = run.Wait();
        EXPECT_EQ(ended.status, 1) << ended.out << ended.err;
        EXPECT_TRUE(Has(ended.err, row.line)) << ended.err;
        int window_lines = 0;
        for (std::size_t at = 0; (at = ended.err.find("Window: ", at)) != std::string::npos; ++at) {
            ++window_lines;
        }
        EXPECT_EQ(window_lines, 1) << ended.err;
        EXPECT_FALSE(Has(ended.err, "STOP:")) << ended.err;
        EXPECT_FALSE(Has(ended.out, "Runtime: guest requested exit")) << ended.out;
        // Checked before anything is made.
        EXPECT_FALSE(std::filesystem::exists(dir.File("user"))) << row.line;
        EXPECT_FALSE(Has(ended.out, "guest memory pool created")) << ended.out;
    }
    if (!shared_wayland.empty()) {
        setenv("WAYLAND_DISPLAY", shared_wayland.c_str(), 1);
    }
}

// Ctrl-C and kill with the window open, from start-up on and while the game
// runs: the orderly end with its report, one line naming the signal, and
// 128 + its number (a closed window ends with 0).
TEST(WindowE2e, AStopSignalEndsTheRunInOrderWithItsStatus) {
    const struct {
        int signal;
        const char* after; // the line the run has printed when the signal comes
        int status;
        const char* line;
    } rows[] = {
        {SIGINT, "Entering original x86-64 code", 130, "Runtime: stopped by SIGINT\n"},
        {SIGTERM, "Entering original x86-64 code", 143, "Runtime: stopped by SIGTERM\n"},
        {SIGTERM, "Window: Windowed\n", 143, "Runtime: stopped by SIGTERM\n"},
    };
    for (const auto& row : rows) {
        TestSupport::TempDir dir;
        TestSupport::StartedProgram run =
            StartProbe(dir, {TARVEX_WAIT_GUEST, "--timeout", "0", "--user", dir.File("user")});
        ASSERT_TRUE(run.AwaitOutput(row.after, std::chrono::seconds{120}))
            << TestSupport::ReadTextFile(dir / "stdout")
            << TestSupport::ReadTextFile(dir / "stderr");
        kill(run.Pid(), row.signal);
        ASSERT_TRUE(run.EndsWithin(std::chrono::seconds{120})) << row.line;
        const TestSupport::ProgramRun ended = run.Wait();
        EXPECT_EQ(ended.status, row.status) << row.line << ended.out << ended.err;
        const std::size_t said = ended.out.find(row.line);
        EXPECT_NE(said, std::string::npos) << ended.out;
        EXPECT_EQ(ended.out.find(row.line, said + 1), std::string::npos) << ended.out;
        EXPECT_NE(ended.out.find("Runtime: memory operations=", said), std::string::npos)
            << ended.out;
        EXPECT_FALSE(Has(ended.out, "guest requested exit")) << ended.out;
    }
}

// The X server goes away while the game runs: the program says so, in its
// own words, and ends with status 1.
TEST(WindowE2e, ADisplayThatGoesAwayIsSaidAndEndsWithStatus1) {
    TestSupport::PrivateDisplay display;
    ASSERT_FALSE(display.Name().empty());
    TestSupport::TempDir dir;
    const std::string shared = std::getenv("DISPLAY");
    setenv("DISPLAY", display.Name().c_str(), 1);
    TestSupport::StartedProgram run =
        StartProbe(dir, {TARVEX_WAIT_GUEST, "--timeout", "0", "--user", dir.File("user")});
    setenv("DISPLAY", shared.c_str(), 1);
    ASSERT_TRUE(run.AwaitOutput("Entering original x86-64 code", std::chrono::seconds{120}))
        << TestSupport::ReadTextFile(dir / "stdout") << TestSupport::ReadTextFile(dir / "stderr");
    display.Stop();
    ASSERT_TRUE(run.EndsWithin(std::chrono::seconds{120}));
    const TestSupport::ProgramRun ended = run.Wait();
    EXPECT_EQ(ended.status, 1) << ended.out << ended.err;
    const std::string line = "Window: lost the display " + display.Name() +
                             " (its server went away or dropped the window)\n";
    EXPECT_TRUE(Has(ended.err, line)) << ended.err;
    EXPECT_FALSE(Has(ended.err, "STOP:")) << ended.err;
    EXPECT_FALSE(Has(ended.err, "Assertion Failed")) << ended.err;
    EXPECT_FALSE(Has(ended.err, "XIO:")) << ended.err;
}

// The display check's connection is the one the window takes over: an X
// server that resets (xvfb-run's) when its last client leaves would drop a
// second connection made meanwhile. Here the server ends instead, so any
// moment without a client loses the display for good.
TEST(WindowE2e, TheDisplayIsHeldFromItsCheckToTheWindow) {
    TestSupport::PrivateDisplay display{TestSupport::PrivateDisplay::Lifetime::EndsWithLastClient};
    ASSERT_FALSE(display.Name().empty());
    TestSupport::TempDir dir;
    const std::string shared = std::getenv("DISPLAY");
    setenv("DISPLAY", display.Name().c_str(), 1);
    TestSupport::StartedProgram run =
        StartProbe(dir, {TARVEX_WAIT_GUEST, "--timeout", "0", "--user", dir.File("user")});
    setenv("DISPLAY", shared.c_str(), 1);
    const bool entered =
        run.AwaitOutput("Entering original x86-64 code", std::chrono::seconds{120});
    run.CloseInput();
    const TestSupport::ProgramRun ended = run.Wait();
    EXPECT_TRUE(entered) << ended.out << ended.err;
    EXPECT_TRUE(Has(ended.out, "Window: Windowed\n")) << ended.out << ended.err;
    EXPECT_FALSE(Has(ended.err, "Window: cannot open the display")) << ended.err;
    EXPECT_EQ(ended.status, 99) << ended.out << ended.err;
}

#ifdef TARVEX_DEMO
TEST(WindowE2e, DemoGuestPassesItsChecksWithTheWindowOpen) {
    TestSupport::TempDir dir;
    TestSupport::StartedProgram run =
        StartProbe(dir, {TARVEX_DEMO, "--timeout", "0", "--app0", TARVEX_DEMO_APP0, "--user",
                         dir.File("user")});
    run.CloseInput();
    const TestSupport::ProgramRun ended = run.Wait();
    EXPECT_EQ(ended.status, 0) << ended.out << ended.err;
    const std::string& out = ended.out;
    EXPECT_TRUE(Has(out, "Window: Windowed\n")) << out;
    EXPECT_TRUE(Has(out, "demo: all checks passed; exit(0)\n")) << out;
    EXPECT_FALSE(Has(out, "demo: FAIL")) << out;
}

// The demo reads its rendered triangle back from guest memory after the
// end-of-pipe event: linear targets downloaded at the fence, landed at once
// or (deferred) when the guest's read faults on the protected page.
TEST(WindowE2e, DemoGuestReadsItsRenderedPixelsSynchronouslyAndDeferred) {
    for (const char* deferred : {"0", "1"}) {
        ::setenv("TARVEX_READBACK_LINEAR", "1", 1);
        ::setenv("TARVEX_DEFERRED_READBACK", deferred, 1);
        // Its one draw must not be skipped while its pipeline builds.
        ::setenv("TARVEX_ASYNC_SHADERS", "0", 1);
        TestSupport::TempDir dir;
        TestSupport::StartedProgram run = StartProbe(
            dir, {TARVEX_DEMO, "--timeout", "0", "--app0", TARVEX_DEMO_APP0, "--user",
                  dir.File("user"), "--guest-arg", "videoout", "--guest-arg", "readback"});
        ::unsetenv("TARVEX_READBACK_LINEAR");
        ::unsetenv("TARVEX_DEFERRED_READBACK");
        ::unsetenv("TARVEX_ASYNC_SHADERS");
        run.CloseInput();
        const TestSupport::ProgramRun ended = run.Wait();
        EXPECT_EQ(ended.status, 0) << ended.out << ended.err;
        const std::string& out = ended.out;
        EXPECT_TRUE(Has(out, std::string{"GPU: deferred image readback "} +
                                 (deferred[0] == '1' ? "enabled" : "disabled")))
            << out;
        EXPECT_TRUE(Has(out, "demo: ok   gnm: the rendered triangle's pixels are in guest "
                             "memory after end-of-pipe\n"))
            << out;
        EXPECT_TRUE(Has(out, "demo: all checks passed; exit(0)\n")) << out;
        EXPECT_FALSE(Has(out, "demo: FAIL")) << out;
    }
}
#endif

} // namespace
