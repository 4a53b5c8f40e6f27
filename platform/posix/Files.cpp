#include "Files.h"
#include "AppendRules.h"
#include "Temporaries.h"
#include "Utf8Path.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Makes the rename itself durable; a failure here does not undo a save that already happened.
void SyncFolder(const std::string &file) {
    std::string folder = std::filesystem::path(file).parent_path().string();
    if (folder.empty())
        folder = ".";
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

} // namespace

std::string_view LineEnd() {
    return "\n";
}

ReadOutcome ReadWholeFile(const std::string &utf8Path, std::size_t maxSize, std::string &text) {
    text.clear();
    if (append::NamesOtherThanAFile(utf8Path))
        return ReadOutcome::NotRegular;
    // Without blocking: a name that became a pipe since the look above is refused, not waited on.
    const int fd = ::open(utf8Path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? ReadOutcome::Missing : ReadOutcome::Failed;
    struct stat st {};
    ReadOutcome outcome = ReadOutcome::Done;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        outcome = ReadOutcome::NotRegular;
    char buffer[16384];
    while (outcome == ReadOutcome::Done) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            outcome = n == 0 ? ReadOutcome::Done : ReadOutcome::Failed;
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > maxSize)
            outcome = ReadOutcome::TooBig;
    }
    ::close(fd);
    if (outcome != ReadOutcome::Done)
        text.clear();
    return outcome;
}

bool ReplaceFileText(const std::string &named, std::string_view text) {
    const std::string path = LinkTarget(named);
    if (path.empty())
        return false;
    // Keep a read-only file as it is, as the classic writer of settings would: read-only by the file's
    // own permission bits, which root could write past.
    struct stat st {};
    const bool exists = ::stat(path.c_str(), &st) == 0;
    if (exists && (!S_ISREG(st.st_mode) || (st.st_mode & 0222) == 0 || ::access(path.c_str(), W_OK) != 0))
        return false;

    replace::RemoveStale(path);
    const std::string tmp = replace::TemporaryName(path, static_cast<unsigned long>(::getpid()));
    std::FILE *f = std::fopen(tmp.c_str(), "wb");
    if (!f)
        return false;
    // The new file takes the place of the old one: give it the old one's permissions.
    if (exists)
        ::fchmod(::fileno(f), st.st_mode & 07777);

    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size() && std::fflush(f) == 0;
    ok = ok && ::fsync(::fileno(f)) == 0;
    ok = std::fclose(f) == 0 && ok;
    std::error_code ec;
    if (ok) {
        std::filesystem::rename(tmp, path, ec);
        ok = !ec;
    }
    if (!ok) {
        std::filesystem::remove(tmp, ec);
        return false;
    }
    SyncFolder(path);
    return true;
}

namespace replace {

bool ProcessRunning(unsigned long pid) {
    if (pid == 0 || pid > static_cast<unsigned long>(INT_MAX))
        return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

} // namespace replace

FileLock::FileLock(const std::string &utf8Path, std::chrono::milliseconds wait) : path_(utf8Path) {
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + wait;
    for (;;) {
        int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0)
            fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return;
        while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK && errno != EINTR) {
                ::close(fd);
                return;
            }
            if (Clock::now() >= end) {
                ::close(fd);
                timedOut_ = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // The holder before removed the file it locked as it let go: only the file now at the path counts.
        struct stat held, there;
        if (::fstat(fd, &held) == 0 && ::stat(path_.c_str(), &there) == 0 && held.st_dev == there.st_dev &&
            held.st_ino == there.st_ino) {
            held_ = fd;
            return;
        }
        ::close(fd);
    }
}

FileLock::~FileLock() {
    // Removed while still held, so that whoever opened it meanwhile sees it is gone and looks again.
    if (held_ >= 0) {
        ::unlink(path_.c_str());
        ::close(static_cast<int>(held_));
    }
}

bool AppendLine(const std::string &utf8Path, const std::string &line, std::string &error) {
    using namespace append;
    std::string whole = line + "\n";
    if (NamesOtherThanAFile(utf8Path)) {
        error = NotRegular;
        return false;
    }
    // Without blocking: a name that became a pipe since the look above is refused, not waited on.
    constexpr int flags = O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    int fd = ::open(utf8Path.c_str(), O_RDWR | flags, 0644);
    if (fd < 0 && errno == EACCES)
        fd = ::open(utf8Path.c_str(), O_WRONLY | flags, 0644); // may be written, not read
    if (fd < 0) {
        error = errno == ENXIO ? NotRegular : std::strerror(errno);
        return false;
    }
    const auto fail = [&](const std::string &reason) {
        ::close(fd);
        error = reason;
        return false;
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return fail(NotRegular);
    // Other writers of the record take the same lock; theirs is held for one write. A file system
    // without locks is written to all the same.
    bool locked = false, busy = false;
    for (int tries = 0; !locked && tries < LockTries; ++tries) {
        locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        busy = !locked && (errno == EWOULDBLOCK || errno == EINTR);
        if (!busy)
            break;
        ::usleep(1000);
    }
    if (busy)
        return fail(LockedText);
    const off_t end = ::lseek(fd, 0, SEEK_END);
    char last = '\n';
    if (end > 0 && ::pread(fd, &last, 1, end - 1) == 1 && last != '\n')
        whole.insert(0, "\n");
    std::size_t done = 0;
    int err = 0;
    while (done < whole.size()) {
        const ssize_t put = ::write(fd, whole.data() + done, whole.size() - done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0) {
            err = put < 0 ? errno : EIO;
            break;
        }
        done += static_cast<std::size_t>(put);
    }
    std::string reason;
    if (done < whole.size()) {
        reason = std::strerror(err);
        if (done > 0) {
            // Whatever part of the line got there goes again, so that the next line starts clean. An
            // append leaves the offset at its end, which places the part whoever else wrote before it.
            const off_t after = ::lseek(fd, 0, SEEK_CUR);
            const bool undone =
                after >= static_cast<off_t>(done) && ::ftruncate(fd, after - static_cast<off_t>(done)) == 0;
            reason += TakenBack(done, whole.size(), undone, undone ? "" : std::strerror(errno));
        }
    }
    if (locked)
        ::flock(fd, LOCK_UN);
    if (::close(fd) != 0 && reason.empty())
        reason = std::strerror(errno);
    if (!reason.empty()) {
        error = reason;
        return false;
    }
    return true;
}

std::string FileTimeText(const std::string &utf8Path) {
    std::error_code ec;
    const auto written = std::filesystem::last_write_time(Utf8Path(utf8Path), ec);
    return ec ? std::string() : FileTimeText(written);
}

std::string FileTimeText(std::filesystem::file_time_type written) {
    namespace fs = std::filesystem;
    const auto sys = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
        fs::file_time_type::clock::to_sys(written));
    std::time_t t = std::chrono::system_clock::to_time_t(sys);
    std::tm local{};
    localtime_r(&t, &local);
    char date[64] = {}, time[64] = {};
    std::strftime(date, sizeof date, "%x", &local);
    std::strftime(time, sizeof time, "%X", &local);
    return std::string(date) + " " + time;
}
