#include "ProcessUtils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>

namespace {

const char kRunDir[] = "/var/run/";

int LockWholeFile(int fd)
{
    struct flock lock;
    memset(&lock, 0, sizeof lock);
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    return fcntl(fd, F_SETLK, &lock);
}

bool WriteAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

std::string currentExeName()
{
    char path[4096];
    memset(path, 0, sizeof path);
    ssize_t n = readlink("/proc/self/exe", path, sizeof path);
    if (n < 0 || n > static_cast<ssize_t>(sizeof path) - 1)
        return std::string();
    const char* slash = strrchr(path, '/');
    return slash == nullptr ? std::string() : std::string(slash + 1);
}

int runSingleInstance()
{
    return runSingleInstanceIn(kRunDir);
}

int runSingleInstanceIn(const std::string& directory, int (*lock)(int fd))
{
    std::string name = currentExeName();
    if (name.empty())
        exit(1);
    std::string path = directory + name + ".pid";

    // Only this user reads or writes the lock file, and a link planted in
    // its place is not followed (the truncation below would hit its target).
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        printf("Open file failed, error : %s", strerror(errno));
        exit(1);
    }

    if ((lock != nullptr ? lock : LockWholeFile)(fd) != 0) {
        int err = errno;
        if (err == EACCES || err == EAGAIN) {
            printf("%s already locked, error: %s\n", path.c_str(), strerror(err));
            close(fd);
            return 0;
        }
        // Not held by another process, yet not held by this one either.
        printf("Lock file failed, file: %s, error: %s\n", path.c_str(), strerror(err));
        close(fd);
        exit(1);
    }

    std::string pid = std::to_string(static_cast<long>(getpid()));
    if (ftruncate(fd, 0) != 0 || !WriteAll(fd, pid)) {
        printf("Write file failed, file: %s, error: %s\n", path.c_str(), strerror(errno));
        close(fd);
        exit(1);
    }
    // The descriptor stays open, and the lock held, until the process ends.
    return 1;
}

namespace UTILS {

uint64_t GetTickCount()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

std::string int2string(int value)
{
    std::ostringstream out;
    out << value;
    return out.str();
}

}  // namespace UTILS
