/*
 * Turns the bytes of a settings file into a list of classified lines and back. Loading decodes
 * them to UTF-8, then parsing gives each line a kind and, for sections and entries, a trimmed name
 * and value beside its raw text. Lookups and edits walk that list from the top, tracking which
 * section they are in. Saving joins the raw texts again, so a line that no write touched keeps its
 * wording. Writes change memory only, until Save is called.
 */
#include "IniFile.h"
#include "Utf8Path.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <utility>

namespace {

// Control characters, tabs among them, count as blank. The cast matters where char is signed: the
// UTF-8 byte 0xD0 would be -48 there and pass as a blank, so Trim would eat letters.
bool IsBlank(char c) {
    return static_cast<unsigned char>(c) <= ' ';
}

// The result is a view into the caller's characters and must not outlive them.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

// Only ASCII letters change; the bytes of longer UTF-8 characters pass through untouched, whatever
// the locale.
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

// Letters give 10 to 15 whatever base the caller reads in, so ParseInteger has to compare the
// digit with its base.
int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    c = Lower(c);
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

} // namespace

IniFile::IniFile(std::string path) : path_(std::move(path)) {}

// A line that fits no form, such as "[Port" without its bracket, text without '=' or "=5" without
// a key, stays Kind::Other: it is written back but no lookup finds it.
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
        // The split is at the first '=', so "a = b=c" gives the key "a" and the value "b=c".
        std::string_view key = Trim(t.substr(0, eq));
        if (!key.empty()) {
            line.kind = Kind::Entry;
            line.name = key;
            line.value = Trim(t.substr(eq + 1));
        }
    }
    // Moved last, because t and the pieces cut from it are views into this string; name and value
    // are copies by now.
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
        // Without a further '\n' the rest of the text is the last line. A final '\n' adds no empty
        // line: "a\nb\n" gives two lines.
        std::size_t end = text.find('\n');
        std::string_view raw = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (raw.ends_with('\r'))
            raw.remove_suffix(1);
        lines_.push_back(ParseLine(std::string(raw)));
    }
}

ReadOutcome IniFile::LoadFile() {
    // Reset before the read, so that a failed load leaves no lines, marks or encoding from an
    // earlier one.
    lines_.clear();
    notText_.clear();
    encoding_ = TextEncoding::Utf8;
    std::string bytes;
    const ReadOutcome outcome = ReadWholeFile(path_, MaxFileSize, bytes);
    if (outcome != ReadOutcome::Done)
        return outcome;
    const DecodedText decoded = DecodeText(bytes);
    encoding_ = decoded.encoding;
    Parse(decoded.utf8);
    // A file may hold U+FFFD as proper text, so the lines are searched only when decoding had to
    // replace something.
    if (decoded.replaced)
        for (std::size_t i = 0; i < lines_.size(); ++i)
            if (lines_[i].text.find(ReplacementCharacter) != std::string::npos)
                notText_.push_back(static_cast<int>(i + 1));
    return outcome;
}

// Each line gets LineEnd(), the last one too, whatever ended it in the file.
std::string IniFile::Text() const {
    std::string out;
    for (const Line &line : lines_) {
        out += line.text;
        out += LineEnd();
    }
    return out;
}

std::string IniFile::Bytes() const {
    const std::string text = Text();
    std::string bytes;
    // encoding_ stays as it was after the fallback, so the next call tries the file's own encoding
    // first again.
    if (!EncodeText(text, encoding_, bytes))
        EncodeText(text, TextEncoding::Utf8Bom, bytes);
    return bytes;
}

bool IniFile::Save() const {
    return ReplaceFileText(path_, Bytes());
}

bool IniFile::SectionExists(std::string_view section) const {
    for (const Line &line : lines_)
        if (line.kind == Kind::Section && SameName(line.name, section))
            return true;
    return false;
}

// Each section header decides anew whether the lines below it belong, which is what joins repeated
// blocks. The entries are copies and stay valid after later writes.
std::vector<IniFile::Entry> IniFile::EntriesOf(std::string_view section) const {
    std::vector<Entry> entries;
    bool inSection = false;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        const Line &line = lines_[i];
        if (line.kind == Kind::Section)
            inSection = SameName(line.name, section);
        else if (inSection && line.kind == Kind::Entry)
            entries.push_back({line.name, line.value, static_cast<int>(i + 1)});
    }
    return entries;
}

