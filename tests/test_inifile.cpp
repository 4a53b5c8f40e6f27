/*
 * Checks reading, editing and saving of INI settings through IniFile, and the text encodings
 * underneath it. Put writes raw bytes, From loads them, the Read calls return a value or the
 * caller's default, and the Write calls change only the text in memory until Save puts it on disk.
 * Text shows the state in memory, Get the bytes in the file, and expected texts pass through
 * Written so that they can be spelled with \n alone. Save works through a temporary file in the
 * same folder, which is why many tests look for leftovers.
 */
#include "IniFile.h"
#include "support/LineEnds.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

class IniFileTest : public ::testing::Test {
protected:
    // Each test starts with an empty folder. mkdtemp creates it and writes the unique part over
    // the X's, so it needs a writable buffer and dir is taken only afterwards; on Windows the
    // process id and test name make the name unique. No file exists at path until a test puts or
    // saves one.
    void SetUp() override {
#ifdef _WIN32
        dir = fs::temp_directory_path() / ("inifile-" + std::to_string(getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
#else
        std::string tmpl = (fs::temp_directory_path() / "inifile-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
#endif
        path = (dir / "Tarnwick.ini").string();
    }
    // A test may stop on an assertion while its folder is read-only, so owner rights come back
    // before the removal. The error code keeps both calls from throwing.
    void TearDown() override {
        std::error_code ec;
        fs::permissions(dir, fs::perms::owner_all, ec);
        fs::remove_all(dir, ec);
    }

    static void Put(const fs::path &p, const std::string &text) {
        std::ofstream out(p, std::ios::binary);
        out << text;
    }
    // A missing file gives an empty string, just as an empty file does, so this alone cannot show
    // that a file exists.
    static std::string Get(const fs::path &p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Loads an object from the given file text.
    IniFile From(const std::string &text) {
        // The object stays tied to path, so a later Save overwrites the file written here. The
        // check is an EXPECT because ASSERT cannot leave a function that returns a value.
        Put(path, text);
        IniFile ini(path);
        EXPECT_TRUE(ini.Load());
        return ini;
    }
    bool TempFilesLeft(const fs::path &folder) const {
        // Only names directly in the folder are looked at. With the error code, a folder that
        // cannot be opened yields no entries and so false.
        std::error_code ec;
        for (const auto &entry : fs::directory_iterator(folder, ec))
            if (entry.path().filename().string().find(".tmp-") != std::string::npos)
                return true;
        return false;
    }

    fs::path dir;
    std::string path;
};

TEST_F(IniFileTest, WrittenValuesReadBackAfterSave) {
    IniFile ini(path);
    // There is no file yet, so Load reports false, but the object stays usable and the writes
    // start from empty text.
    EXPECT_FALSE(ini.Load());
    ini.WriteString("LastFile", "FName", "/home/op/прошивка v2.hex");
    ini.WriteInteger("Counter", "Cnt", 42);
    ini.WriteInteger("WindowPos", "Left", -1);
    // The smallest int has no positive counterpart, so writing a minus sign followed by the
    // negated value would overflow here.
    ini.WriteInteger("WindowPos", "Top", INT_MIN);
    ini.WriteBool("SaveTo Hex/Bin", "bin", true);
    ini.WriteBool("Port", "Stop-bits", false);
    // Written last, yet to a section that already exists, so it joins the LastFile block at the
    // top instead of opening a second one.
    ini.WriteString("LastFile", "FileOpenExt", "*.blc|*.blc|*.hex|*.hex|Any File|*.*");
    ASSERT_TRUE(ini.Save());
    EXPECT_FALSE(TempFilesLeft(dir));

    EXPECT_EQ(Get(path), Written("[LastFile]\n"
                                 "FName=/home/op/прошивка v2.hex\n"
                                 "FileOpenExt=*.blc|*.blc|*.hex|*.hex|Any File|*.*\n"
                                 "\n"
                                 "[Counter]\n"
                                 "Cnt=42\n"
                                 "\n"
                                 "[WindowPos]\n"
                                 "Left=-1\n"
                                 "Top=-2147483648\n"
                                 "\n"
                                 "[SaveTo Hex/Bin]\n"
                                 "bin=1\n"
                                 "\n"
                                 "[Port]\n"
                                 "Stop-bits=0\n"));

    IniFile again(path);
    ASSERT_TRUE(again.Load());
    // Each default below differs from the value stored, so a read that missed its entry would
    // show.
    EXPECT_EQ(again.ReadString("LastFile", "FName", ""), "/home/op/прошивка v2.hex");
    EXPECT_EQ(again.ReadString("LastFile", "FileOpenExt", ""), "*.blc|*.blc|*.hex|*.hex|Any File|*.*");
    EXPECT_EQ(again.ReadInteger("Counter", "Cnt", 0), 42);
    EXPECT_EQ(again.ReadInteger("WindowPos", "Left", 0), -1);
    EXPECT_EQ(again.ReadInteger("WindowPos", "Top", 0), INT_MIN);
    EXPECT_TRUE(again.ReadBool("SaveTo Hex/Bin", "bin", false));
    EXPECT_FALSE(again.ReadBool("Port", "Stop-bits", true));
    EXPECT_TRUE(again.SectionExists("LastFile"));
    EXPECT_FALSE(again.SectionExists("MCtype"));
    EXPECT_EQ(again.ReadInteger("MCtype", "MC", 7), 7);

    // Saving what was loaded, unchanged, gives the same bytes.
    ASSERT_TRUE(again.Save());
    EXPECT_EQ(Get(path), again.Text());
}

TEST_F(IniFileTest, WritingKeepsEverythingElseInPlace) {
    IniFile ini = From("; written by hand\n"
                       "orphan=1\n"
                       "\n"
                       "[Counter]\n"
                       "  Cnt = 5   \n"
                       "# note on the counter\n"
                       "garbage line without equals\n"
                       "\n"
                       "\n"
                       "[Mine]\n"
                       "colour=blue\n"
                       "=no key\n"
                       "[Port]\n"
                       "BodRate=6");
    ini.WriteInteger("Counter", "Cnt", 6);       // existing key: changed where it is
    ini.WriteInteger("Counter", "Extra", 1);     // new key: end of section, before its blank lines
    ini.WriteInteger("Port", "Parity", 2);       // new key in the last section, no final line end
    ini.WriteString("WindowPos", "Left", "100"); // new section at the end
    ASSERT_TRUE(ini.Save());
    // A rewritten entry is put down as key=value without the blanks it had, while the lines around
    // it stay as they are. Extra follows the last line of Counter that is not blank, although that
    // line is no entry. BodRate gains the line end it lacked before Parity is added.
    EXPECT_EQ(Get(path), Written("; written by hand\n"
                                 "orphan=1\n"
                                 "\n"
                                 "[Counter]\n"
                                 "Cnt=6\n"
                                 "# note on the counter\n"
                                 "garbage line without equals\n"
                                 "Extra=1\n"
                                 "\n"
                                 "\n"
                                 "[Mine]\n"
                                 "colour=blue\n"
                                 "=no key\n"
                                 "[Port]\n"
                                 "BodRate=6\n"
                                 "Parity=2\n"
                                 "\n"
                                 "[WindowPos]\n"
                                 "Left=100\n"));

    // Lines that are not entries are never read as one, and lines before the first section
    // belong to no section.
    EXPECT_EQ(ini.ReadString("Counter", "garbage line without equals", "d"), "d");
    EXPECT_EQ(ini.ReadString("Mine", "", "d"), "d");
    EXPECT_EQ(ini.ReadString("", "orphan", "d"), "d");
    EXPECT_EQ(ini.ReadString("Mine", "colour", ""), "blue");
}

TEST_F(IniFileTest, NewSectionAfterTrailingBlankGetsNoSecondBlank) {
    // The blank line already at the end serves as the separator; one is added only after a line
    // that is not blank. Empty text gets none, so its first section starts on the first line.
    IniFile ini = From("[A]\nx=1\n\n");
    ini.WriteString("B", "y", "2");
    EXPECT_EQ(ini.Text(), Written("[A]\nx=1\n\n[B]\ny=2\n"));

    IniFile empty(path + ".none");
    empty.WriteString("B", "y", "2");
    EXPECT_EQ(empty.Text(), Written("[B]\ny=2\n"));
}

TEST_F(IniFileTest, NamesCompareWithoutCaseAndBlanks) {
    IniFile ini = From("[ SaveTo Hex/Bin ]\n"
                       "  BIN  =  0  \n"
                       "[port]\n"
                       "bodrate=3\n");
    // Blanks at either end of a name are dropped but those inside it count, so two blanks between
    // the words make a different section.
    EXPECT_TRUE(ini.SectionExists("saveto hex/bin"));
    EXPECT_TRUE(ini.SectionExists("SAVETO HEX/BIN"));
    EXPECT_FALSE(ini.SectionExists("SaveTo  Hex/Bin"));
    EXPECT_FALSE(ini.ReadBool("SaveTo Hex/Bin", "bin", true));
    EXPECT_EQ(ini.ReadString("SaveTo Hex/Bin", "Bin", "d"), "0");
    EXPECT_EQ(ini.ReadInteger("Port", "BodRate", 6), 3);

    // Writing under another spelling changes the existing entry, keeping the file's spelling.
    ini.WriteInteger("PORT", "BODRATE", 5);
    ini.WriteBool("saveto hex/bin", "bin", true);
    // Only the value lines are rewritten. BIN loses its padding but keeps its capitals, and the
    // header keeps even the blanks inside its brackets.
    EXPECT_EQ(ini.Text(), Written("[ SaveTo Hex/Bin ]\n"
                                  "BIN=1\n"
                                  "[port]\n"
                                  "bodrate=5\n"));
}

TEST_F(IniFileTest, DuplicateKeysAndSectionsFirstOneWins) {
    IniFile ini = From("[Counter]\n"
                       "Cnt=1\n"
                       "cnt=2\n"
                       "[Port]\n"
                       "Parity=0\n"
                       "[counter]\n"
                       "Cnt=3\n"
                       "Only=4\n");
    EXPECT_EQ(ini.ReadInteger("Counter", "Cnt", -1), 1);
    EXPECT_EQ(ini.ReadInteger("Counter", "Only", -1), 4); // the two blocks are one section

    // A write changes the entry a read would find: the first match, in whichever block it stands.
    // So Cnt changes in the first block while cnt=2 and Cnt=3 stay, and Only changes in the
    // second. A key found in neither goes to the end of the first block.
    ini.WriteInteger("Counter", "Cnt", 10);
    ini.WriteInteger("Counter", "Only", 40);
    ini.WriteInteger("Counter", "New", 50);
    EXPECT_EQ(ini.Text(), Written("[Counter]\n"
                                  "Cnt=10\n"
                                  "cnt=2\n"
                                  "New=50\n"
                                  "[Port]\n"
                                  "Parity=0\n"
                                  "[counter]\n"
                                  "Cnt=3\n"
                                  "Only=40\n"));
    EXPECT_EQ(ini.ReadInteger("Counter", "Cnt", -1), 10);
    EXPECT_EQ(ini.ReadInteger("Counter", "New", -1), 50);
}

TEST_F(IniFileTest, IntegerValues) {
    struct Case {
        const char *text;
        bool number;
        int value;
    };
    // Decimal numbers must fit in an int, so 2147483648 is refused. Hex after 0x, 0X or $ may use
    // all 32 bits and is taken as a bit pattern, so 0xFFFFFFFF is -1. Its width is judged by
    // value, not by digit count: nine digits with leading zeros still give 16. A stray character
    // spoils the whole text, so 12abc is not read as 12.
    const Case cases[] = {
        {"0", true, 0},
        {"17", true, 17},
        {"+17", true, 17},
        {"-17", true, -17},
        {"007", true, 7},
        {"2147483647", true, INT_MAX},
        {"-2147483648", true, INT_MIN},
        {"0x1F", true, 31},
        {"0X1f", true, 31},
        {"$1F", true, 31},
        {"-0x10", true, -16},
        {"0x7FFFFFFF", true, INT_MAX},
        {"0xFFFFFFFF", true, -1},
        {"0x000000010", true, 16},
        {"2147483648", false, 0},
        {"-2147483649", false, 0},
        {"99999999999999999999", false, 0},
        {"0x100000000", false, 0},
        {"", false, 0},
        {"-", false, 0},
        {"0x", false, 0},
        {"$", false, 0},
        {"12abc", false, 0},
        {"abc", false, 0},
        {"1 2", false, 0},
        {"- 5", false, 0},
        {"1.5", false, 0},
        {"0x1G", false, 0},
        {"1F", false, 0},
        {"--1", false, 0},
        {"true", false, 0},
    };
    std::string text = "[S]\n";
    for (std::size_t i = 0; i < std::size(cases); ++i)
        text += "k" + std::to_string(i) + "=" + cases[i].text + "\n";
    IniFile ini = From(text);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        const std::string key = "k" + std::to_string(i);
        const int expected = c.number ? c.value : 12345;
        EXPECT_EQ(ini.ReadInteger("S", key, 12345), expected) << '"' << c.text << '"';
        // A bool is a number compared with 0, so -17 is true, while the word "true" is no number.
        // Asking with both defaults shows that the default decides only when the text cannot be
        // read.
        EXPECT_EQ(ini.ReadBool("S", key, true), c.number ? c.value != 0 : true) << '"' << c.text << '"';
        EXPECT_EQ(ini.ReadBool("S", key, false), c.number ? c.value != 0 : false) << '"' << c.text << '"';
    }
    EXPECT_EQ(ini.ReadInteger("S", "missing", -3), -3);
    EXPECT_TRUE(ini.ReadBool("S", "missing", true));
}

TEST_F(IniFileTest, StringValuesAreTrimmedAndKeptOnOneLine) {
    IniFile ini(path);
    ini.WriteString("S", "a", "  padded  ");
    ini.WriteString("S", "b", "x=y;z # not a comment");
    // Each CR and each LF becomes one blank, so \n gives one and \r\n two. Left in, they would
    // split the entry and [Injected] would read back as a section.
    ini.WriteString("S", "c", "two\nlines\r\n[Injected]");
    ini.WriteString("S", "d", "");
    ASSERT_TRUE(ini.Save());
    IniFile again(path);
    ASSERT_TRUE(again.Load());
    EXPECT_EQ(again.ReadString("S", "a", "d"), "padded");
    EXPECT_EQ(again.ReadString("S", "b", "d"), "x=y;z # not a comment");
    EXPECT_EQ(again.ReadString("S", "c", "d"), "two lines  [Injected]");
    // A key with an empty value exists, so the answer is empty and not the default.
    EXPECT_EQ(again.ReadString("S", "d", "d"), "");
    EXPECT_FALSE(again.SectionExists("Injected"));
}

TEST_F(IniFileTest, ReadsBomAndCrLf) {
    // The mark has to be taken off before lines are read, or the first line would not begin with a
    // bracket and Counter would not be found.
    IniFile ini = From("\xEF\xBB\xBF[Counter]\r\nCnt=9\r\n\r\n; c\r\n[MCtype]\r\nMC=0x1\r\n");
    EXPECT_TRUE(ini.SectionExists("Counter"));
    EXPECT_EQ(ini.ReadInteger("Counter", "Cnt", 0), 9);
    EXPECT_EQ(ini.ReadInteger("MCtype", "MC", 0), 1);
    ini.WriteInteger("Counter", "Cnt", 10);
    ASSERT_TRUE(ini.Save());
    // Written back as it came: UTF-8 with its mark.
    EXPECT_EQ(Get(path), "\xEF\xBB\xBF" + Written("[Counter]\nCnt=10\n\n; c\n[MCtype]\nMC=0x1\n"));
}

// Saving must not change what the file says, even when an editor put the byte order mark in twice.
TEST_F(IniFileTest, RepeatedBomReadsTheSameBeforeAndAfterSaving) {
    IniFile ini = From("\xEF\xBB\xBF\xEF\xBB\xBF[Somebody]\nElse=1\n");
    EXPECT_EQ(ini.ReadInteger("Somebody", "Else", 0), 1);
    ini.WriteInteger("Counter", "Cnt", 3);
    ASSERT_TRUE(ini.Save());
    IniFile again(path);
    ASSERT_TRUE(again.Load());
    EXPECT_EQ(again.ReadInteger("Somebody", "Else", 0), 1);
    EXPECT_EQ(Get(path), "\xEF\xBB\xBF" + Written("[Somebody]\nElse=1\n\n[Counter]\nCnt=3\n"));
}

// A settings file as each editor or program of these PCs writes it: read in its encoding, Russian names
// intact, and written back in the same encoding with nothing else changed.
TEST_F(IniFileTest, EachEncodingIsReadAndWrittenBackAsItCame) {
    const std::string text = "[Counter]\r\nCnt=5\r\n[Record]\r\nFile=Журнал.jsonl\r\n[Station]\r\n"
                             "Name1=Гнездо №1 «левое»\r\n";
    for (const TextEncoding encoding : {TextEncoding::Utf8, TextEncoding::Utf8Bom, TextEncoding::Utf16Le,
                                        TextEncoding::Utf16Be, TextEncoding::Windows1251}) {
        SCOPED_TRACE(EncodingName(encoding));
        std::string bytes;
        ASSERT_TRUE(EncodeText(text, encoding, bytes));
        IniFile ini = From(bytes);
        EXPECT_EQ(ini.Encoding(), encoding);
        EXPECT_EQ(ini.ReadInteger("Counter", "Cnt", 0), 5);
        EXPECT_EQ(ini.ReadString("Record", "File", ""), "Журнал.jsonl");
        EXPECT_EQ(ini.ReadString("Station", "Name1", ""), "Гнездо №1 «левое»");
        EXPECT_TRUE(ini.NotTextLines().empty());
        ini.WriteInteger("Counter", "Cnt", 6);
        ASSERT_TRUE(ini.Save());
        // The expectation is encoded by the same function that made the input; its output is
        // compared with literal bytes in the TextEncoding test at the end.
        std::string expected;
        ASSERT_TRUE(EncodeText("[Counter]\r\nCnt=6\r\n[Record]\r\nFile=Журнал.jsonl\r\n[Station]\r\n"
                               "Name1=Гнездо №1 «левое»\r\n",
                               encoding, expected));
#ifndef _WIN32
        // Lines are written with this system's line end.
        std::string lf;
        ASSERT_TRUE(EncodeText("[Counter]\nCnt=6\n[Record]\nFile=Журнал.jsonl\n[Station]\n"
                               "Name1=Гнездо №1 «левое»\n",
                               encoding, lf));
        expected = lf;
#endif
        EXPECT_EQ(Get(path), expected);
    }
}

// A Windows-1251 file given a value that Windows-1251 cannot hold is written as UTF-8 with a mark, which
// any later read takes as UTF-8: the value is never lost to a '?'.
TEST_F(IniFileTest, AValueWindows1251CannotHoldTurnsTheFileIntoUtf8) {
    std::string bytes;
    ASSERT_TRUE(EncodeText("[LastFile]\nFName=C:\\Прошивки\\fw.blc\n", TextEncoding::Windows1251, bytes));
    IniFile ini = From(bytes);
    // The change to UTF-8 is only shown if the file was first taken for Windows-1251, so any other
    // result stops the test here.
    ASSERT_EQ(ini.Encoding(), TextEncoding::Windows1251);
    ini.WriteString("LastFile", "FName", "C:\\固件\\Прошивка.blc");
    ASSERT_TRUE(ini.Save());
    // With position 0, rfind can match only at the start, so this is a test for a prefix.
    EXPECT_EQ(Get(path).rfind("\xEF\xBB\xBF", 0), 0u);
    IniFile again(path);
    ASSERT_TRUE(again.Load());
    EXPECT_EQ(again.ReadString("LastFile", "FName", ""), "C:\\固件\\Прошивка.blc");
}

// Bytes that are no text in the file's encoding never end the program: they read as U+FFFD, their lines
// are named, and the lines around them read as they are.
TEST_F(IniFileTest, BytesThatAreNoTextAreNamedByTheirLine) {
    // UTF-16 LE with its mark, of ASCII text.
    const auto utf16 = [](const std::string &ascii) {
        // The low byte comes first, so C becomes 43 00. A zero high byte is right for ASCII only.
        std::string bytes = "\xFF\xFE";
        for (const char c : ascii)
            bytes += c, bytes += '\0';
        return bytes;
    };
    struct Case {
        const char *what;
        std::string bytes;
        TextEncoding encoding;
    };
    const Case cases[] = {
        {"Windows-1251's unassigned 0x98", "[Counter]\nCnt=5\nFile=\x98\xC6.jsonl\n[Port]\n",
         TextEncoding::Windows1251},
        {"a lone surrogate in UTF-16", utf16("[Counter]\nCnt=5\nFile=") + std::string("\x00\xD8", 2) + "\n\0",
         TextEncoding::Utf16Le},
        {"an odd last byte in UTF-16", utf16("[Counter]\nCnt=5\nFile=") + "x", TextEncoding::Utf16Le},
        {"malformed UTF-8 after a mark", "\xEF\xBB\xBF[Counter]\nCnt=5\nFile=\xC3(\n", TextEncoding::Utf8Bom},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        IniFile ini = From(c.bytes);
        EXPECT_EQ(ini.Encoding(), c.encoding);
        EXPECT_EQ(ini.NotTextLines(), std::vector<int>{3});
        EXPECT_EQ(ini.ReadInteger("Counter", "Cnt", 0), 5);
        EXPECT_NE(ini.ReadString("Counter", "File", "").find(ReplacementCharacter), std::string::npos);
    }
}

TEST_F(IniFileTest, UnreadableFilesReadAsEmpty) {
    IniFile missing(path);
    EXPECT_FALSE(missing.Load());
    EXPECT_FALSE(missing.SectionExists("LastFile"));
    EXPECT_EQ(missing.ReadInteger("Port", "BodRate", 6), 6);
    EXPECT_EQ(missing.Text(), "");

    // A folder in place of the file.
    fs::create_directory(path);
    IniFile folder(path);
    EXPECT_FALSE(folder.Load());
    fs::remove(path);

    // Too large to be a settings file, even though it starts like one.
    std::string big = "[Counter]\nCnt=1\n";
    // With the 16 bytes already there, the file is 16 over the limit. It is refused whole, not
    // read up to the limit.
    big += std::string(IniFile::MaxFileSize, ';');
    Put(path, big);
    IniFile huge(path);
    EXPECT_FALSE(huge.Load());
    EXPECT_FALSE(huge.SectionExists("Counter"));

    // Loading again after a failure forgets what was read before.
    Put(path, "[Counter]\nCnt=1\n");
    IniFile ini(path);
    ASSERT_TRUE(ini.Load());
    fs::remove(path);
    EXPECT_FALSE(ini.Load());
    EXPECT_FALSE(ini.SectionExists("Counter"));
}

TEST_F(IniFileTest, SaveIntoMissingFolderFails) {
    const fs::path folder = dir / "no-such-folder";
    IniFile ini((folder / "Tarnwick.ini").string());
    ini.WriteInteger("Counter", "Cnt", 1);
    EXPECT_FALSE(ini.Save());
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_FALSE(TempFilesLeft(dir));
}

TEST_F(IniFileTest, FailedSaveLeavesOldFileAndNoTempFile) {
    const std::string old = "[Counter]\nCnt=1\n";
    Put(path, old);
    IniFile ini(path);
    ASSERT_TRUE(ini.Load());
    ini.WriteInteger("Counter", "Cnt", 2);

    // The temporary name taken by something that cannot be written.
    const fs::path blocker = path + ".tmp-" + std::to_string(getpid());
    // The name repeats what Save uses: path, .tmp- and the process id. If that scheme changes,
    // this folder blocks nothing and the failure expected below no longer happens.
    fs::create_directory(blocker);
    EXPECT_FALSE(ini.Save());
    EXPECT_EQ(Get(path), old);
    // Has to go before the search for leftovers, since its own name contains .tmp-.
    fs::remove(blocker);

    // The file's place taken by a folder: the write succeeds, the rename does not.
    const fs::path folderPath = dir / "folder.ini";
    fs::create_directory(folderPath);
    Put(folderPath / "inside", "x");
    IniFile onFolder(folderPath.string());
    onFolder.WriteInteger("Counter", "Cnt", 2);
    EXPECT_FALSE(onFolder.Save());
    EXPECT_TRUE(fs::is_directory(folderPath));
    // Here the temporary file had already been written, so Save must delete it itself once the
    // rename has failed.
    EXPECT_FALSE(TempFilesLeft(dir));

    // A failed Save keeps the change in memory, so with the obstacle gone the same object can save
    // it without another write.
    ASSERT_TRUE(ini.Save());
    EXPECT_EQ(Get(path), Written("[Counter]\nCnt=2\n"));
    EXPECT_FALSE(TempFilesLeft(dir));
}

#ifdef _WIN32
TEST_F(IniFileTest, SaveRespectsReadOnlyAttribute) {
    Put(path, "[Counter]\r\nCnt=1\r\n");
    // The file system library maps these bits to the one read-only attribute that Windows has, so
    // all three are removed together.
    fs::permissions(path, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    IniFile ini(path);
    ASSERT_TRUE(ini.Load());
    ini.WriteInteger("Counter", "Cnt", 2);
    EXPECT_FALSE(ini.Save());
    EXPECT_EQ(Get(path), "[Counter]\r\nCnt=1\r\n");
    EXPECT_FALSE(TempFilesLeft(dir));
    fs::permissions(path, fs::perms::owner_write, fs::perm_options::add);
    ASSERT_TRUE(ini.Save());
    EXPECT_EQ(Get(path), "[Counter]\r\nCnt=2\r\n");
}
#else
TEST_F(IniFileTest, SaveKeepsPermissionsAndRespectsReadOnly) {
    Put(path, "[Counter]\nCnt=1\n");
    // Under a usual umask a new file gets 0644, so a Save that replaced the file without carrying
    // its mode over would show.
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    IniFile ini(path);
    ASSERT_TRUE(ini.Load());
    ini.WriteInteger("Counter", "Cnt", 2);
    ASSERT_TRUE(ini.Save());
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // st_mode also holds the file type, which the mask takes off.
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // A read-only file is left alone, by its own permission bits, also where root could write it.
    ASSERT_EQ(chmod(path.c_str(), 0440), 0);
    ini.WriteInteger("Counter", "Cnt", 3);
    EXPECT_FALSE(ini.Save());
    EXPECT_EQ(Get(path), "[Counter]\nCnt=2\n");
    // Writable again, so that the next refusal can come from the folder alone.
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);

    if (geteuid() == 0)
        GTEST_SKIP() << "root writes into any folder";

    // A folder we may not write to: nothing changes and no temporary file appears.
    ASSERT_EQ(chmod(dir.c_str(), 0555), 0);
    // The new text goes to a temporary file beside the old one first, so a writable file is not
    // enough: the folder must accept new entries.
    EXPECT_FALSE(ini.Save());
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    EXPECT_EQ(Get(path), "[Counter]\nCnt=2\n");
    EXPECT_FALSE(TempFilesLeft(dir));
}
#endif

} // namespace

// What a file's bytes are taken for, and that the way back gives the same bytes.
TEST(TextEncoding, FindsTheEncodingAndGoesBackToTheSameBytes) {
    struct Case {
        const char *what;
        std::string bytes, utf8;
        TextEncoding encoding;
    };
    // Strings with zero bytes are given a length, as a plain literal would end at the first zero.
    // The 1 after № is spelled \x31 because a hex escape takes in every hex digit that follows it.
    // The surrogates D83D DE00 stand for 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600. ASCII and empty
    // input count as UTF-8 without a mark.
    const Case cases[] = {
        {"ASCII", "Cnt=5\n", "Cnt=5\n", TextEncoding::Utf8},
        {"UTF-8 without a mark", "Имя=Гнездо\n", "Имя=Гнездо\n", TextEncoding::Utf8},
        {"UTF-8 with a mark", "\xEF\xBB\xBFИмя\n", "Имя\n", TextEncoding::Utf8Bom},
        {"Windows-1251", "\xC8\xEC\xFF=\xB9\x31 \xAB\xE0\xBB\n", "Имя=№1 «а»\n", TextEncoding::Windows1251},
        {"UTF-16 LE, a pair of surrogates", std::string("\xFF\xFE\x3D\xD8\x00\xDE\x0A\x00", 8), "😀\n",
         TextEncoding::Utf16Le},
        {"UTF-16 BE", std::string("\xFE\xFF\x04\x18\x00\x0A", 6), "И\n", TextEncoding::Utf16Be},
        {"an empty file", "", "", TextEncoding::Utf8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const DecodedText decoded = DecodeText(c.bytes);
        EXPECT_EQ(decoded.encoding, c.encoding);
        EXPECT_EQ(decoded.utf8, c.utf8);
        EXPECT_FALSE(decoded.replaced);
        std::string back;
        // The decoded text does not contain the mark, so EncodeText has to add it again from the
        // encoding for the bytes to match.
        EXPECT_TRUE(EncodeText(decoded.utf8, decoded.encoding, back));
        EXPECT_EQ(back, c.bytes);
    }
    std::string bytes;
    // A character the encoding lacks makes the call fail; Save answers the same situation by
    // turning to UTF-8 with a mark.
    EXPECT_FALSE(EncodeText("固件", TextEncoding::Windows1251, bytes));
}
