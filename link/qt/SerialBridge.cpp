// The bridge functions over the operating system's serial driver (cp210x on Linux), via Qt SerialPort.
//
// Works with or without a QCoreApplication and with or without a running event loop: every call
// drives the port itself (waitForBytesWritten, waitForReadyRead(0)) instead of waiting for Qt's
// notifiers, so it does not matter whether a port was opened before or after the host made its
// application object. All calls must come from one thread, the one that opened the port.
#include "OpenFailure.h"
#include "PortList.h"
#include "PortLock.h"
#include "PortName.h"
#include "SerialRules.h"
#include "Wakeup.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QSerialPort>
#include <QSerialPortInfo>
#include <QSocketNotifier>
#include <QString>
#include <QTimer>

#include <filesystem>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace {

// Without a QCoreApplication, Qt warns on every open and write that the port's notifiers have no
// event dispatcher. Nothing here relies on them, so that one warning is held back while a call runs;
// every other message goes where it would have gone.
class QuietWithoutApp {
public:
    QuietWithoutApp() {
        if (QCoreApplication::instance() == nullptr) {
            active_ = true;
            previous = qInstallMessageHandler(&Filter);
        }
    }
    ~QuietWithoutApp() {
        if (active_)
            qInstallMessageHandler(previous);
    }
    QuietWithoutApp(const QuietWithoutApp &) = delete;
    QuietWithoutApp &operator=(const QuietWithoutApp &) = delete;

private:
    static void Filter(QtMsgType type, const QMessageLogContext &context, const QString &message) {
        if (type == QtWarningMsg && message.startsWith(QLatin1String("QSocketNotifier: Can only be used")))
            return;
        if (previous) {
            previous(type, context, message);
        } else {
            qInstallMessageHandler(nullptr);
            qt_message_output(type, context, message);
            qInstallMessageHandler(&Filter);
        }
    }
    static inline QtMessageHandler previous = nullptr;
    bool active_ = false;
};

// Unix98 pseudo-terminal slaves (majors 136-143) have no wire: the kernel keeps them at 8 data bits
// without parity whatever is asked, and Qt reports that as a failed setting.
bool IsPseudoTerminal(const struct stat &st) {
#ifdef __linux__
    return S_ISCHR(st.st_mode) && major(st.st_rdev) >= 136 && major(st.st_rdev) <= 143;
#else
    (void)st;
    return false;
#endif
}

// The first line of a small file of sysfs; empty when it is not there.
std::string SysfsLine(const std::filesystem::path &path) {
    std::FILE *file = std::fopen(path.c_str(), "r");
    if (!file)
        return {};
    char text[256] = {};
    const bool got = std::fgets(text, sizeof text, file) != nullptr;
    std::fclose(file);
    std::string line = got ? text : "";
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    return line;
}

// The sysfs folder of the character device a path names (through links); empty when there is none.
std::filesystem::path SysfsDevice(const std::string &port) {
    struct stat st {};
    if (::stat(port.c_str(), &st) != 0 || !S_ISCHR(st.st_mode))
        return {};
    std::error_code ec;
    std::filesystem::path device = std::filesystem::canonical(
        "/sys/dev/char/" + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev)), ec);
    return ec ? std::filesystem::path() : device;
}

std::optional<std::uint16_t> HexId(const std::string &text) {
    if (text.empty() || text.size() > 4 || !std::all_of(text.begin(), text.end(), ::isxdigit))
        return std::nullopt;
    return static_cast<std::uint16_t>(std::stoul(text, nullptr, 16));
}

// A USB serial number as udev gives it (ID_SERIAL_SHORT), which the port listing shows: spaces around it
// dropped, and any character but letters, digits and "#+-.:=@_" as "_".
std::string UdevSerial(std::string serial) {
    const auto space = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!serial.empty() && space(static_cast<unsigned char>(serial.back())))
        serial.pop_back();
    serial.erase(serial.begin(), std::find_if_not(serial.begin(), serial.end(), [&](char c) {
                     return space(static_cast<unsigned char>(c));
                 }));
    for (char &c : serial)
        if (!std::isalnum(static_cast<unsigned char>(c)) && !std::strchr("#+-.:=@_", c))
            c = '_';
    return serial;
}

