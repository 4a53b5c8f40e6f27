// Any bytes as the settings file, in whatever encoding they look like: read the program's keys, write some,
// and read the written file back.
#include "IniFile.h"
#include "MemFile.h"

#include <climits>
#include <string_view>

namespace {

struct Key {
    const char *section;
    const char *key;
};

// The program's own keys, and one nobody writes.
const Key Keys[] = {
    {"Port", "Device"},        {"LastFile", "FName"}, {"LastFile", "FileOpenExt"},
    {"Counter", "Cnt"},        {"WindowPos", "Left"}, {"MCtype", "MC"},
    {"SaveTo Hex/Bin", "bin"}, {"Port", "BodRate"},   {"Somebody", "Else"},
};

std::string_view Trim(std::string_view s) {
    while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ')
        s.remove_prefix(1);
    while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ')
        s.remove_suffix(1);
    return s;
}

// What reading a written value gives: one line, without blanks around it.
std::string AsRead(std::string_view value) {
    std::string out(value);
    for (char &c : out)
        if (c == '\r' || c == '\n')
            c = ' ';
    return std::string(Trim(out));
}

struct Snapshot {
    std::string text[std::size(Keys)];
    int integer[std::size(Keys)];
    bool flag[std::size(Keys)];
    bool section[std::size(Keys)];
};

Snapshot Read(const IniFile &ini) {
    Snapshot s;
    for (std::size_t i = 0; i < std::size(Keys); ++i) {
        s.text[i] = ini.ReadString(Keys[i].section, Keys[i].key, "\x01none");
        s.integer[i] = ini.ReadInteger(Keys[i].section, Keys[i].key, -12345);
        s.flag[i] = ini.ReadBool(Keys[i].section, Keys[i].key, true);
        s.section[i] = ini.SectionExists(Keys[i].section);
        int parsed = 0;
        if (IniFile::ParseInteger(s.text[i], parsed))
            FUZZ_CHECK(parsed == s.integer[i] && s.flag[i] == (parsed != 0));
    }
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static MemFile file;
    file.Set(data, size);

    IniFile ini(file.Path());
    const bool loaded = ini.Load();
    FUZZ_CHECK(loaded == (size <= IniFile::MaxFileSize));
    const Snapshot before = Read(ini);

    // Values to write come from the input too: its head as a string, its first bytes as a number.
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);
    const std::string text(bytes.substr(0, 40));
    int number = 0;
    for (std::size_t i = 0; i < 4 && i < size; ++i)
        number = static_cast<int>(static_cast<unsigned>(number) << 8 | data[i]);
    const int negated = number == INT_MIN ? 0 : -number;
    const bool flag = size % 2 == 1;

    ini.WriteString("LastFile", "FName", text);
    ini.WriteInteger("Counter", "Cnt", number);
    ini.WriteBool("SaveTo Hex/Bin", "bin", flag);
    ini.WriteInteger("Fuzz New", "Value", negated);

    // The written file, read again, is in the encoding it was read in (or UTF-8 with a mark where
    // Windows-1251 cannot hold a value), gives the written values (what is no UTF-8 in them as U+FFFD) and
    // keeps every key we did not write.
    const std::string written = ini.Bytes();
    file.Set(written);
    IniFile again(file.Path());
    FUZZ_CHECK(again.Load() == (written.size() <= IniFile::MaxFileSize));
    if (written.size() > IniFile::MaxFileSize)
        return 0;
    FUZZ_CHECK(again.Encoding() == ini.Encoding() || again.Encoding() == TextEncoding::Utf8Bom);
    std::string valid;
    EncodeText(text, TextEncoding::Utf8, valid);
    FUZZ_CHECK(again.ReadString("LastFile", "FName", "\x01none") == AsRead(valid));
    FUZZ_CHECK(again.ReadInteger("Counter", "Cnt", 0) == number);
    FUZZ_CHECK(again.ReadBool("SaveTo Hex/Bin", "bin", !flag) == flag);
    FUZZ_CHECK(again.ReadInteger("Fuzz New", "Value", 0) == negated);
    const Snapshot after = Read(again);
    for (std::size_t i = 0; i < std::size(Keys); ++i) {
        const std::string_view name = Keys[i].key;
        FUZZ_CHECK(after.section[i] || !before.section[i]);
        if (name == "FName" || name == "Cnt" || name == "bin")
            continue;
        FUZZ_CHECK(after.text[i] == before.text[i]);
        FUZZ_CHECK(after.integer[i] == before.integer[i]);
        FUZZ_CHECK(after.flag[i] == before.flag[i]);
    }
    return 0;
}
