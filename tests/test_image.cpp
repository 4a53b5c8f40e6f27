/*
 * Checks how firmware files become bytes in an image buffer, along two routes: LoadRawImage copies
 * a binary file straight in, while ReadTextLines splits a text file into lines that ParseIntelHex
 * then places at their addresses. ImageTest supplies a buffer prefilled with 0x11 and a private
 * folder for files written during a test. Neither loader clears the buffer, so the filler shows
 * which bytes a load left alone, above all after a refusal. Inputs come from stored fixtures, from
 * WriteFile, or from lines built by Record.
 */
#include "FirmwareImage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr std::size_t Flash8K = 8 * 1024;

std::string Fixture(const char *name) {
    return std::string(FIXTURES_DIR) + "/" + name;
}

// One Intel HEX record with a correct checksum.
std::string Record(int type, int address, const std::vector<std::uint8_t> &data) {
    // The order is count, address high byte, address low byte, type, then data. The count is one
    // byte, so data may hold at most 255 bytes, and only the low 16 bits of address are kept;
    // higher addresses need a type 2 or 4 record first.
    std::vector<std::uint8_t> bytes = {
        static_cast<std::uint8_t>(data.size()), static_cast<std::uint8_t>(address >> 8),
        static_cast<std::uint8_t>(address & 0xFF), static_cast<std::uint8_t>(type)};
    bytes.insert(bytes.end(), data.begin(), data.end());
    std::uint8_t sum = 0;
    for (std::uint8_t b : bytes)
        sum = static_cast<std::uint8_t>(sum + b);
    // The checksum makes all bytes of the record add up to 0 modulo 256. For type 0, address 0 and
    // data 1, 2, 3 the sum is 3 + 6 = 9, so 0xF7 is added and the text is :03000000010203F7.
    bytes.push_back(static_cast<std::uint8_t>(-sum));
    std::string text = ":";
    char digits[3];
    for (std::uint8_t b : bytes) {
        std::snprintf(digits, sizeof digits, "%02X", b);
        text += digits;
    }
    return text;
}

const std::string EofRecord = ":00000001FF";

// The whole image as the program keeps it, with a recognisable filler so untouched bytes show.
struct ImageTest : ::testing::Test {
    // The parentheses matter: braces around the two values would be taken as a list of elements,
    // not as a count and a filler.
    std::vector<std::uint8_t> image = std::vector<std::uint8_t>(ImageCapacity, 0x11);
    fs::path dir;

    void SetUp() override {
        dir = fs::temp_directory_path() / ("tarnwick-image-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override {
        std::error_code ec;
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(dir, ec);
    }
    std::string WriteFile(const char *name, const std::string &content) {
        const fs::path p = dir / name;
        // The temporary stream closes at the end of this statement, so the content is in the file
        // before the path is returned. Binary mode keeps CR and LF as given.
        std::ofstream(p, std::ios::binary) << content;
        return p.string();
    }
    bool AllEqual(std::size_t from, std::size_t to, std::uint8_t value) const {
        return std::all_of(image.begin() + from, image.begin() + to,
                           [&](std::uint8_t b) { return b == value; });
    }
};

// 7 is odd, so the values repeat only after 256 bytes, and data shifted by a smaller distance does
// not match. Byte 100 is 703 mod 256 = 191.
std::uint8_t RawPattern(std::size_t i) {
    return static_cast<std::uint8_t>(i * 7 + 3);
}
std::uint8_t HexPattern(std::size_t i) {
    return static_cast<std::uint8_t>(i * 13 + 1);
}

} // namespace

TEST(TargetDevices, TableRows) {
    struct Row {
        const char *item, *mcu;
        int pageWords, flashKB;
    };
    const Row expected[] = {{"M8", "ATmega8", 32, 8},
                            {"M128", "ATmega128", 128, 128},
                            {"M168", "ATmega168", 64, 16},
                            {"M88", "ATmega88", 32, 8},
                            {"M48", "ATmega48", 32, 4}};
    // A difference must stop the test here, since the loop indexes expected by the size of the
    // other table. Rows are compared by position, so a reordered table fails too.
    ASSERT_EQ(TargetDevices.size(), std::size(expected));
    for (std::size_t i = 0; i < TargetDevices.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_STREQ(TargetDevices[i].Item, expected[i].item);
        EXPECT_STREQ(TargetDevices[i].Mcu, expected[i].mcu);
        EXPECT_EQ(TargetDevices[i].PageWords, expected[i].pageWords);
        EXPECT_EQ(TargetDevices[i].FlashKB, expected[i].flashKB);
    }
}

