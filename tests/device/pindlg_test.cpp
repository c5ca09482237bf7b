// The PIN dialog as a user meets it: a real window on a virtual X server
// (Xvfb), typed into and clicked with xdotool, photographed with xwd. Each
// dialog runs in a child process of its own, since GTK comes up once per
// process and holds on to its display.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "PinDialog.h"

namespace {

using namespace std::chrono_literals;

std::string ArtefactDir()
{
    std::string dir = std::string(LOCKFERN_BINARY_DIR) + "/test-artefacts";
    mkdir(dir.c_str(), 0755);
    return dir;
}

// Runs a shell command and returns what it prints; status receives its exit
// status.
std::string Shell(const std::string& command, int* status = nullptr)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) {
        if (status != nullptr)
            *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int st = pclose(p);
    if (status != nullptr)
        *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

std::string Trim(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

// A virtual X server on a free display, for the whole test program.
class VirtualDisplay {
public:
    bool Start()
    {
        int fds[2];
        if (pipe(fds) != 0)
            return false;
        m_pid = fork();
        if (m_pid == 0) {
            // The server goes with the test program, however that ends.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            close(fds[0]);
            int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, 1);
            dup2(devnull, 2);
            std::string fd = std::to_string(fds[1]);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "800x600x24",
                   "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        if (m_pid < 0) {
            close(fds[0]);
            return false;
        }
        // Xvfb writes its display number once it accepts clients.
        std::string number;
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n')
            number += c;
        close(fds[0]);
        if (number.empty())
            return false;
        m_display = ":" + number;
        return true;
    }

    void Stop()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }

    const std::string& Name() const { return m_display; }

    // A command of the X tools, run against this display with a time limit.
    std::string X(const std::string& command, int* status = nullptr) const
    {
        return Shell("DISPLAY=" + m_display + " timeout 10 " + command + " 2>/dev/null", status);
    }

private:
    pid_t m_pid = -1;
    std::string m_display;
};

VirtualDisplay g_display;

// One pindlg in a child process: shows the dialog on display (no display
// at all when empty) and hands back what getinput returns.
class DialogProcess {
public:
    explicit DialogProcess(const std::string& display)
    {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        fflush(stdout);
        m_pid = fork();
        if (m_pid == 0) {
            close(fds[0]);
            if (display.empty())
                unsetenv("DISPLAY");
            else
                setenv("DISPLAY", display.c_str(), 1);
            // GTK titles the windows in the locale's character set: a
            // UTF-8 one whatever the caller's (a login without LANG, or
            // sudo, gives the C locale), so that "消息" reaches the X tools.
            setenv("LC_ALL", "C.UTF-8", 1);
            pindlg dialog;
            dialog.showinputdialog();
            std::string pin = "returned:" + dialog.getinput();
            ssize_t written = write(fds[1], pin.data(), pin.size());
            (void)written;
            fflush(stdout);
            _exit(0);
        }
        close(fds[1]);
        m_fd = fds[0];
    }

    ~DialogProcess()
    {
        if (m_pid > 0 && !m_done) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_fd >= 0)
            close(m_fd);
    }

    bool Running()
    {
        if (m_pid <= 0 || m_done)
            return false;
        int status;
        if (waitpid(m_pid, &status, WNOHANG) == 0)
            return true;
        m_done = true;
        m_status = status;
        return false;
    }

    // Waits for the dialog to end and returns what the child wrote; exited
    // receives whether the child ended by itself with status 0.
    std::string Result(bool& exited, std::chrono::milliseconds limit = 10s)
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (Running() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        if (Running()) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, &m_status, 0);
            m_done = true;
        }
        exited = WIFEXITED(m_status) && WEXITSTATUS(m_status) == 0;
        std::string out;
        char buf[2048];
        ssize_t n;
        while ((n = read(m_fd, buf, sizeof buf)) > 0)
            out.append(buf, static_cast<size_t>(n));
        return out;
    }

