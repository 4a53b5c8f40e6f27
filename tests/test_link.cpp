#include "Bridge.h"
#include "EmulatorBridge.h"
#include "OpenFailure.h"
#include "PortLock.h"
#include "SerialRules.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// A pseudo-terminal whose far end (the master) the test plays.
struct Pty {
    int master = -1;
    std::string slave;
    Pty() {
        master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0)
            slave = ::ptsname(master);
    }
    ~Pty() { Hangup(); }
    void Hangup() {
        if (master >= 0)
            ::close(master);
        master = -1;
    }
    termios Line() const {
        termios tio{};
        ::tcgetattr(master, &tio);
        return tio;
    }
    // What the program wrote, waiting until count bytes came (bounded).
    Bytes Receive(std::size_t count) const {
        Bytes got;
        while (got.size() < count) {
            pollfd pfd{master, POLLIN, 0};
            if (::poll(&pfd, 1, 2000) <= 0)
                break;
            std::uint8_t buffer[256];
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n <= 0)
                break;
            got.insert(got.end(), buffer, buffer + n);
        }
        return got;
    }
    void Send(const Bytes &bytes) const {
        ASSERT_EQ(::write(master, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
};

// Reads through SI_Read until count bytes came; SI_Read itself never waits.
Bytes ReadUntil(SI_HANDLE handle, std::size_t count) {
    Bytes got;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (got.size() < count && std::chrono::steady_clock::now() < give_up) {
        std::uint8_t buffer[300];
        DWORD n = 0;
        if (SI_Read(handle, buffer, static_cast<DWORD>(count - got.size()), &n) != SI_SUCCESS)
            break;
        got.insert(got.end(), buffer, buffer + n);
        if (n == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return got;
}

class SerialLink : public ::testing::Test {
protected:
    void TearDown() override { SerialBridge().SetNamedPort(""); }

    SI_HANDLE OpenNamed(const std::string &path) {
        SerialBridge().SetNamedPort(path);
        SI_HANDLE handle = nullptr;
        EXPECT_EQ(SI_Open(0, &handle), SI_SUCCESS) << CurrentBridgeBackend().LastOpenError();
        return handle;
    }
};

TEST(LineControl, WordsMapOntoPortSettings) {
    struct Case {
        WORD word;
        bool ok;
        int dataBits;
        char parity;
        int stopBits;
    };
    const Case cases[] = {
        // The three words the window sends; stop code 9 has no meaning and falls back to 1,
        // code 1 (1.5 bits, which Linux cannot send) becomes 2.
        {0x0809, true, 8, 'N', 1}, {0x0821, true, 8, 'E', 2}, {0x0811, true, 8, 'O', 2},
        {0x0800, true, 8, 'N', 1}, {0x0702, true, 7, 'N', 2}, {0x0630, true, 6, 'M', 1},
        {0x0540, true, 5, 'S', 1}, {0x0850, false, 0, 0, 0}, // parity 5 does not exist
        {0x0409, false, 0, 0, 0},                            // 4 data bits
        {0x0909, false, 0, 0, 0},                            // 9 data bits
    };
    for (const Case &c : cases) {
        SerialLineSettings line;
        EXPECT_EQ(DecodeLineControl(c.word, &line), c.ok) << std::hex << c.word;
        if (!c.ok)
            continue;
        EXPECT_EQ(line.dataBits, c.dataBits) << std::hex << c.word;
        EXPECT_EQ(line.parity, c.parity) << std::hex << c.word;
        EXPECT_EQ(line.stopBits, c.stopBits) << std::hex << c.word;
    }
}

TEST(LineControl, OnlyCp210xBridgesAreListed) {
    for (std::uint16_t product : {0xEA60, 0xEA61, 0xEA63, 0xEA70, 0xEA71, 0xEA7A, 0xEA7B})
        EXPECT_TRUE(IsBridgeUsbId(0x10C4, product)) << std::hex << product;
    EXPECT_FALSE(IsBridgeUsbId(0x10C4, 0xEA62));
    EXPECT_FALSE(IsBridgeUsbId(0x10C4, 0x8A2A)); // same vendor, not a bridge
    EXPECT_FALSE(IsBridgeUsbId(0x0403, 0xEA60)); // another vendor
}

// A pseudo-terminal keeps the stop bits and the speed it is given (its data bits and parity are fixed
// at 8N by the kernel, so every word that decodes must still be accepted there).
TEST_F(SerialLink, LineSettingsReachTheTerminal) {
    Pty pty;
    ASSERT_FALSE(pty.slave.empty());
    SI_HANDLE handle = OpenNamed(pty.slave);

    const std::pair<WORD, bool> cases[] = {{0x0811, true}, {0x0809, false}, {0x0821, true},
                                           {0x0702, true}, {0x0530, false}, {0x0640, false}};
    for (const auto &[word, twoStops] : cases) {
        ASSERT_EQ(SI_SetLineControl(handle, word), SI_SUCCESS) << std::hex << word;
        EXPECT_EQ((pty.Line().c_cflag & CSTOPB) != 0, twoStops) << std::hex << word;
    }
    EXPECT_EQ(SI_SetLineControl(handle, 0x0409), SI_INVALID_PARAMETER);
    EXPECT_EQ(SI_SetLineControl(handle, 0x0852), SI_INVALID_PARAMETER);
    EXPECT_EQ(pty.Line().c_cflag & CSTOPB, 0u) << "a refused word changes nothing";

    EXPECT_EQ(SI_SetBaudRate(handle, 460800), SI_SUCCESS);
    termios line = pty.Line();
    EXPECT_EQ(cfgetospeed(&line), speed_t(B460800));
    EXPECT_EQ(SI_SetBaudRate(handle, 9600), SI_SUCCESS);
    line = pty.Line();
    EXPECT_EQ(cfgetospeed(&line), speed_t(B9600));
    EXPECT_EQ(SI_SetBaudRate(handle, 0), SI_INVALID_PARAMETER);
    EXPECT_EQ(SI_Close(handle), SI_SUCCESS);
}

TEST_F(SerialLink, NamedPortIsTheWholeListEvenWhenMissing) {
    const std::string path = "/dev/tarnwick-no-such-port";
    SerialBridge().SetNamedPort(path);
    DWORD count = 0;
    ASSERT_EQ(SI_GetNumDevices(&count), SI_SUCCESS);
    EXPECT_EQ(count, 1u);
    char product[SI_MAX_DEVICE_STRLEN];
    ASSERT_EQ(SI_GetProductString(0, product, SI_RETURN_DESCRIPTION), SI_SUCCESS);
    EXPECT_EQ(std::string(product), path);
    EXPECT_NE(SI_GetProductString(1, product, SI_RETURN_DESCRIPTION), SI_SUCCESS);

    SI_HANDLE handle = nullptr;
    EXPECT_EQ(SI_Open(0, &handle), SI_DEVICE_NOT_FOUND);
    EXPECT_EQ(CurrentBridgeBackend().LastOpenError(), path + ": no such device");
    EXPECT_NE(SI_Open(1, &handle), SI_SUCCESS);

    // A name longer than the product buffer is cut, and still terminated.
    const std::string longPath = "/tmp/" + std::string(400, 'x');
    SerialBridge().SetNamedPort(longPath);
    std::vector<char> big(SI_MAX_DEVICE_STRLEN + 16, '#');
    ASSERT_EQ(SI_GetProductString(0, big.data(), SI_RETURN_DESCRIPTION), SI_SUCCESS);
    EXPECT_EQ(std::string(big.data()), longPath.substr(0, SI_MAX_DEVICE_STRLEN - 1));
    EXPECT_EQ(big[SI_MAX_DEVICE_STRLEN], '#');
}

TEST_F(SerialLink, PathsThatAreNotTerminalsAreRefused) {
    const auto dir = std::filesystem::temp_directory_path() / ("tarnwick-link-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string file = (dir / "plain-file").string();
    std::ofstream(file) << "not a port";
    const std::string fifo = (dir / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    // A FIFO would block an ordinary open until someone writes; it must be refused at once.
    for (const std::string &path : {file, fifo, dir.string(), std::string("/dev/null")}) {
        SerialBridge().SetNamedPort(path);
        SI_HANDLE handle = nullptr;
        EXPECT_NE(SI_Open(0, &handle), SI_SUCCESS) << path;
        EXPECT_EQ(CurrentBridgeBackend().LastOpenError(), path + ": not a serial port (not a terminal)");
    }
    std::filesystem::remove_all(dir);
}

TEST(OpenFailure, ReasonsForTheOperator) {
    struct Case {
        std::string path;
        int err;
        std::string text;
    };
    const Case cases[] = {
        // Owned by root's group: joining root is no advice; the usual serial group is named instead.
        {"/dev/null", EACCES,
         "/dev/null: permission denied; the user must be in the group that owns the port "
         "(dialout): sudo usermod -aG dialout $USER, then log in again"},
        {"/dev/ttyUSB0", EBUSY, "/dev/ttyUSB0: device busy; another program has the port open"},
        {"/dev/ttyUSB0", ENOENT, "/dev/ttyUSB0: no such device"},
        {"/dev/ttyUSB0", ENODEV, "/dev/ttyUSB0: no such device"},
        {"/dev/ttyUSB0", ENOTTY, "/dev/ttyUSB0: not a serial port (not a terminal)"},
        {"/dev/ttyUSB0", EIO, "/dev/ttyUSB0: Input/output error"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(OpenFailureText(c.path, c.err), c.text);
}

TEST_F(SerialLink, PermissionDeniedNamesTheOwningGroup) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to take another user's identity";
    Pty pty;
    ASSERT_FALSE(pty.slave.empty());
    // Given to a group of its own, the way udev hands serial ports to dialout.
    const struct group *tty = ::getgrnam("tty");
    ASSERT_NE(tty, nullptr);
    ASSERT_EQ(::chown(pty.slave.c_str(), 0, tty->gr_gid), 0);
    ASSERT_EQ(::chmod(pty.slave.c_str(), 0660), 0);
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // As nobody, who is not in the terminal's group.
        ::close(pipefd[0]);
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(2);
        SerialBridge().SetNamedPort(pty.slave);
        SI_HANDLE handle = nullptr;
        const SI_STATUS status = SI_Open(0, &handle);
        const std::string reason = CurrentBridgeBackend().LastOpenError();
        [[maybe_unused]] ssize_t n = ::write(pipefd[1], reason.data(), reason.size());
        ::_exit(status == SI_SUCCESS ? 1 : 0);
    }
    ::close(pipefd[1]);
    std::string reason;
    char buffer[512];
    for (ssize_t n; (n = ::read(pipefd[0], buffer, sizeof buffer)) > 0;)
        reason.append(buffer, static_cast<std::size_t>(n));
    ::close(pipefd[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the open should have failed";
    EXPECT_EQ(reason, pty.slave + ": permission denied; the user must be in the group that owns the port "
                                  "(tty): sudo usermod -aG tty $USER, then log in again");
}

// The process name the system gives this one ("link_test").
std::string OwnProgram() {
    std::ifstream comm("/proc/self/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// A process id that ran a moment ago and no longer does.
long DeadPid() {
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

TEST_F(SerialLink, SecondOpenOfThePortIsRefusedAsBusy) {
    Pty pty;
    SI_HANDLE first = OpenNamed(pty.slave);
    SI_HANDLE second = nullptr;
    EXPECT_NE(SI_Open(0, &second), SI_SUCCESS);
    EXPECT_EQ(CurrentBridgeBackend().LastOpenError(),
              pty.slave + ": device busy; another program has the port open (locked by " + OwnProgram() +
                  ", process " + std::to_string(::getpid()) + ")");
    EXPECT_EQ(SI_Close(first), SI_SUCCESS);
    // Closed, it opens again.
    SI_HANDLE again = OpenNamed(pty.slave);
    EXPECT_EQ(CurrentBridgeBackend().LastOpenError(), "");
    EXPECT_EQ(SI_Close(again), SI_SUCCESS);
}

// The lock file Qt takes for a port, read in each form serial programs write.
TEST(PortLock, FileNamesAndTheFormsOfItsProcessId) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("tarnwick-port-lock-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "locks");
    const std::vector<std::string> folders = {(dir / "absent").string(), (dir / "locks").string() + "/"};
    const std::string locks = (dir / "locks").string();
    EXPECT_EQ(PortLockFile("/dev/ttyUSB0", folders), locks + "/LCK..ttyUSB0");
    EXPECT_EQ(PortLockFile("/dev/serial/by-path/pci-0:1.2-port0", folders),
              locks + "/LCK..serial_by-path_pci-0:1.2-port0");
    EXPECT_EQ(PortLockFile("/tmp/boards/board0", folders), locks + "/LCK.._tmp_boards_board0");
    EXPECT_EQ(PortLockFile("/dev/ttyUSB0", {(dir / "absent").string()}), "");

    const std::string file = locks + "/LCK..ttyUSB0";
    const long self = ::getpid();
    const int binary = static_cast<int>(self);
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    const struct {
        std::string content;
        long pid;
    } cases[] = {
        {"      " + std::to_string(self) + "\n", self},              // UUCP: ten columns and a newline
        {std::to_string(self) + "\ntarnwick\n" + host + "\n", self}, // Qt's own: process, program, host
        {std::string(reinterpret_cast<const char *>(&binary), sizeof binary), self}, // the oldest, binary
        {"", 0},
        {"not a number\n", 0},
        {"-5\n", 0},
    };
    for (const auto &c : cases) {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << c.content;
        const PortLockHolder holder = ReadPortLock(file);
        EXPECT_EQ(holder.pid, c.pid) << c.content;
        EXPECT_EQ(holder.running, c.pid != 0) << c.content;
        EXPECT_EQ(holder.program, c.pid != 0 ? OwnProgram() : "") << c.content;
    }
    EXPECT_EQ(RemoveStalePortLock("/dev/ttyUSB0", folders), "") << "a live process keeps its lock";
    EXPECT_TRUE(std::filesystem::exists(file));

    const long dead = DeadPid();
    // Another machine's lock is held whatever runs here under its number; this machine's is not.
    std::ofstream(file, std::ios::trunc) << dead << "\nminicom\nother-host\n";
    EXPECT_TRUE(ReadPortLock(file).running);
    EXPECT_EQ(ReadPortLock(file).program, "on other-host");
    EXPECT_EQ(RemoveStalePortLock("/dev/ttyUSB0", folders), "");
    std::ofstream(file, std::ios::trunc) << dead << "\nminicom\n" << host << "\n";
    EXPECT_FALSE(ReadPortLock(file).running);

    std::ofstream(file, std::ios::trunc) << "      " << dead << "\n";
    EXPECT_EQ(ReadPortLock(file).running, false);
    EXPECT_EQ(PortLockNote("/dev/ttyUSB0", folders),
              " (" + file + " names process " + std::to_string(dead) + ", which no longer runs)");
    EXPECT_EQ(RemoveStalePortLock("/dev/ttyUSB0", folders),
              "/dev/ttyUSB0: removed the stale lock file " + file + " was left by process " +
                  std::to_string(dead) + ", which no longer runs");
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(RemoveStalePortLock("/dev/ttyUSB0", folders), "");
    std::filesystem::remove_all(dir);
}

// The lock folder may be written by every user: what is planted there is never followed, waited on, read
// whole or removed; numbers out of a process id's range name none.
TEST(PortLock, WhatIsNoLockIsHeldAndNeverReadBlindly) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("tarnwick-port-planted-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::vector<std::string> folders = {dir.string()};
    const std::string file = (dir / "LCK..ttyUSB0").string();
    const struct {
        const char *name;
        std::function<void()> plant;
        std::string program; // held, and why, with no process
    } planted[] = {
        {"a FIFO, whose open would wait for a writer", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0666), 0); },
         "not a regular file"},
        {"a link to an endless file", [&] { std::filesystem::create_symlink("/dev/zero", file); }, "a link"},
        {"a folder", [&] { std::filesystem::create_directory(file); }, "not a regular file"},
    };
    for (const auto &p : planted) {
        SCOPED_TRACE(p.name);
        std::filesystem::remove_all(file);
        p.plant();
        const PortLockHolder holder = ReadPortLock(file);
        EXPECT_EQ(holder.pid, 0);
        EXPECT_TRUE(holder.running);
        EXPECT_EQ(holder.program, p.program);
        EXPECT_EQ(RemoveStalePortLock("/dev/ttyUSB0", folders), "");
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(file)));
        EXPECT_EQ(PortLockNote("/dev/ttyUSB0", folders), " (" + file + " is " + p.program + ")");
    }
    std::filesystem::remove_all(file);

    // Only the start is read: a file of a megabyte still names its process.
    std::ofstream(file) << "      " << ::getpid() << "\n" << std::string(1 << 20, 'x');
    EXPECT_EQ(ReadPortLock(file).pid, ::getpid());
    const int tenTen = 0x0A0A; // a binary number with a newline byte in it
    const struct {
        std::string content;
        long pid;
    } numbers[] = {
        {"4294967295\n", 0}, // would be kill(-1, 0): every process
        {"4294967296\n", 0}, // would be kill(0, 0): our own group
        {"99999999999999999999\n", 0},
        {std::string(reinterpret_cast<const char *>(&tenTen), sizeof tenTen), tenTen},
    };
    for (const auto &n : numbers) {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << n.content;
        EXPECT_EQ(ReadPortLock(file).pid, n.pid) << n.content;
    }
    std::filesystem::remove_all(dir);
}

// A lock left by a process that no longer runs is taken over; one of a live process names it.
TEST_F(SerialLink, AStaleLockIsRemovedAndALiveOneNamesItsProcess) {
    Pty pty;
    const std::string file = PortLockFile(pty.slave);
    ASSERT_FALSE(file.empty());
    // The oldest form, a binary number, which Qt would take as held for half a minute.
    const int dead = static_cast<int>(DeadPid());
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(&dead), sizeof dead);
    SI_HANDLE handle = OpenNamed(pty.slave);
    EXPECT_EQ(CurrentBridgeBackend().LastOpenError(), "");
    EXPECT_EQ(SI_Close(handle), SI_SUCCESS);

    const pid_t holder = ::fork();
    if (holder == 0) {
        ::execlp("sleep", "sleep", "30", static_cast<char *>(nullptr));
        ::_exit(127);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // sleep is exec'd: its name is "sleep"
    std::ofstream(file, std::ios::trunc) << "      " << holder << "\n";
    SI_HANDLE refused = nullptr;
    EXPECT_NE(SI_Open(0, &refused), SI_SUCCESS);
    EXPECT_EQ(CurrentBridgeBackend().LastOpenError(),
              pty.slave + ": device busy; another program has the port open (locked by sleep, process " +
                  std::to_string(holder) + ")");
    // minicom and the like lock the device itself: a port named by a link to it is held by that lock too.
    std::filesystem::remove(file);
    const std::filesystem::path link =
        std::filesystem::temp_directory_path() / ("tarnwick-lock-link-" + std::to_string(::getpid()));
    std::filesystem::remove(link);
    std::filesystem::create_symlink(pty.slave, link);
    std::ofstream(file, std::ios::trunc) << "      " << holder << "\n";
    SerialBridge().SetNamedPort(link.string());
    EXPECT_NE(SI_Open(0, &refused), SI_SUCCESS);
    EXPECT_EQ(CurrentBridgeBackend().LastOpenError(),
              link.string() + ": device busy; another program has the port open (locked by sleep, process " +
                  std::to_string(holder) + ")");
    std::filesystem::remove(link);
    ::kill(holder, SIGKILL);
    int status = 0;
    ::waitpid(holder, &status, 0);
    std::filesystem::remove(file);
}

// The exchange the program makes, through the serial backend, with no event loop anywhere.
TEST_F(SerialLink, WriteAndReadWithoutAnEventLoop) {
    Pty pty;
    SI_HANDLE handle = OpenNamed(pty.slave);
    ASSERT_EQ(SI_SetLineControl(handle, 0x0811), SI_SUCCESS);
    ASSERT_EQ(SI_SetBaudRate(handle, 460800), SI_SUCCESS);

    std::uint8_t buffer[300];
    DWORD n = 99;
    EXPECT_EQ(SI_Read(handle, buffer, sizeof buffer, &n), SI_SUCCESS);
    EXPECT_EQ(n, 0u) << "nothing has arrived, and the read does not wait for it";

    const Bytes frame(69, 0x5A);
    EXPECT_EQ(SI_Write(handle, frame.data(), static_cast<DWORD>(frame.size()), &n), SI_SUCCESS);
    EXPECT_EQ(n, frame.size());
    EXPECT_EQ(pty.Receive(frame.size()), frame);

    pty.Send({0xB7, 0x00, 0x12, 0x34, 0xFD});
    EXPECT_EQ(ReadUntil(handle, 2), (Bytes{0xB7, 0x00})) << "no more than asked for";
    EXPECT_EQ(ReadUntil(handle, 3), (Bytes{0x12, 0x34, 0xFD}));

    // The far end goes away: reads and writes fail instead of pretending.
    pty.Hangup();
    EXPECT_EQ(SI_Read(handle, buffer, sizeof buffer, &n), SI_READ_ERROR);
    EXPECT_EQ(n, 0u);
    EXPECT_NE(SI_Write(handle, frame.data(), 1, &n), SI_SUCCESS);
    EXPECT_EQ(n, 0u);

    EXPECT_EQ(SI_Close(handle), SI_SUCCESS);
    EXPECT_EQ(SI_Close(handle), SI_INVALID_HANDLE);
    EXPECT_EQ(SI_Write(handle, frame.data(), 1, &n), SI_INVALID_HANDLE);
    EXPECT_EQ(SI_Read(handle, buffer, 1, &n), SI_INVALID_HANDLE);
    EXPECT_EQ(SI_SetBaudRate(handle, 9600), SI_INVALID_HANDLE);
    int dummy = 0;
    EXPECT_EQ(SI_Close(&dummy), SI_INVALID_HANDLE);
}

// The window's host runs Qt's event loop; the port's own notifiers then fill its buffer between
// calls, and the answer must still come out of SI_Read whole and once.
TEST_F(SerialLink, WriteAndReadInsideARunningEventLoop) {
    int argc = 1;
    char name[] = "link_test";
    char *argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    Pty pty;
    SI_HANDLE handle = OpenNamed(pty.slave);
    Bytes answer;
    QTimer::singleShot(0, [&] {
        DWORD n = 0;
        const std::uint8_t command = 0xB7;
        EXPECT_EQ(SI_Write(handle, &command, 1, &n), SI_SUCCESS);
        EXPECT_EQ(pty.Receive(1), Bytes{0xB7});
        pty.Send({0xB7, 0x00, 0x12, 0x34, 0xFD});
        // Read only after the loop has had its chance to take the bytes in.
        QTimer::singleShot(100, [&] {
            answer = ReadUntil(handle, 5);
            app.quit();
        });
    });
    QTimer::singleShot(5000, &app, &QCoreApplication::quit);
    app.exec();
    EXPECT_EQ(answer, (Bytes{0xB7, 0x00, 0x12, 0x34, 0xFD}));
    DWORD n = 0;
    std::uint8_t more[8];
    EXPECT_EQ(SI_Read(handle, more, sizeof more, &n), SI_SUCCESS);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(SI_Close(handle), SI_SUCCESS);
}

TEST(Dispatch, CallsGoToTheReplacedBackendAndBack) {
    std::int64_t now = 0;
    EmulatorBridge bridge([&] { return now; });
    bridge.AddDevice();
    SetBridgeBackend(&bridge);
    EXPECT_EQ(&CurrentBridgeBackend(), &bridge);

    DWORD count = 0;
    EXPECT_EQ(SI_GetNumDevices(&count), SI_SUCCESS);
    EXPECT_EQ(count, 1u);
    char product[SI_MAX_DEVICE_STRLEN];
    EXPECT_EQ(SI_GetProductString(0, product, SI_RETURN_DESCRIPTION), SI_SUCCESS);
    SI_HANDLE handle = nullptr;
    ASSERT_EQ(SI_Open(0, &handle), SI_SUCCESS);
    EXPECT_EQ(SI_SetLineControl(handle, 0x0811), SI_SUCCESS);
    EXPECT_EQ(SI_SetBaudRate(handle, 460800), SI_SUCCESS);
    DWORD n = 0;
    const std::uint8_t command = 0xB7;
    EXPECT_EQ(SI_Write(handle, &command, 1, &n), SI_SUCCESS);
    EXPECT_EQ(n, 1u);
    now = 500;
    std::uint8_t buffer[300];
    EXPECT_EQ(SI_Read(handle, buffer, sizeof buffer, &n), SI_SUCCESS);
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(SI_Close(handle), SI_SUCCESS);
    const std::vector<std::string> log = {"GetNumDevices 1",
                                          "GetProductString 0",
                                          "Open 0",
                                          "SetLineControl 0 0x0811",
                                          "SetBaudRate 0 460800",
                                          "Write 0 B7",
                                          "Read 0 B7 00 20 08 DF",
                                          "Close 0"};
    EXPECT_EQ(bridge.CallLog(), log);

    // Missing out-pointers are refused before any backend sees the call.
    bridge.ClearCallLog();
    EXPECT_EQ(SI_GetNumDevices(nullptr), SI_INVALID_PARAMETER);
    EXPECT_EQ(SI_Open(0, nullptr), SI_INVALID_PARAMETER);
    EXPECT_EQ(SI_GetProductString(0, nullptr, SI_RETURN_DESCRIPTION), SI_INVALID_PARAMETER);
    EXPECT_EQ(SI_Write(handle, &command, 1, nullptr), SI_INVALID_PARAMETER);
    EXPECT_EQ(SI_Read(handle, buffer, 1, nullptr), SI_INVALID_PARAMETER);
    EXPECT_EQ(SI_Close(nullptr), SI_INVALID_HANDLE);
    EXPECT_TRUE(bridge.CallLog().empty());

    SetBridgeBackend(nullptr);
    EXPECT_EQ(&CurrentBridgeBackend(), &SerialBridge());
}

} // namespace