// ---- raw images ----

TEST_F(ImageTest, RawShorterThanFlashLoadsWholeFileOnly) {
    const RawLoadResult r = LoadRawImage(Fixture("short.blc"), image, Flash8K);
    ASSERT_TRUE(r.Ok) << r.Error;
    EXPECT_EQ(r.ImageSize, 100);
    for (std::size_t i = 0; i < 100; ++i)
        ASSERT_EQ(image[i], RawPattern(i)) << i;
    // The loader does not reset the rest: that is the caller's fill before the load.
    EXPECT_TRUE(AllEqual(100, ImageCapacity, 0x11));
}

TEST_F(ImageTest, RawLongerThanFlashIsCutAtFlashSize) {
    // Guards the fixture: with a file of exactly 8192 bytes the checks below would pass without
    // anything having been cut.
    ASSERT_GT(fs::file_size(Fixture("long.blc")), Flash8K);
    const RawLoadResult r = LoadRawImage(Fixture("long.blc"), image, Flash8K);
    ASSERT_TRUE(r.Ok) << r.Error;
    EXPECT_EQ(r.ImageSize, static_cast<std::int32_t>(Flash8K));
    EXPECT_EQ(image[Flash8K - 1], RawPattern(Flash8K - 1));
    EXPECT_TRUE(AllEqual(Flash8K, ImageCapacity, 0x11));
}

// An empty file is a valid load, while the refusals further down also give size 0 but with Ok
// false. A caller must therefore look at Ok, not at the size.
TEST_F(ImageTest, RawEmptyFileGivesSizeZero) {
    const RawLoadResult r = LoadRawImage(WriteFile("empty.blc", ""), image, Flash8K);
    ASSERT_TRUE(r.Ok) << r.Error;
    EXPECT_EQ(r.ImageSize, 0);
    EXPECT_TRUE(AllEqual(0, ImageCapacity, 0x11));
}

TEST_F(ImageTest, RawLimitNeverExceedsTheBuffer) {
    // Three limits meet here: the file has 100 bytes, the limit passed is 8192 and the buffer
    // holds 50. The smallest wins, so a limit larger than the buffer cannot cause a write past its
    // end.
    std::vector<std::uint8_t> small(50, 0);
    const RawLoadResult r = LoadRawImage(Fixture("short.blc"), small, Flash8K);
    ASSERT_TRUE(r.Ok) << r.Error;
    EXPECT_EQ(r.ImageSize, 50);
}

TEST_F(ImageTest, RawRefusesWhatIsNotAReadableFileAndLeavesImageAlone) {
    struct Case {
        std::string path, reason;
    };
    std::vector<Case> cases = {
        {dir.string(), "Is a directory"},
        {(dir / "missing.blc").string(), "No such file or directory"},
        {"", "No such file or directory"},
    };
#ifndef _WIN32
    const std::string fifo = (dir / "pipe.blc").string();
    // An ordinary open for reading on a pipe waits for a writer, so a loader that opened first and
    // looked at the file type afterwards would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    cases.push_back({fifo, "Not a regular file"}); // must not block waiting for a writer
#endif
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        const RawLoadResult r = LoadRawImage(c.path, image, Flash8K);
        EXPECT_FALSE(r.Ok);
        EXPECT_EQ(r.ImageSize, 0);
        EXPECT_EQ(r.Error, c.reason);
        EXPECT_TRUE(AllEqual(0, ImageCapacity, 0x11));
    }
}

#ifndef _WIN32 // Windows has no mode that keeps a file's owner from reading it
TEST_F(ImageTest, RawUnreadableFileIsRefused) {
    if (::geteuid() == 0)
        GTEST_SKIP() << "root reads files whatever their mode";
    const std::string path = WriteFile("locked.blc", std::string(10, 'x'));
    fs::permissions(path, fs::perms::none);
    const RawLoadResult r = LoadRawImage(path, image, Flash8K);
    EXPECT_FALSE(r.Ok);
    EXPECT_EQ(r.Error, "Permission denied");
    EXPECT_TRUE(AllEqual(0, ImageCapacity, 0x11));
}
#endif

// ---- text lines ----