private:
    pid_t m_pid = -1;
    int m_fd = -1;
    bool m_done = false;
    int m_status = 0;
};

struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
};

class PinDialog : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_started = g_display.Start(); }
    static void TearDownTestSuite() { g_display.Stop(); }

    void SetUp() override
    {
        ASSERT_TRUE(s_started) << "Xvfb did not start (scripts/setup.sh installs it)";
    }

    // The visible window of the given name, or of the dialog's class.
    std::string FindWindow(const std::string& how)
    {
        std::string out = Trim(g_display.X("xdotool search --sync --onlyvisible " + how));
        // Several windows may match; the last one is the newest.
        size_t nl = out.rfind('\n');
        return nl == std::string::npos ? out : out.substr(nl + 1);
    }

    std::string FindDialog() { return FindWindow("--classname Inkrelay"); }

    Geometry GeometryOf(const std::string& window)
    {
        Geometry g;
        std::istringstream in(g_display.X("xdotool getwindowgeometry --shell " + window));
        std::string line;
        while (std::getline(in, line)) {
            size_t eq = line.find('=');
            if (eq == std::string::npos)
                continue;
            int v = atoi(line.c_str() + eq + 1);
            std::string key = line.substr(0, eq);
            if (key == "X") g.x = v;
            if (key == "Y") g.y = v;
            if (key == "WIDTH") g.width = v;
            if (key == "HEIGHT") g.height = v;
        }
        return g;
    }

    void Focus(const std::string& window)
    {
        g_display.X("xdotool windowfocus --sync " + window);
    }

    void Type(const std::string& window, const std::string& text)
    {
        Focus(window);
        g_display.X("xdotool type --delay 15 '" + text + "'");
    }

    void Key(const std::string& window, const std::string& key)
    {
        Focus(window);
        g_display.X("xdotool key " + key);
    }

    // Clicks the centre of the OK (left) or Cancel (right) button: the last
    // of three equal rows, split in two equal halves.
    void ClickButton(const std::string& window, bool ok)
    {
        Geometry g = GeometryOf(window);
        Click(window, ok ? g.width / 4 : g.width * 3 / 4, g.height * 5 / 6);
    }

    // Clicks into the entry, the middle row.
    void ClickEntry(const std::string& window)
    {
        Geometry g = GeometryOf(window);
        Click(window, g.width / 2, g.height / 2);
    }

    void Click(const std::string& window, int x, int y)
    {
        // No --sync: the pointer may already be there, and then it never moves.
        g_display.X("xdotool mousemove --window " + window + " " + std::to_string(x) + " " +
                    std::to_string(y));
        std::this_thread::sleep_for(50ms);
        g_display.X("xdotool click 1");
    }

    // Photographs the window into the build folder as name.png and returns
    // the number of distinct colours in it, once drawing has settled (0
    // when no photograph could be taken).
    size_t Screenshot(const std::string& window, const std::string& name)
    {
        std::string ppm = ArtefactDir() + "/" + name + ".ppm";
        std::string png = ArtefactDir() + "/" + name + ".png";
        size_t colours = 0;
        for (int i = 0; i < 50; ++i) {
            std::this_thread::sleep_for(100ms);
            int status = -1;
            g_display.X("sh -c 'xwd -silent -id " + window + " | xwdtopnm > " + ppm + "'",
                        &status);
            if (status != 0)
                continue;
            colours = CountColours(ppm);
            if (colours > 4)
                break;
        }
        Shell("pnmtopng " + ppm + " > " + png + " 2>/dev/null");
        unlink(ppm.c_str());
        return colours;
    }

    // Distinct colours of a binary PPM (P6, maxval 255).
    static size_t CountColours(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::string magic;
        int w = 0, h = 0, maxval = 0;
        in >> magic >> w >> h >> maxval;
        in.get();
        if (magic != "P6" || w <= 0 || h <= 0 || maxval != 255)
            return 0;
        std::string pixels(static_cast<size_t>(w) * h * 3, '\0');
        in.read(&pixels[0], static_cast<std::streamsize>(pixels.size()));
        if (!in)
            return 0;
        std::set<uint32_t> seen;
        for (size_t i = 0; i + 2 < pixels.size(); i += 3)
            seen.insert((static_cast<uint8_t>(pixels[i]) << 16) |
                        (static_cast<uint8_t>(pixels[i + 1]) << 8) |
                        static_cast<uint8_t>(pixels[i + 2]));
        return seen.size();
    }

    static bool s_started;
};

