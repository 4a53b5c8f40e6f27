#include "IniFile.h"
#include "Utf8Path.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>

#ifdef _WIN32
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

#ifdef _WIN32
constexpr std::string_view Eol = "\r\n";
#else
constexpr std::string_view Eol = "\n";
#endif

bool IsBlank(char c) {
    return static_cast<unsigned char>(c) <= ' ';
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameName(std::string_view a, std::string_view b) {
    a = Trim(a);
    b = Trim(b);
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i]))
            return false;
    return true;
}

// A line break inside a name or value would split it into lines of its own on the next read.
std::string OneLine(std::string_view s) {
    std::string out(s);
    for (char &c : out)
        if (c == '\r' || c == '\n')
            c = ' ';
    return out;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    c = Lower(c);
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

#ifndef _WIN32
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
#endif

} // namespace

IniFile::IniFile(std::string path) : path_(std::move(path)) {}

IniFile::Line IniFile::ParseLine(std::string text) {
    Line line;
    std::string_view t = Trim(text);
    if (t.empty()) {
        line.kind = Kind::Blank;
    } else if (t.front() == ';' || t.front() == '#') {
        line.kind = Kind::Comment;
    } else if (t.front() == '[') {
        std::size_t close = t.find(']');
        if (close != std::string_view::npos) {
            line.kind = Kind::Section;
            line.name = Trim(t.substr(1, close - 1));
        }
    } else if (std::size_t eq = t.find('='); eq != std::string_view::npos) {
        std::string_view key = Trim(t.substr(0, eq));
        if (!key.empty()) {
            line.kind = Kind::Entry;
            line.name = key;
            line.value = Trim(t.substr(eq + 1));
        }
    }
    line.text = std::move(text);
    return line;
}

void IniFile::Parse(std::string_view text) {
    lines_.clear();
    // The mark is not written back, so every one must go here: a second one left in the first line
    // would hide it now and reveal it after the next save.
    while (text.starts_with("\xEF\xBB\xBF"))
        text.remove_prefix(3);
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view raw = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (raw.ends_with('\r'))
            raw.remove_suffix(1);
        lines_.push_back(ParseLine(std::string(raw)));
    }
}

bool IniFile::Load() {
    lines_.clear();
    std::FILE *f = OpenUtf8(path_, "rb");
    if (!f)
        return false;
    std::string text;
    char buf[16384];
    bool ok = true;
    for (;;) {
        std::size_t n = std::fread(buf, 1, sizeof buf, f);
        text.append(buf, n);
        if (text.size() > MaxFileSize) {
            ok = false;
            break;
        }
        if (n < sizeof buf) {
            ok = !std::ferror(f);
            break;
        }
    }
    std::fclose(f);
    if (!ok)
        return false;
    Parse(text);
    return true;
}

std::string IniFile::Text() const {
    std::string out;
    for (const Line &line : lines_) {
        out += line.text;
        out += Eol;
    }
    return out;
}