struct QtPort : PortListBackend::OpenPort {
    std::unique_ptr<QSerialPort> port;
    bool pseudoTerminal = false;
};

// The CP210x bridges among the serial ports, by path.
std::vector<ListedPort> ListBridges() {
    std::vector<ListedPort> ports;
    for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts()) {
        if (!info.hasVendorIdentifier() || !info.hasProductIdentifier() ||
            !IsBridgeUsbId(info.vendorIdentifier(), info.productIdentifier()))
            continue;
        ListedPort entry{info.systemLocation().toStdString(), info.description().toStdString(),
                         info.serialNumber().toStdString(), info.vendorIdentifier(),
                         info.productIdentifier()};
        if (entry.description.empty())
            entry.description = entry.name;
        ports.push_back(std::move(entry));
    }
    std::sort(ports.begin(), ports.end(),
              [](const ListedPort &a, const ListedPort &b) { return a.name < b.name; });
    return ports;
}

class SerialBackend final : public PortListBackend {
public:
    SI_STATUS SetLineControl(SI_HANDLE handle, WORD lineControl) override {
        QtPort *open = Find<QtPort>(handle);
        if (!open)
            return SI_INVALID_HANDLE;
        QSerialPort *port = open->port.get();
        SerialLineSettings line;
        if (!DecodeLineControl(lineControl, &line))
            return SI_INVALID_PARAMETER;
        QSerialPort::Parity parity = QSerialPort::NoParity;
        switch (line.parity) {
        case 'O':
            parity = QSerialPort::OddParity;
            break;
        case 'E':
            parity = QSerialPort::EvenParity;
            break;
        case 'M':
            parity = QSerialPort::MarkParity;
            break;
        case 'S':
            parity = QSerialPort::SpaceParity;
            break;
        }
        // Each is tried even if one fails; a pseudo-terminal's refusals are no fault of the word.
        bool ok = port->setDataBits(static_cast<QSerialPort::DataBits>(line.dataBits));
        ok = port->setParity(parity) && ok;
        ok = port->setStopBits(line.stopBits == 2 ? QSerialPort::TwoStop : QSerialPort::OneStop) && ok;
        port->clearError();
        return ok || open->pseudoTerminal ? SI_SUCCESS : SI_INVALID_PARAMETER;
    }

    SI_STATUS SetBaudRate(SI_HANDLE handle, DWORD baudRate) override {
        QSerialPort *port = Port(handle);
        if (!port)
            return SI_INVALID_HANDLE;
        if (baudRate == 0 || baudRate > 0x7FFFFFFF)
            return SI_INVALID_PARAMETER;
        const bool ok = port->setBaudRate(static_cast<qint32>(baudRate));
        port->clearError();
        return ok ? SI_SUCCESS : SI_INVALID_PARAMETER;
    }

    SI_STATUS Write(SI_HANDLE handle, const void *buffer, DWORD bytesToWrite, DWORD *bytesWritten) override {
        QSerialPort *port = Port(handle);
        if (!port)
            return SI_INVALID_HANDLE;
        if (bytesToWrite == 0)
            return SI_SUCCESS;
        QuietWithoutApp quiet;
        port->clearError();
        if (port->write(static_cast<const char *>(buffer), bytesToWrite) != qint64(bytesToWrite))
            return SI_WRITE_ERROR;

        // One second plus the time the bytes take on the line (12 bits each at most).
        const qint32 baud = std::max<qint32>(port->baudRate(), 300);
        const qint64 budgetMs = 1000 + qint64(bytesToWrite) * 12 * 1000 / baud;
        QDeadlineTimer deadline(budgetMs);
        while (port->bytesToWrite() > 0 && !deadline.hasExpired()) {
            if (!port->waitForBytesWritten(static_cast<int>(std::max<qint64>(deadline.remainingTime(), 1))))
                break;
        }
        const qint64 left = port->bytesToWrite();
        *bytesWritten = static_cast<DWORD>(bytesToWrite - left);
        if (left == 0)
            return SI_SUCCESS;
        // What did not leave in time is dropped, so that it cannot turn up after the count was reported.
        const bool failed =
            port->error() != QSerialPort::NoError && port->error() != QSerialPort::TimeoutError;
        port->clear(QSerialPort::Output);
        return failed ? SI_WRITE_ERROR : SI_WRITE_TIMEOUT;
    }