// A line ends at CR, LF or CRLF, as text editors on any system leave them.
TEST_F(ImageTest, TextLinesEndAtCrLfOrCrlf) {
    struct Case {
        const char *what;
        std::string text;
        std::vector<std::string> lines;
    };
    // A line end closes a line and does not open another, so "one\n" is one line, not two. CR
    // followed by LF is a single end: in "a\r\r\nb" the first CR closes "a" and the CRLF closes an
    // empty line.
    const std::vector<Case> cases = {
        {"CRLF and LF, no end on the last line", "a\r\n\r\nb\nc\r\nlast", {"a", "", "b", "c", "last"}},
        {"one line with its end", "one\n", {"one"}},
        {"CR alone", "a\rb\r\rc\r", {"a", "b", "", "c"}},
        {"all three mixed", "a\rb\nc\r\nd", {"a", "b", "c", "d"}},
        {"CR, then CRLF", "a\r\r\nb", {"a", "", "b"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A successful read replaces what the vector held instead of adding to it; a failed one
        // keeps it, as the test of refused files shows.
        std::vector<std::string> lines = {"stale"};
        std::string error;
        ASSERT_TRUE(ReadTextLines(WriteFile("t.hex", c.text), lines, error)) << error;
        EXPECT_EQ(lines, c.lines);
    }
}

TEST_F(ImageTest, HexFileWithCarriageReturnLineEndsLoads) {
    const std::vector<std::uint8_t> data = {0x0C, 0x94, 0x34, 0x00, 0x0C, 0x94, 0x51, 0x00,
                                            0x11, 0x24, 0x1F, 0xBE, 0xCF, 0xE5, 0xD4, 0xE0, 0xDE, 0xBF};
    std::string text;
    // Sixteen bytes at 0 and two at 0x0010 give the size 0x10 + 2 = 18. If a lone CR did not end a
    // line, the three records would arrive as one line.
    for (const char *line : {":100000000C9434000C94510011241FBECFE5D4E0B1", ":02001000DEBF51", ":00000001FF"})
        (text += line) += "\r";
    std::vector<std::string> lines;
    std::string error;
    ASSERT_TRUE(ReadTextLines(WriteFile("cr.hex", text), lines, error)) << error;
    const HexParseResult r = ParseIntelHex(lines, image);
    ASSERT_TRUE(r.Ok) << "line " << r.Line;
    EXPECT_EQ(r.ImageSize, 18);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), image.begin()));
}

