// Files as the settings and the update record need them: a whole-file replace that never leaves half of
// each, an advisory lock between programs, a line appended whole among other writers, a file's time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

// How a text file's lines end here: CRLF on Windows, LF elsewhere.
std::string_view LineEnd();

// What reading a small file whole found.
enum class ReadOutcome { Done, Missing, NotRegular, TooBig, Failed };

// Reads the file at path whole, if it holds at most maxSize bytes. Never waits: anything but a regular
// file (a pipe, a folder, a device) is refused unopened, or once open if the name changed meanwhile. The
// file may be replaced or removed while it is read (on Windows it is shared for deletion), so a reader
// never makes a writer fail.
ReadOutcome ReadWholeFile(const std::string &utf8Path, std::size_t maxSize, std::string &text);

// The file a name stands for: symbolic links followed, one after the other, to a name that is not one
// (which need not exist; a relative link is taken from the link's folder). Empty when the links go round.
std::string LinkTarget(const std::string &utf8Path);

// Writes text to a temporary file beside path (the same name with ".tmp-" and the process id), makes it
// durable and renames it over path, so that path is either the old file or the new one, never half of
// each. A symbolic link is written through: its target is replaced, the link stays. (On Windows a file
// another program has open cannot be replaced: the rename is tried again for up to 200 ms.) The new file
// keeps the old one's permissions. An existing file without write permission is left as it is, whoever runs
// the program (root included), and so is anything but a regular file. Temporary files beside path whose
// process has gone (a writer killed before its rename) are removed first. False on any failure, in which
// case the temporary file is removed and path is untouched.
bool ReplaceFileText(const std::string &utf8Path, std::string_view text);

// An advisory lock on the file at a path, made when missing, that every program taking the same lock
// respects; the system lets it go if the holder dies. The file is removed when the lock is let go, and
// one left behind by a crash is taken over by the next holder. flock on Linux, LockFileEx on Windows.
class FileLock {
public:
    // Waits up to `wait` for the lock (0: one try), and reports a lock it could not take in that time as
    // TimedOut, whatever kept it (on Windows also another program keeping the lock file open without
    // sharing, or the file being removed). Where the file cannot be made (a folder that cannot be
    // written), it goes on without one.
    FileLock(const std::string &utf8Path, std::chrono::milliseconds wait);
    ~FileLock();
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;

    // Another program held the lock for the whole wait.
    bool TimedOut() const { return timedOut_; }
    bool Held() const { return held_ != -1; }
    const std::string &Path() const { return path_; }

private:
    std::string path_;
    bool timedOut_ = false;
    std::intptr_t held_ = -1; // the descriptor or handle of the locked file
};

// Appends line and a line end to a regular file, under a lock that every writer of records takes, so
// that lines of several writers never mix; it begins on a fresh line when the file's last line has no
// end. Never waits for long: anything but a regular file (a pipe, a folder, a device) is refused with
// "not a regular file", and a file another program keeps locked (or, on Windows, open without sharing)
// for the few tries allowed with "locked by another program". A line that could not be written whole is
// taken back, so that every line of the file stays whole. False with the reason when it cannot.
bool AppendLine(const std::string &utf8Path, const std::string &line, std::string &error);

// When the file was last written: the date in the system's short date format, a blank, the time in its
// long time format (on Windows the user's regional formats, elsewhere the locale's); empty when it cannot
// be read.
std::string FileTimeText(const std::string &utf8Path);
// The same text for a last-write time already read (a file's time taken with its contents).
std::string FileTimeText(std::filesystem::file_time_type written);