    SI_STATUS Read(SI_HANDLE handle, void *buffer, DWORD bytesToRead, DWORD *bytesReturned) override {
        QSerialPort *port = Port(handle);
        if (!port)
            return SI_INVALID_HANDLE;
        // Without a running event loop nothing moves the driver's bytes into the port's buffer;
        // a zero wait does that and returns at once. Bounded, in case the line never falls quiet.
        QuietWithoutApp quiet;
        port->clearError();
        for (int i = 0; i < 64 && port->bytesAvailable() < qint64(bytesToRead); ++i) {
            if (!port->waitForReadyRead(0))
                break;
        }
        const bool lost =
            port->error() == QSerialPort::ResourceError || port->error() == QSerialPort::ReadError;
        const qint64 got = bytesToRead > 0 ? port->read(static_cast<char *>(buffer), bytesToRead) : 0;
        if (got > 0)
            *bytesReturned = static_cast<DWORD>(got);
        port->clearError();
        return got < 0 || (lost && got == 0) ? SI_READ_ERROR : SI_SUCCESS;
    }

    SI_STATUS CheckRXQueue(SI_HANDLE handle, DWORD *numBytesInQueue) override {
        QSerialPort *port = Port(handle);
        if (!port)
            return SI_INVALID_HANDLE;
        // As in Read: without an event loop a zero wait moves what the driver holds into the buffer.
        QuietWithoutApp quiet;
        port->clearError();
        port->waitForReadyRead(0);
        const bool lost =
            port->error() == QSerialPort::ResourceError || port->error() == QSerialPort::ReadError;
        port->clearError();
        *numBytesInQueue = static_cast<DWORD>(std::max<qint64>(port->bytesAvailable(), 0));
        return lost && *numBytesInQueue == 0 ? SI_READ_ERROR : SI_SUCCESS;
    }

    BridgePortInfo PortInfo(SI_HANDLE handle) const override {
        const QtPort *open = Find<QtPort>(handle);
        if (!open)
            return {};
        BridgePortInfo info;
        info.port = open->name;
        // The USB device the tty hangs from, read for this one port: a walk of every serial port the
        // system has takes some 20 ms, which each of many boards starting at once would spend on the loop.
        const std::filesystem::path device = SysfsDevice(info.port);
        for (std::filesystem::path at = device; !device.empty() && at.has_relative_path(); at = at.parent_path()) {
            const std::optional<std::uint16_t> vendor = HexId(SysfsLine(at / "idVendor"));
            const std::optional<std::uint16_t> product = HexId(SysfsLine(at / "idProduct"));
            if (!vendor || !product)
                continue;
            info.usbVendorId = vendor;
            info.usbProductId = product;
            info.serialNumber = UdevSerial(SysfsLine(at / "serial"));
            break;
        }
        return info;
    }

protected:
    std::vector<ListedPort> ListPorts() override { return ListBridges(); }
    std::string BoardBehind(const ListedPort &entry) override {
        return BridgeIdentity(entry.name) + " @ " + BridgePlugging(entry.name);
    }
    bool NotifyArrivals(std::function<void()> arrived) override {
        arrived_ = std::move(arrived);
        return true;
    }

    std::unique_ptr<OpenPort> OpenListed(const ListedPort &entry, DWORD, SI_STATUS *status) override {
        const std::string path = entry.name;

        // Checked before Qt opens it: a wrong path gets a plain reason, and a FIFO or a regular
        // file is refused instead of being opened (or blocking) as if it were a port.
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0)
            return OpenFailed(status, path, errno);
        if (!S_ISCHR(st.st_mode))
            return OpenFailed(status, path, ENOTTY);
        if (::access(path.c_str(), R_OK | W_OK) != 0)
            return OpenFailed(status, path, errno);

