// The platform layer's own promises, where the suites of its users do not reach them: a record line
// taken back after a short write, a locked record refused without waiting, the working folder in UTF-8,
// UTF-16 beyond the BMP.
#include "Files.h"
#include "Utf8Path.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#ifdef _WIN32
#include "Utf16.h"

#include <windows.h>
#else
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

class PlatformTest : public ::testing::Test {
protected:
    fs::path file;
    void SetUp() override {
        file = fs::temp_directory_path() /
               ("tarnwick-platform-" +
                std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove(file);
    }
    void TearDown() override { fs::remove(file); }
    void Put(const std::string &text) { std::ofstream(file, std::ios::binary) << text; }
    std::string Get() {
        std::ifstream in(file, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
};

} // namespace

// Another program holding the record's lock (or, on Windows, keeping the file open without sharing)
// is not waited for: the line is refused and the file stays as it was.
TEST_F(PlatformTest, AppendToAFileLockedByAnotherProgramIsRefused) {
    Put("{\"earlier\":1}\n");
    std::string error;
#ifdef _WIN32
    const std::wstring name = file.wstring();
    HANDLE other = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    OVERLAPPED wholeFile{};
    ASSERT_TRUE(LockFileEx(other, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &wholeFile));
    EXPECT_FALSE(AppendLine(Utf8String(file), "{\"next\":2}", error));
    EXPECT_EQ(error, "locked by another program");
    UnlockFileEx(other, 0, MAXDWORD, MAXDWORD, &wholeFile);
    CloseHandle(other);

    HANDLE unshared = CreateFileW(name.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(unshared, INVALID_HANDLE_VALUE);
    error.clear();
    EXPECT_FALSE(AppendLine(Utf8String(file), "{\"next\":2}", error));
    EXPECT_EQ(error, "locked by another program");
    CloseHandle(unshared);
#else
    const int other = ::open(file.c_str(), O_RDWR);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX), 0);
    EXPECT_FALSE(AppendLine(Utf8String(file), "{\"next\":2}", error));
    EXPECT_EQ(error, "locked by another program");
    ::close(other);
#endif
    EXPECT_EQ(Get(), "{\"earlier\":1}\n");
    ASSERT_TRUE(AppendLine(Utf8String(file), "{\"next\":2}", error)) << error;
    EXPECT_EQ(Get(), "{\"earlier\":1}\n{\"next\":2}\n");
}

// The settings' lock is waited for, and then reported as held, whatever keeps it from being taken: its
// holder's lock, or (on Windows) the lock file kept open without sharing by another program, such as a
// scanner. It is never taken as "no lock", which would have the settings replaced without one.
TEST_F(PlatformTest, ALockThatCannotBeTakenIsWaitedForAndReportedAsHeld) {
    using namespace std::chrono_literals;
    {
        FileLock holder(Utf8String(file), 0ms);
        ASSERT_FALSE(holder.TimedOut());
        FileLock now(Utf8String(file), 0ms); // tried once, without waiting
        EXPECT_TRUE(now.TimedOut());
        FileLock later(Utf8String(file), 100ms);
        EXPECT_TRUE(later.TimedOut());
    }
#ifdef _WIN32
    HANDLE unshared = CreateFileW(file.wstring().c_str(), GENERIC_READ, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
    ASSERT_NE(unshared, INVALID_HANDLE_VALUE);
    {
        FileLock lock(Utf8String(file), 200ms);
        EXPECT_TRUE(lock.TimedOut());
    }
    CloseHandle(unshared);
    fs::remove(file);
#endif
    FileLock free(Utf8String(file), 0ms);
    EXPECT_FALSE(free.TimedOut());
}

#ifdef _WIN32
// A file another program has open for a moment (a scanner, a reader that does not share deletion) cannot
// be replaced while it is: the replace waits that moment out instead of failing.
TEST_F(PlatformTest, AReplaceWaitsOutAReaderThatDoesNotShareDeletion) {
    Put("old\r\n");
    HANDLE reader = CreateFileW(file.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    std::thread later([&] {
        Sleep(50);
        CloseHandle(reader);
    });
    EXPECT_TRUE(ReplaceFileText(Utf8String(file), "new\r\n"));
    later.join();
    EXPECT_EQ(Get(), "new\r\n");
}
#endif

// The working folder comes as UTF-8, whatever the system's code page.
TEST(WorkingFolder, IsNamedInUtf8) {
    const fs::path before = fs::current_path();
    const fs::path folder = fs::temp_directory_path() / Utf8Path("tarnwick-рабочая папка");
    fs::create_directories(folder);
    fs::current_path(folder);
    const std::string named = WorkingFolder();
    fs::current_path(before);
    EXPECT_EQ(Utf8String(Utf8Path(named).filename()), "tarnwick-рабочая папка") << named;
    EXPECT_TRUE(fs::equivalent(Utf8Path(named), folder)) << named;
    fs::remove(folder);
}

#ifndef _WIN32
// A write cut short (here by the file-size limit, which lets the first bytes through) takes back what
// it wrote: the file ends where it ended, and the reason says how much was removed.
TEST_F(PlatformTest, AppendCutShortTakesItsPartBack) {
    const std::string earlier = "{\"earlier\":1}\n";
    Put(earlier);
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The limit is the process's own: it is set in a child of the suite.
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{static_cast<rlim_t>(earlier.size() + 5), static_cast<rlim_t>(earlier.size() + 5)};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        std::string error;
        const bool ok = AppendLine(Utf8String(file), "{\"next\":2}", error);
        (void)!::write(pipe[1], error.data(), error.size());
        ::_exit(ok ? 0 : 1);
    }
    ::close(pipe[1]);
    std::string error;
    char buffer[256];
    for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;)
        error.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    EXPECT_EQ(error, "File too large (5 of 11 bytes written, then removed)");
    EXPECT_EQ(Get(), earlier);
}
#endif

#ifdef _WIN32
// Characters beyond the BMP are two UTF-16 units and come back whole; malformed UTF-8 becomes U+FFFD.
TEST(Utf16, ConvertsEveryPlaneAndMarksWhatIsMalformed) {
    const std::string text = "Прошивки \xF0\x9D\x84\x9E \xE2\x82\xAC a"; // Cyrillic, U+1D11E, U+20AC
    const std::wstring wide = Wide(text);
    EXPECT_EQ(wide, L"Прошивки \xD834\xDD1E \x20AC a");
    EXPECT_EQ(Utf8(wide), text);
    EXPECT_EQ(Wide(""), L"");
    EXPECT_EQ(Utf8(L""), "");
    EXPECT_EQ(Wide("a\xFF"
                   "b"),
              L"a\xFFFD"
              L"b");
}
#endif
