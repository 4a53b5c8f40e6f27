#pragma once

#include "Files.h"
#include "TextEncoding.h"

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// A classic Windows INI file held in memory as its lines, so that writing it back keeps every
// section, key, comment and odd line we do not know about, in place.
//
// The file is read in the encoding it is in (TextEncoding: a mark says UTF-8 or UTF-16; without one,
// valid UTF-8 is UTF-8 and anything else Windows-1251) and held as UTF-8; it is written back in that
// encoding, a new file as UTF-8 without a mark. A Windows-1251 file that comes to hold a character
// Windows-1251 has no place for is written as UTF-8 with a mark instead, so that nothing is lost.
//
// Reading: section and key names compare case-insensitively (ASCII letters), blanks around names
// and values are dropped, lines starting with ';' or '#' are comments, the first occurrence of a
// key wins and a section that appears twice counts as one. Lines before the first section belong
// to no section; they are kept but cannot be read.
//
// Writing changes the first occurrence of a key, adds a new key at the end of its section (before
// the section's trailing blank lines) and a new section at the end of the file. Values are stored
// as given, without quoting; line breaks inside a value are written as blanks.
class IniFile {
public:
    // Files larger than this are not read: a settings file is a few hundred bytes.
    static constexpr std::size_t MaxFileSize = 1024 * 1024;

    explicit IniFile(std::string path);

    const std::string &Path() const { return path_; }

    // Reads the file, replacing what is held. A missing, unreadable or oversized file, or one that is
    // not a regular file (never waited on), reads as empty and gives false; LoadFile says which.
    bool Load() { return LoadFile() == ReadOutcome::Done; }
    ReadOutcome LoadFile();

    // Writes everything to a temporary file beside the real one and renames it over it, so the
    // real file is either the old one or the new one, never half of each; a link is written through to
    // its target. False on any failure, in which case the temporary file is removed and the real file is
    // untouched.
    bool Save() const;

    bool SectionExists(std::string_view section) const;
    // The entries of a section (every block of it), in the file's order, each with its line from 1; a key
    // given twice is listed twice.
    struct Entry {
        std::string key, value;
        int line = 0;
    };
    std::vector<Entry> EntriesOf(std::string_view section) const;

    std::string ReadString(std::string_view section, std::string_view key,
                           std::string_view defaultValue) const;
    // Decimal, optionally signed; "0x" or "$" followed by hexadecimal digits is hexadecimal (up to
    // eight digits, wrapping to a negative number above 0x7FFFFFFF). Anything else gives the default.
    int ReadInteger(std::string_view section, std::string_view key, int defaultValue) const;
    // Any integer other than 0 is true; a value that is not an integer gives the default.
    bool ReadBool(std::string_view section, std::string_view key, bool defaultValue) const;

    void WriteString(std::string_view section, std::string_view key, std::string_view value);
    void WriteInteger(std::string_view section, std::string_view key, int value);
    void WriteBool(std::string_view section, std::string_view key, bool value);

    // The file's text, as UTF-8.
    std::string Text() const;
    // The encoding the file was read in, and is written in.
    TextEncoding Encoding() const { return encoding_; }
    // The bytes Save would write.
    std::string Bytes() const;
    // The lines (from 1) that held bytes which are no text in the file's encoding: they read with U+FFFD
    // in their place, and a value there is not what the file meant.
    const std::vector<int> &NotTextLines() const { return notText_; }
    // The line (from 1) of the key ReadString reads, 0 when there is none.
    int LineOf(std::string_view section, std::string_view key) const;
    // Whether that line is one of NotTextLines: its value is not what the file meant.
    bool IsNotText(int line) const;

    // Parses an integer value the way ReadInteger does; false when it is not one.
    static bool ParseInteger(std::string_view text, int &value);

private:
    enum class Kind { Blank, Comment, Section, Entry, Other };
    struct Line {
        std::string text; // as in the file, without the line end
        Kind kind = Kind::Other;
        std::string name;  // section name or key, trimmed
        std::string value; // entry value, trimmed
    };

    static Line ParseLine(std::string text);
    void Parse(std::string_view text);
    const Line *FindEntry(std::string_view section, std::string_view key) const;

    std::string path_;
    std::vector<Line> lines_;
    TextEncoding encoding_ = TextEncoding::Utf8;
    std::vector<int> notText_;
};

// The advisory lock that every program writing a settings file holds from its read to the replace that
// follows, so that none of them loses what another wrote in between (two stations counting boards into
// one folder). It is taken on a lock file beside the settings file, PATH.lock, not on the settings file:
// the replace puts a new file where the old one was, and a lock on the old one would not guard the new.
// For a settings file that is a link, beside the link's target, which is the file replaced.
// The lock file is removed when the lock is let go; one left behind by a crash is taken over by the next
// holder. Where no lock file can be made (a folder that cannot be written), it goes on without one:
// nothing can replace the settings file there either. TimedOut: another program held the lock for the
// whole wait, and the settings file must be left alone.
class IniFileLock : public FileLock {
public:
    explicit IniFileLock(const std::string &iniPath,
                         std::chrono::milliseconds wait = std::chrono::milliseconds(10000))
        : FileLock(PathFor(iniPath), wait) {}

    // The lock file of the settings file at iniPath.
    static std::string PathFor(const std::string &iniPath) {
        const std::string target = LinkTarget(iniPath);
        return (target.empty() ? iniPath : target) + ".lock";
    }
};