        QuietWithoutApp quiet;
        auto port = std::make_unique<QSerialPort>();
        // Qt takes a name without a leading "/" to be under /dev; the path checked above is relative to the
        // working folder, so that is what Qt gets too.
        const std::string location = path.front() == '/' ? path : std::filesystem::absolute(path).string();
        port->setPortName(QString::fromStdString(location));
        // A lock file of a process that no longer runs goes, as the usual serial tools let it go: Qt would
        // keep one in a form it cannot read for half a minute, and blame one it cannot remove on another
        // program. A lock of another running process refuses the port, which Qt would take over.
        const std::string staleLock = RemoveStalePortLock(location);
        for (const std::string &name : PortLockNames(location)) {
            const PortLockHolder holder = ReadPortLock(PortLockFile(name));
            if (holder.running && holder.pid != ::getpid()) {
                OpenError(OpenFailureText(path, EBUSY) + PortLockNote(name));
                *status = SI_DEVICE_IO_FAILED;
                return nullptr;
            }
        }
        if (!port->open(QIODevice::ReadWrite)) {
            const QSerialPort::SerialPortError error = port->error();
            const std::string reason = port->errorString().toStdString();
            if (error == QSerialPort::DeviceNotFoundError)
                return OpenFailed(status, path, ENOENT);
            if (reason == std::strerror(ENOTTY))
                return OpenFailed(status, path, ENOTTY);
            if (error == QSerialPort::PermissionError && reason == std::strerror(EACCES))
                return OpenFailed(status, path, EACCES);
            if (error == QSerialPort::PermissionError) {
                // access() passed, so this is the port's lock or its exclusive mode: someone else has it,
                // named where its lock file says who.
                OpenError(OpenFailureText(path, EBUSY) + PortLockNote(location) +
                          (staleLock.empty() ? std::string() : "; " + staleLock));
                *status = SI_DEVICE_IO_FAILED;
                return nullptr;
            }
            OpenError(path + ": " + reason);
            *status = SI_DEVICE_IO_FAILED;
            return nullptr;
        }
        // A fresh open starts from an empty line, as the bridge does after it is plugged in.
        port->clear(QSerialPort::AllDirections);
        port->clearError();

        // Fast waits wake on the bytes' arrival instead of looking every millisecond.
        QObject::connect(port.get(), &QSerialPort::readyRead, [this] {
            if (arrived_)
                arrived_();
        });

        auto open = std::make_unique<QtPort>();
        open->port = std::move(port);
        open->pseudoTerminal = IsPseudoTerminal(st);
        return open;
    }

private:
    QSerialPort *Port(SI_HANDLE handle) {
        QtPort *open = Find<QtPort>(handle);
        return open ? open->port.get() : nullptr;
    }

    std::unique_ptr<OpenPort> OpenFailed(SI_STATUS *status, const std::string &path, int err) {
        OpenError(OpenFailureText(path, err));
        *status = err == ENOENT || err == ENODEV || err == ENXIO ? SI_DEVICE_NOT_FOUND : SI_DEVICE_IO_FAILED;
        return nullptr;
    }

    std::function<void()> arrived_;
};

} // namespace

BridgeBackend &SerialBridge() {
    static SerialBackend backend;
    return backend;
}

std::unique_ptr<BridgeBackend> MakeSerialBridge() {
    return std::make_unique<SerialBackend>();
}