bool IniFile::Save() const {
    // Keep a read-only settings file as it is, as the classic writer would.
    std::error_code ec;
    if (std::filesystem::exists(Utf8Path(path_), ec)) {
#ifdef _WIN32
        if (::_waccess(Utf8Path(path_).c_str(), 2) != 0)
            return false;
#else
        if (::access(path_.c_str(), W_OK) != 0)
            return false;
#endif
    }

#ifdef _WIN32
    std::string tmp = path_ + ".tmp-" + std::to_string(::_getpid());
#else
    std::string tmp = path_ + ".tmp-" + std::to_string(::getpid());
#endif
    std::FILE *f = OpenUtf8(tmp, "wb");
    if (!f)
        return false;
#ifndef _WIN32
    // The new file takes the place of the old one: give it the old one's permissions.
    struct stat st;
    if (::stat(path_.c_str(), &st) == 0)
        ::fchmod(::fileno(f), st.st_mode & 07777);
#endif

    std::string text = Text();
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size() && std::fflush(f) == 0;
#ifdef _WIN32
    ok = ok && ::_commit(::_fileno(f)) == 0;
#else
    ok = ok && ::fsync(::fileno(f)) == 0;
#endif
    ok = std::fclose(f) == 0 && ok;
    if (ok) {
#ifdef _WIN32
        // The call made for it: replaces in one step, and returns only once the move is on the disk.
        ok = ::MoveFileExW(Utf8Path(tmp).c_str(), Utf8Path(path_).c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
#else
        std::filesystem::rename(tmp, path_, ec);
        ok = !ec;
#endif
    }
    if (!ok) {
        std::filesystem::remove(Utf8Path(tmp), ec);
        return false;
    }
#ifndef _WIN32
    SyncFolder(path_);
#endif
    return true;
}

bool IniFile::SectionExists(std::string_view section) const {
    for (const Line &line : lines_)
        if (line.kind == Kind::Section && SameName(line.name, section))
            return true;
    return false;
}

const IniFile::Line *IniFile::FindEntry(std::string_view section, std::string_view key) const {
    bool inSection = false;
    for (const Line &line : lines_) {
        if (line.kind == Kind::Section)
            inSection = SameName(line.name, section);
        else if (inSection && line.kind == Kind::Entry && SameName(line.name, key))
            return &line;
    }
    return nullptr;
}

std::string IniFile::ReadString(std::string_view section, std::string_view key,
                                std::string_view defaultValue) const {
    const Line *line = FindEntry(section, key);
    return line ? line->value : std::string(defaultValue);
}

bool IniFile::ParseInteger(std::string_view text, int &value) {
    text = Trim(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    int base = 10;
    if (text.starts_with("0x") || text.starts_with("0X")) {
        base = 16;
        text.remove_prefix(2);
    } else if (text.starts_with('$')) {
        base = 16;
        text.remove_prefix(1);
    }
    if (text.empty())
        return false;

    // Hexadecimal takes the full 32 bits, as a bit pattern; decimal must fit a signed int.
    const std::uint64_t limit = base == 16 ? 0xFFFFFFFFu : negative ? 0x80000000u : 0x7FFFFFFFu;
    std::uint64_t magnitude = 0;
    for (char c : text) {
        int digit = HexDigit(c);
        if (digit < 0 || digit >= base)
            return false;
        magnitude = magnitude * base + digit;
        if (magnitude > limit)
            return false;
    }
    std::uint32_t bits = static_cast<std::uint32_t>(magnitude);
    if (negative)
        bits = 0u - bits;
    value = static_cast<std::int32_t>(bits);
    return true;
}

int IniFile::ReadInteger(std::string_view section, std::string_view key, int defaultValue) const {
    const Line *line = FindEntry(section, key);
    int value;
    return line && ParseInteger(line->value, value) ? value : defaultValue;
}

bool IniFile::ReadBool(std::string_view section, std::string_view key, bool defaultValue) const {
    const Line *line = FindEntry(section, key);
    int value;
    return line && ParseInteger(line->value, value) ? value != 0 : defaultValue;
}

void IniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
    const std::string name = OneLine(Trim(key));
    const std::string text = OneLine(value);

    // The first occurrence of the key is the one that is read, so it is the one to change. A new
    // key goes after the last non-blank line of the section's first block.
    bool inSection = false;
    bool firstBlock = false;
    bool seenSection = false;
    std::size_t insertAt = 0;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        Line &line = lines_[i];
        if (line.kind == Kind::Section) {
            inSection = SameName(line.name, section);
            firstBlock = inSection && !seenSection;
            seenSection = seenSection || inSection;
            if (firstBlock)
                insertAt = i + 1;
            continue;
        }
        if (!inSection)
            continue;
        if (line.kind == Kind::Entry && SameName(line.name, name)) {
            line = ParseLine(line.name + "=" + text);
            return;
        }
        if (firstBlock && line.kind != Kind::Blank)
            insertAt = i + 1;
    }

    if (seenSection) {
        lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(insertAt), ParseLine(name + "=" + text));
        return;
    }
    if (!lines_.empty() && lines_.back().kind != Kind::Blank)
        lines_.push_back(ParseLine(""));
    lines_.push_back(ParseLine("[" + OneLine(Trim(section)) + "]"));
    lines_.push_back(ParseLine(name + "=" + text));
}

void IniFile::WriteInteger(std::string_view section, std::string_view key, int value) {
    WriteString(section, key, std::to_string(value));
}

void IniFile::WriteBool(std::string_view section, std::string_view key, bool value) {
    WriteString(section, key, value ? "1" : "0");
}

IniFileLock::IniFileLock(const std::string &iniPath, std::chrono::milliseconds wait)
    : path_(iniPath + ".lock") {
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + wait;
    const auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); };
#ifdef _WIN32
    // Removed by the system once the last handle to it is closed; until then it cannot be made anew, so
    // every holder locks the same file. While its removal is pending it cannot be opened: try again.
    const auto deniedUntil = Clock::now() + std::chrono::seconds(1);
    for (;;) {
        HANDLE h = ::CreateFileW(Utf8Path(path_).c_str(), GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            if (::GetLastError() != ERROR_ACCESS_DENIED || Clock::now() >= deniedUntil)
                return;
            pause();
            continue;
        }
        for (;;) {
            OVERLAPPED at{};
            if (::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
                handle_ = h;
                return;
            }
            if (::GetLastError() != ERROR_LOCK_VIOLATION && ::GetLastError() != ERROR_IO_PENDING) {
                ::CloseHandle(h);
                return;
            }
            if (Clock::now() >= end) {
                ::CloseHandle(h);
                timedOut_ = true;
                return;
            }
            pause();
        }
    }
#else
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
            pause();
        }
        // The holder before removed the file it locked as it let go: only the file now at the path counts.
        struct stat held, there;
        if (::fstat(fd, &held) == 0 && ::stat(path_.c_str(), &there) == 0 && held.st_dev == there.st_dev &&
            held.st_ino == there.st_ino) {
            fd_ = fd;
            return;
        }
        ::close(fd);
    }
#endif
}

IniFileLock::~IniFileLock() {
#ifdef _WIN32
    if (handle_) {
        OVERLAPPED at{};
        ::UnlockFileEx(static_cast<HANDLE>(handle_), 0, 1, 0, &at);
        ::CloseHandle(static_cast<HANDLE>(handle_));
    }
#else
    // Removed while still held, so that whoever opened it meanwhile sees it is gone and looks again.
    if (fd_ >= 0) {
        ::unlink(path_.c_str());
        ::close(fd_);
    }
#endif
}