bool PinDialog::s_started = false;

TEST_F(PinDialog, TypedPinConfirmedWithOkComesBackUnchanged)
{
    DialogProcess dialog(g_display.Name());
    std::string window = FindDialog();
    ASSERT_FALSE(window.empty()) << "no dialog window appeared";

    // Label, entry and two buttons drawn on a window at least as large as
    // its size request.
    EXPECT_GT(Screenshot(window, "pin-dialog"), 4u);
    Geometry g = GeometryOf(window);
    EXPECT_GE(g.width, 200);
    EXPECT_GE(g.height, 70);

    // A percent sign reaches the caller as typed.
    Type(window, "12%34ab");
    ClickButton(window, true);

    bool exited = false;
    EXPECT_EQ(dialog.Result(exited), "returned:12%34ab");
    EXPECT_TRUE(exited);
}

TEST_F(PinDialog, EmptyPinShowsMessageAndKeepsDialogOpenThenEnterAccepts)
{
    DialogProcess dialog(g_display.Name());
    std::string window = FindDialog();
    ASSERT_FALSE(window.empty());

    // Enter on the empty entry: a message box titled "消息" comes up and the
    // dialog stays.
    Key(window, "Return");
    std::string box = FindWindow("--name '^消息$'");
    ASSERT_FALSE(box.empty()) << "no message box";
    EXPECT_NE(box, window);
    EXPECT_GT(Screenshot(box, "pin-dialog-empty-message"), 2u);
    EXPECT_TRUE(dialog.Running());
    Key(box, "Return");
    for (int i = 0; i < 100 && !Trim(g_display.X("xdotool search --onlyvisible --name '^消息$'")).empty();
         ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(dialog.Running());

    // OK on the empty entry: the same.
    ClickButton(window, true);
    box = FindWindow("--name '^消息$'");
    ASSERT_FALSE(box.empty()) << "no message box after OK";
    Key(box, "Return");
    for (int i = 0; i < 100 && !Trim(g_display.X("xdotool search --onlyvisible --name '^消息$'")).empty();
         ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(dialog.Running());

    // The entry holds at most 20 characters; Enter accepts them.
    ClickEntry(window);
    Type(window, "1234567890abcdefghijKLMNO");
    Key(window, "Return");

    bool exited = false;
    EXPECT_EQ(dialog.Result(exited), "returned:1234567890abcdefghij");
    EXPECT_TRUE(exited);
}

TEST_F(PinDialog, CancelReturnsEmptyPin)
{
    DialogProcess dialog(g_display.Name());
    std::string window = FindDialog();
    ASSERT_FALSE(window.empty());

    Type(window, "87654321");
    EXPECT_GT(Screenshot(window, "pin-dialog-cancel"), 4u);
    ClickButton(window, false);

    bool exited = false;
    EXPECT_EQ(dialog.Result(exited), "returned:");
    EXPECT_TRUE(exited);
}

// Without a display the dialog cannot come up: the caller gets an empty PIN
// and goes on, and a message box shows nothing.
TEST(PinDialogWithoutDisplay, ReturnsEmptyPinAndTheProcessGoesOn)
{
    DialogProcess dialog("");
    bool exited = false;
    EXPECT_EQ(dialog.Result(exited), "returned:");
    EXPECT_TRUE(exited);

    pid_t pid = fork();
    if (pid == 0) {
        unsetenv("DISPLAY");
        pindlg::MessageBox("text", "title", 1);
        pindlg::MessageBox(nullptr, nullptr, 0);
        _exit(0);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