namespace {
// The loop sleeps in Qt's dispatcher, which runs the ports' notifiers, so that an answer already
// received is taken in and not lost if the port goes away before it is read; it wakes on the timeout
// or when the loop's wake-up descriptor becomes readable.
void SleepInQtDispatcher(int timeoutMs, int wakeDescriptor) {
    static QTimer *timeout = nullptr;
    if (!timeout) {
        timeout = new QTimer(QCoreApplication::instance());
        timeout->setSingleShot(true);
        timeout->setTimerType(Qt::PreciseTimer);
        QObject::connect(timeout, &QTimer::timeout, [] {});
        auto *notifier =
            new QSocketNotifier(wakeDescriptor, QSocketNotifier::Read, QCoreApplication::instance());
        QObject::connect(notifier, &QSocketNotifier::activated, [] { DrainWakeups(); });
    }
    timeout->start(timeoutMs);
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    timeout->stop();
}
} // namespace

void PrepareSerialBridgeForLoop(int &argc, char **argv) {
    if (!QCoreApplication::instance())
        new QCoreApplication(argc, argv); // for the rest of the program
    SetDispatcherSleep(&SleepInQtDispatcher);
}

std::vector<std::string> ListBridgePorts(BridgeWay) {
    std::vector<std::string> paths;
    for (const ListedPort &entry : ListBridges())
        paths.push_back(entry.name);
    return paths;
}

std::string BridgeIdentity(const std::string &port) {
    return PortIdentity(port);
}

namespace {

// Where a bridge is plugged in: its USB device's place on the bus ("usb 1-1.2", the hub ports on the way),
// and the /dev/serial/by-path link udev makes for it, which a slot is best named by.
std::string UsbPlaceOf(const std::string &port) {
    std::string place;
    const std::filesystem::path device = SysfsDevice(port);
    for (std::filesystem::path at = device; !device.empty() && at.has_relative_path(); at = at.parent_path())
        if (!SysfsLine(at / "busnum").empty()) {
            place = "usb " + at.filename().string();
            break;
        }
    std::error_code ec;
    for (const auto &link : std::filesystem::directory_iterator("/dev/serial/by-path", ec))
        if (std::filesystem::equivalent(link.path(), port, ec)) {
            place += (place.empty() ? "" : ", ") + link.path().string();
            break;
        }
    return place;
}

} // namespace

std::vector<BridgeSeen> SeeBridges(BridgeWay) {
    std::vector<BridgeSeen> seen;
    for (const ListedPort &entry : ListBridges()) {
        BridgeSeen bridge{entry.name, entry.serialNumber, UsbPlaceOf(entry.name), true, {}};
        // Looked at as the open would find it, without opening the port (which would reset some boards).
        if (::access(entry.name.c_str(), R_OK | W_OK) != 0)
            bridge.refusal = OpenFailureText(entry.name, errno);
        else
            for (const std::string &name : PortLockNames(entry.name))
                if (const PortLockHolder holder = ReadPortLock(PortLockFile(name));
                    holder.running && holder.pid != ::getpid() && bridge.refusal.empty())
                    bridge.refusal = OpenFailureText(entry.name, EBUSY) + PortLockNote(name);
        seen.push_back(std::move(bridge));
    }
    return seen;
}

std::string BridgePlugging(const std::string &port) {
    struct stat st {};
    if (::stat(port.c_str(), &st) != 0 || !S_ISCHR(st.st_mode))
        return {};
    // A USB bridge: the USB device the tty hangs from, numbered afresh on its bus at each plugging (udev's
    // change of the node's rights after it is made does not touch it).
    const std::filesystem::path device = SysfsDevice(port);
    if (!device.empty()) {
        for (std::filesystem::path at = device; at.has_relative_path(); at = at.parent_path()) {
            const std::string bus = SysfsLine(at / "busnum"), number = SysfsLine(at / "devnum");
            if (!bus.empty() && !number.empty())
                return "usb " + bus + "-" + number + " " + SysfsLine(at / "serial");
        }
    }
    // Else the node itself: devtmpfs makes a new one at each plugging, and devpts gives a pseudo-terminal
    // number taken again a new change time.
    return "node " + std::to_string(st.st_ino) + " " + std::to_string(st.st_ctim.tv_sec) + "." +
           std::to_string(st.st_ctim.tv_nsec);
}

bool PortPresent(const std::string &port) {
    // As an open looks at it first: through links, to a character device.
    struct stat st {};
    return ::stat(port.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}