// The pointer leads into lines_ and is good only until that list changes. The search starts
// outside any section, so an entry above the first header is not found even for an empty section
// name.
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

int IniFile::LineOf(std::string_view section, std::string_view key) const {
    const Line *line = FindEntry(section, key);
    // The distance from the start of the list is the index: the third line has index 2 and gives
    // 3.
    return line ? static_cast<int>(line - lines_.data()) + 1 : 0;
}

bool IniFile::IsNotText(int line) const {
    return line > 0 && std::find(notText_.begin(), notText_.end(), line) != notText_.end();
}

// On failure value is left untouched. The sign comes before the prefix, so "-0x10" gives -16,
// while "$FFFFFFFF" gives -1.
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
    // Refuses a sign or a prefix with no digits after it, such as "-" or "0x".
    if (text.empty())
        return false;

    // Hexadecimal takes the full 32 bits, as a bit pattern; decimal must fit a signed int.
    const std::uint64_t limit = base == 16 ? 0xFFFFFFFFu : negative ? 0x80000000u : 0x7FFFFFFFu;
    std::uint64_t magnitude = 0;
    for (char c : text) {
        int digit = HexDigit(c);
        if (digit < 0 || digit >= base)
            return false;
        // Checking the limit after each digit keeps magnitude within 32 bits before the next step,
        // so the 64-bit product cannot overflow however long the text is.
        magnitude = magnitude * base + digit;
        if (magnitude > limit)
            return false;
    }
    // Negated as unsigned, because a signed negation would overflow for "-2147483648": 0u -
    // 0x80000000 is 0x80000000 again, which converts to the lowest int.
    std::uint32_t bits = static_cast<std::uint32_t>(magnitude);
    if (negative)
        bits = 0u - bits;
    value = static_cast<std::int32_t>(bits);
    return true;
}

int IniFile::ReadInteger(std::string_view section, std::string_view key, int defaultValue) const {
    const Line *line = FindEntry(section, key);
    int value;
    // value has no content until ParseInteger succeeds, so it may be read only on that branch.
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
    // Later blocks of the section are still searched for the key, but only the first one moves
    // insertAt.
    bool firstBlock = false;
    bool seenSection = false;
    std::size_t insertAt = 0;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        Line &line = lines_[i];
        if (line.kind == Kind::Section) {
            inSection = SameName(line.name, section);
            firstBlock = inSection && !seenSection;
            seenSection = seenSection || inSection;
            // An empty section takes its new key directly below the header.
            if (firstBlock)
                insertAt = i + 1;
            continue;
        }
        if (!inSection)
            continue;
        if (line.kind == Kind::Entry && SameName(line.name, name)) {
            // The key keeps the file's spelling, but indentation and blanks around '=' go: "  Port
            // = 1" written with 2 becomes "Port=2".
            line = ParseLine(line.name + "=" + text);
            return;
        }
        // Comments and odd lines count as content. With a header at index 0, an entry at 1 and a
        // blank at 2, insertAt ends as 2, ahead of the blank.
        if (firstBlock && line.kind != Kind::Blank)
            insertAt = i + 1;
    }

    if (seenSection) {
        lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(insertAt), ParseLine(name + "=" + text));
        return;
    }
    // A blank line sets the new section apart, unless the file is empty or already ends with one.
    if (!lines_.empty() && lines_.back().kind != Kind::Blank)
        lines_.push_back(ParseLine(""));
    lines_.push_back(ParseLine("[" + OneLine(Trim(section)) + "]"));
    lines_.push_back(ParseLine(name + "=" + text));
}

void IniFile::WriteInteger(std::string_view section, std::string_view key, int value) {
    WriteString(section, key, std::to_string(value));
}

// Written as digits because ReadBool takes integers only; a word such as "true" would read as the
// default.
void IniFile::WriteBool(std::string_view section, std::string_view key, bool value) {
    WriteString(section, key, value ? "1" : "0");
}