TEST_F(ImageTest, TextLinesRefuseFoldersMissingAndHugeFiles) {
    const fs::path huge = dir / "huge.hex";
    std::ofstream(huge).put(':');
    fs::resize_file(huge, 64u * 1024 * 1024 + 1); // sparse: costs no disk
    struct Case {
        std::string path, reason;
    };
    const Case cases[] = {
        {dir.string(), "Is a directory"},
        {(dir / "missing.hex").string(), "No such file or directory"},
        {huge.string(), "File is too large (over 64 MiB)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        std::vector<std::string> lines = {"kept"};
        std::string error;
        EXPECT_FALSE(ReadTextLines(c.path, lines, error));
        EXPECT_EQ(error, c.reason);
        EXPECT_EQ(lines, std::vector<std::string>{"kept"});
    }
}

// ---- Intel HEX ----

struct HexFileTest : ImageTest {
    HexParseResult Load(const char *fixture) {
        std::vector<std::string> lines;
        std::string error;
        // EXPECT, because ASSERT returns without a value and this method must return one. After a
        // failed read the lines stay empty, which parses as Ok with size 0, so this check is what
        // names the real cause.
        EXPECT_TRUE(ReadTextLines(Fixture(fixture), lines, error)) << error;
        return ParseIntelHex(lines, image);
    }
};

TEST_F(HexFileTest, LastDataByteAt1FFGivesSize512) {
    std::fill(image.begin(), image.begin() + Flash8K, 0xFF);
    const HexParseResult r = Load("blink.hex");
    ASSERT_TRUE(r.Ok);
    // The size is the address after the last byte, not the last address: 0x1FF + 1.
    EXPECT_EQ(r.ImageSize, 0x200);
    for (std::size_t i = 0; i < 0x200; ++i)
        ASSERT_EQ(image[i], HexPattern(i)) << i;
    EXPECT_TRUE(AllEqual(0x200, Flash8K, 0xFF));
    EXPECT_TRUE(AllEqual(Flash8K, ImageCapacity, 0x11));
}

TEST_F(HexFileTest, SegmentRecordMovesDataBeyondFlash) {
    const HexParseResult r = Load("segment.hex");
    ASSERT_TRUE(r.Ok);
    // 02 "1000" sets the base to 0x10000; the following record at 0x0010 lands at 0x10010.
    EXPECT_EQ(r.ImageSize, 0x10018);
    // Bytes stored before the base moved stay where they are; the eight after it start at 0x10010,
    // hence the size 0x10018.
    EXPECT_EQ(image[0], HexPattern(0));
    EXPECT_EQ(image[15], HexPattern(15));
    EXPECT_TRUE(AllEqual(0x10, 0x10010, 0x11));
    for (int k = 0; k < 8; ++k)
        EXPECT_EQ(image[0x10010 + k], 0xA0 + k);
    EXPECT_EQ(image[0x10018], 0x11);
}

TEST_F(HexFileTest, LinearRecordSetsBaseInUnitsOf64K) {
    const HexParseResult r = Load("linear.hex");
    ASSERT_TRUE(r.Ok);
    // The start address record (05) after it stores nothing.
    EXPECT_EQ(r.ImageSize, 0x20104);
    // The base is the record's value times 0x10000, so 2 gives 0x20000 and address 0x0100 lands
    // here. Filler at 0x100 shows that the base was not ignored.
    EXPECT_EQ(image[0x20100], 0xDE);
    EXPECT_EQ(image[0x20103], 0xEF);
    EXPECT_EQ(image[0x100], 0x11);
    EXPECT_TRUE(AllEqual(0, 0x20100, 0x11));
}

TEST_F(HexFileTest, LowerCaseCrlfBlankLinesAndDataAfterEndOfFile) {
    const HexParseResult r = Load("lower_crlf.hex");
    ASSERT_TRUE(r.Ok) << r.Line << " " << static_cast<int>(r.Defect);
    EXPECT_EQ(r.ImageSize, 0x21);
    const std::uint8_t expected[] = {0x0C, 0x94, 0x34, 0x00, 0xAB, 0xCD};
    EXPECT_TRUE(std::equal(std::begin(expected), std::end(expected), image.begin()));
    EXPECT_EQ(image[0x20], 0x5A);
}

// A file is accepted whole or not at all, so nothing may reach the image until the last line has
// been checked. Lines are counted from 1.
TEST_F(HexFileTest, RefusedFileLeavesImageUntouched) {
    const HexParseResult r = Load("bad_checksum.hex");
    EXPECT_FALSE(r.Ok);
    EXPECT_EQ(r.Defect, HexDefect::BadChecksum);
    EXPECT_EQ(r.Line, 3);
    EXPECT_EQ(r.ImageSize, 0);
    // Lines 1 and 2 were good, yet nothing of them was stored.
    EXPECT_TRUE(AllEqual(0, ImageCapacity, 0x11));
}

TEST_F(ImageTest, HexDefectsAreFoundAndReportedWithTheirLine) {
    const std::string good = Record(0, 0, {1, 2, 3});
    struct Case {
        const char *what;
        std::vector<std::string> lines;
        int line;
        HexDefect defect;
    };
    const Case cases[] = {
        {"no colon", {good, good.substr(1)}, 2, HexDefect::NotARecord},
        {"text", {"hello world"}, 1, HexDefect::NotARecord},
        {"leading blank", {" " + good}, 1, HexDefect::NotARecord},
        {"odd digit count", {good + "0"}, 1, HexDefect::NotARecord},
        {"non-hex digit", {":0300000001G20300F7"}, 1, HexDefect::NotARecord},
        {"blank inside", {":03000000 01 0203F7"}, 1, HexDefect::NotARecord},
        {"too short", {":000000FF"}, 1, HexDefect::NotARecord},
        {"count says more", {":04000000010203F6"}, 1, HexDefect::LengthMismatch},
        {"count says less", {"", ":02000000010203F7"}, 2, HexDefect::LengthMismatch},
        {"checksum", {good, ":03000000010203F6"}, 2, HexDefect::BadChecksum},
        {"data at 256 KiB", {Record(4, 0, {0, 4}), Record(0, 0, {1})}, 2, HexDefect::BeyondImage},
        {"data crossing 256 KiB",
         {Record(4, 0, {0, 3}), Record(0, 0xFFF0, std::vector<std::uint8_t>(17, 0))},
         2,
         HexDefect::BeyondImage},
        {"segment beyond", {Record(2, 0, {0xFF, 0xFF}), Record(0, 0x20, {1})}, 2, HexDefect::BeyondImage},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // In the last three cases the limit is 0x40000. Base 0x40000 starts on it, 0x30000 +
        // 0xFFF0 + 17 ends one byte past it, and 0xFFFF * 16 + 0x20 lies far beyond.
        const HexParseResult r = ParseIntelHex(c.lines, image);
        EXPECT_FALSE(r.Ok);
        EXPECT_EQ(r.Line, c.line);
        EXPECT_EQ(r.Defect, c.defect);
        EXPECT_FALSE(HexDefectText(r.Defect).empty());
        EXPECT_TRUE(AllEqual(0, ImageCapacity, 0x11));
    }
}

TEST_F(ImageTest, HexSizeIsLargestEndOfAnyRecord) {
    struct Case {
        const char *what;
        std::vector<std::string> lines;
        std::int32_t size;
    };
    // The size is the largest base + address + count over all records, whatever their type, cut to
    // 0x40000. A start address record at 0x40 with 4 bytes thus gives 0x44. Only data with at
    // least one byte is refused beyond the limit: at base 0x50000 an end-of-file record or an
    // empty data record is accepted and merely clamped.
    const Case cases[] = {
        {"empty file", {}, 0},
        {"only blank lines", {"", "  ", "\r"}, 0},
        {"end-of-file only", {EofRecord}, 0},
        {"trailing CR and blanks tolerated", {Record(0, 0x10, {1, 2}) + " \t\r"}, 0x12},
        {"records out of order", {Record(0, 0x100, {1}), Record(0, 0, {2})}, 0x101},
        // A segment record's own extent counts with the base before it: the second 02 record ends at
        // 0x10000 + 0 + 2 even though it resets the base to 0.
        {"segment record uses base before it",
         {Record(2, 0, {0x10, 0x00}), Record(2, 0, {0x00, 0x00}), Record(0, 0, {7})},
         0x10002},
        {"start address record counts", {Record(0, 0, {1}), Record(3, 0x40, {0, 0, 0, 0})}, 0x44},
        {"last byte of the image",
         {Record(4, 0, {0, 3}), Record(0, 0xFFF0, std::vector<std::uint8_t>(16, 9))},
         static_cast<std::int32_t>(ImageCapacity)},
        {"non-data record beyond is clamped",
         {Record(4, 0, {0, 5}), EofRecord},
         static_cast<std::int32_t>(ImageCapacity)},
        {"empty data record beyond stores nothing",
         {Record(4, 0, {0, 5}), Record(0, 0x10, {})},
         static_cast<std::int32_t>(ImageCapacity)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const HexParseResult r = ParseIntelHex(c.lines, image);
        ASSERT_TRUE(r.Ok) << r.Line << " " << static_cast<int>(r.Defect);
        EXPECT_EQ(r.ImageSize, c.size);
        EXPECT_EQ(r.Defect, HexDefect::None);
    }
    // Stored by the "last byte of the image" case. The buffer is not reset between cases, and
    // those after it store nothing.
    EXPECT_EQ(image[0x3FFFF], 9);
}

TEST_F(ImageTest, OnlyDataRecordsStoreBytes) {
    // If types 3, 5 or 7 stored their data, the filler at address 0 would be overwritten. Type 1
    // does not stop the parser, so the byte at 8 still arrives and sets the size to 8 + 1 = 9.
    const std::vector<std::string> lines = {
        Record(3, 0, {0xAA, 0xBB, 0xCC, 0xDD}),
        Record(5, 0, {0xAA, 0xBB, 0xCC, 0xDD}),
        Record(0x07, 0, {0xAA, 0xBB}),
        Record(1, 0, {}),
        Record(0, 8, {0x42}),
    };
    const HexParseResult r = ParseIntelHex(lines, image);
    ASSERT_TRUE(r.Ok);
    EXPECT_EQ(r.ImageSize, 9);
    EXPECT_TRUE(AllEqual(0, 8, 0x11));
    EXPECT_EQ(image[8], 0x42);
}

TEST(HexDefectText, DescribesEachDefectInRussian) {
    // None has an empty text, while the defects each have one. The 256 in the last text is the
    // image capacity written out, so a change of capacity has to be followed here by hand.
    EXPECT_EQ(HexDefectText(HexDefect::None), "");
    EXPECT_EQ(HexDefectText(HexDefect::NotARecord), "строка не является записью Intel HEX");
    EXPECT_EQ(HexDefectText(HexDefect::LengthMismatch), "длина записи не совпадает с числом байт");
    EXPECT_EQ(HexDefectText(HexDefect::BadChecksum), "неверная контрольная сумма записи");
    EXPECT_EQ(HexDefectText(HexDefect::BeyondImage), "данные лежат за пределами образа (256 КиБ)");
}
