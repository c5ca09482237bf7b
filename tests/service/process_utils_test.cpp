// The program's own name, the single-instance lock between processes (in a
// temporary folder, not /var/run) and the two utilities.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "ProcessUtils.h"

namespace {

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Takes the lock while no file may grow past limit bytes.
void TakeWithFileSizeLimit(const std::string& dir, rlim_t limit)
{
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl;
    rl.rlim_cur = limit;
    rl.rlim_max = limit;
    setrlimit(RLIMIT_FSIZE, &rl);
    runSingleInstanceIn(dir);
}

TEST(CurrentExeName, IsTheFileNameAloneOfTheRunningProgram)
{
    EXPECT_EQ(currentExeName(), "test_service");
}

class SingleInstance : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/lockfern-run-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = std::string(tmpl) + "/";
        m_path = m_dir + "test_service.pid";
    }
    void TearDown() override { system(("rm -rf '" + m_dir + "'").c_str()); }

    // A child that takes the lock, reports its result on a pipe and holds
    // the lock until told to end.
    struct Holder {
        pid_t pid = -1;
        int report = -1;
        int release = -1;
    };

    Holder StartHolder()
    {
        int up[2], down[2];
        Holder h;
        if (pipe(up) != 0 || pipe(down) != 0)
            return h;
        fflush(stdout);
        h.pid = fork();
        if (h.pid == 0) {
            close(up[0]);
            close(down[1]);
            char r = static_cast<char>('0' + runSingleInstanceIn(m_dir));
            if (write(up[1], &r, 1) != 1)
                _exit(2);
            char c;
            if (read(down[0], &c, 1) < 0)
                _exit(2);
            _exit(0);
        }
        close(up[1]);
        close(down[0]);
        h.report = up[0];
        h.release = down[1];
        return h;
    }

    static char Report(const Holder& h)
    {
        char r = '?';
        if (read(h.report, &r, 1) != 1)
            r = '!';
        return r;
    }

    static int End(Holder& h)
    {
        close(h.release);
        int status = -1;
        waitpid(h.pid, &status, 0);
        close(h.report);
        return status;
    }

    // Takes the lock in a child process that ends at once; its result.
    int TakeInChild()
    {
        Holder h = StartHolder();
        int r = Report(h) - '0';
        End(h);
        return r;
    }

    std::string m_dir, m_path;
};

TEST_F(SingleInstance, SecondHolderIsRefusedUntilTheFirstEnds)
{
    // A stale, longer process id is replaced entirely.
    {
        std::ofstream stale(m_path);
        stale << "99999999999999";
    }
    chmod(m_path.c_str(), 0600);

    Holder first = StartHolder();
    ASSERT_EQ(Report(first), '1');
    EXPECT_EQ(ReadFile(m_path), std::to_string(first.pid));

    // Another process asks while the first holds it.
    testing::internal::CaptureStdout();
    const int second = runSingleInstanceIn(m_dir);
    const std::string traces = testing::internal::GetCapturedStdout();
    EXPECT_EQ(second, 0);
    EXPECT_EQ(traces,
              m_path + " already locked, error: " + strerror(EAGAIN) + "\n");
    EXPECT_EQ(ReadFile(m_path), std::to_string(first.pid));

    // The lock goes with the process that held it.
    int status = End(first);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    Holder next = StartHolder();
    EXPECT_EQ(Report(next), '1');
    EXPECT_EQ(ReadFile(m_path), std::to_string(next.pid));
    End(next);
}

TEST_F(SingleInstance, MadeForItsOwnerOnly)
{
    EXPECT_EQ(TakeInChild(), 1);
    struct stat st;
    ASSERT_EQ(stat(m_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Every failure other than a lock held elsewhere ends the process with
// status 1 and writes nothing where it should not.
TEST_F(SingleInstance, FailuresEndTheProcess)
{
    // The folder does not exist.
    EXPECT_EXIT(runSingleInstanceIn(m_dir + "missing/"), ::testing::ExitedWithCode(1), "");

    // A link planted in the lock file's place is not followed: its target is
    // neither truncated nor written.
    std::string target = m_dir + "victim";
    {
        std::ofstream victim(target);
        victim << "keep me";
    }
    ASSERT_EQ(symlink(target.c_str(), m_path.c_str()), 0);
    EXPECT_EXIT(runSingleInstanceIn(m_dir), ::testing::ExitedWithCode(1), "");
    EXPECT_EQ(ReadFile(target), "keep me");
    ASSERT_EQ(unlink(m_path.c_str()), 0);

    // A lock that fails for another reason than another holder is no lock
    // at all.
    {
        std::ofstream old(m_path);
        old << "4242";
    }
    EXPECT_EXIT(runSingleInstanceIn(m_dir,
                                    [](int) {
                                        errno = ENOLCK;
                                        return -1;
                                    }),
                ::testing::ExitedWithCode(1), "");
    EXPECT_EQ(ReadFile(m_path), "4242");

    // The process id cannot be written whole.
    EXPECT_EXIT(TakeWithFileSizeLimit(m_dir, 1), ::testing::ExitedWithCode(1), "");
}

TEST(Utils, TickCountFollowsTheMonotonicClock)
{
    using namespace std::chrono;
    auto ms = [] {
        return static_cast<uint64_t>(
            duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
    };
    uint64_t before = ms();
    uint64_t t1 = UTILS::GetTickCount();
    uint64_t after = ms();
    EXPECT_GE(t1 + 1, before);
    EXPECT_LE(t1, after + 1);
    std::this_thread::sleep_for(milliseconds(30));
    uint64_t t2 = UTILS::GetTickCount();
    EXPECT_GE(t2 - t1, 29u);
    EXPECT_LT(t2 - t1, 5000u);
}

TEST(Utils, Int2String)
{
    const struct {
        int value;
        const char* text;
    } cases[] = {{0, "0"}, {7, "7"}, {-15, "-15"}, {INT_MAX, "2147483647"},
                 {INT_MIN, "-2147483648"}};
    for (const auto& c : cases)
        EXPECT_EQ(UTILS::int2string(c.value), c.text);
}

}  // namespace
