// tarnwick-report's library: record lines read as strictly as nlohmann/json reads them, records counted
// per group once each, what cannot be read named, and the table, CSV and page made of the counts.
#include "Report.h"
#include "ReportOutput.h"
#include "Utf8Path.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::string Fixtures = std::string(FIXTURES_DIR) + "/report/";
const std::string FileA = Fixtures + "station-a.jsonl", FileB = Fixtures + "station-b.jsonl";

// A record as the stations write it; the tests change it a piece at a time.
const std::string Good =
    R"({"start":"2026-12-15T10:38:05.123Z","end":"2026-12-15T10:38:16.625Z","port":"/dev/ttyUSB0",)"
    R"("usb_vendor_id":"10c4","usb_product_id":"ea60","serial_number":null,"firmware_path":"/fw/a.blc",)"
    R"("firmware_size":3072,"firmware_sha256":"ab","image_size":3072,"image_sha256":null,"result":"success",)"
    R"("message":null,"stage":7,"pages_sent":4,"duration_ms":11502,"slot":"Гнездо 1","station":"Линия 1",)"
    R"("id":"0123456789abcdef0123456789ABCDEF"})";

// The line with the text after `key":` up to the next ',' or '}' replaced.
std::string WithValue(const std::string &line, const std::string &key, const std::string &value) {
    const std::string mark = "\"" + key + "\":";
    const auto at = line.find(mark);
    if (at == std::string::npos)
        return line;
    const auto from = at + mark.size();
    const auto to = line.find_first_of(",}", line[from] == '"' ? line.find('"', from + 1) : from);
    return line.substr(0, from) + value + line.substr(to);
}

std::string Without(const std::string &line, const std::string &key) {
    const std::string mark = "\"" + key + "\":";
    const auto at = line.find(mark);
    const auto from = at + mark.size();
    const auto to = line.find_first_of(",}", line[from] == '"' ? line.find('"', from + 1) : from);
    // The last key takes the comma before it along; any other the one after it.
    if (line[to] == '}')
        return line.substr(0, at - 1) + line.substr(to);
    return line.substr(0, at) + line.substr(to + 1);
}

bool ReadAsJson(const std::string &line) {
    RecordLine record;
    const std::string why = ReadRecordLine(line, record);
    return why != "not JSON" && why != "cut short" && why != "empty";
}

Report Build(GroupBy by, const std::vector<std::string> &files, int threads = 2,
             std::size_t block = ReportBuilder::BlockSize) {
    ReportBuilder builder(by, threads, block);
    for (const std::string &file : files) {
        std::string error;
        EXPECT_EQ(builder.AddFile(file, error), ReportBuilder::FileRead::Done) << file << ": " << error;
    }
    return builder.Finish();
}

std::string Joined(const std::vector<std::string> &lines) {
    std::string text;
    for (const std::string &line : lines)
        text += line + "\n";
    return text;
}

} // namespace

// Whatever nlohmann/json's strict parser refuses is refused, and only that: the value under a key the
// report does not use, and the line around the object.
TEST(ReportRecordLine, IsJsonExactlyWhenNlohmannSaysSo) {
    const std::string values[] = {
        R"("plain")",
        R"("\u00e9\u0416")",
        R"("\ud83d\ude00")",
        R"("\ud83d")",
        R"("\ude00")",
        R"("\ud83dx")",
        R"("\ud83d\u0041")",
        R"("\/\b\f\n\r\t\"\\")",
        R"("\a")",
        R"("\u12")",
        R"("\u12g4")",
        "\"tab\there\"",
        "\"\x01\"",
        "\"\x7f\"",
        "\"\xc3\xa9\"",
        "\"\xc3\x28\"",
        "\"\xc0\xaf\"",
        "\"\xe0\x80\xaf\"",
        "\"\xed\xa0\x80\"",
        "\"\xef\xbf\xbd\"",
        "\"\xf0\x9f\x98\x80\"",
        "\"\xf4\x90\x80\x80\"",
        "\"\xf5\x80\x80\x80\"",
        "\"\xe2\x82\"",
        "\"\xff\"",
        "0",
        "-0",
        "01",
        "-",
        "1.",
        ".5",
        "1.5",
        "1e5",
        "1E+5",
        "1e-5",
        "1e",
        "1e+",
        "-1.0e400",
        "123456789012345678901234567890",
        "+1",
        "0x10",
        "true",
        "false",
        "null",
        "tru",
        "nulll",
        "True",
        "[]",
        "{}",
        "[1,2,[3,{\"a\":null}]]",
        "[1,]",
        "[,1]",
        "{\"a\":1,}",
        "{\"a\" 1}",
        "{1:2}",
        "[1 2]",
        "[[[[[[[[[[]]]]]]]]]]",
        "\"\\u0000\"",
        "\"a\" \"b\"",
        "",
    };
    for (const std::string &value : values) {
        const std::string line = WithValue(Good, "serial_number", value);
        EXPECT_EQ(ReadAsJson(line), nlohmann::json::accept(line)) << value;
    }
    const std::string lines[] = {
        Good,
        " \t" + Good + " \r",
        "\xEF\xBB\xBF" + Good,
        Good + " x",
        Good + "}",
        Good + ",",
        "{" + Good,
        Good.substr(0, Good.size() - 1),
        "{}",
        "{ }",
        "{\"a\":1}{}",
        "[" + Good + "]",
        "\"text\"",
        "42",
        "null",
    };
    for (const std::string &line : lines)
        EXPECT_EQ(ReadAsJson(line), nlohmann::json::accept(line)) << line;
    // nlohmann/json stops at a NUL byte as at the end of its input; a line with one, after the object or
    // before it (the zeros a power cut leaves in a file), is refused.
    using namespace std::string_literals;
    for (const std::string &line :
         {Good + "\0\0"s, "\0\0"s + Good, Good.substr(0, 40) + "\0"s + Good.substr(40)}) {
        RecordLine record;
        EXPECT_EQ(ReadRecordLine(line, record), "not JSON");
    }
}

// Lines broken at random, as a crash, a bad disk or an editor might: judged JSON or not as nlohmann/json
// judges them.
TEST(ReportRecordLine, BrokenLinesJudgedAsNlohmannJudges) {
    std::mt19937 random(7);
    const std::string alphabet = "{}[]\",:\\/ 0123456789eE.-+ntrufalsx\x01\x7f\xc3\xa9\xed\xa0\xf0\x9f\xff";
    int refused = 0;
    for (int i = 0; i < 100000; ++i) {
        std::string line = Good;
        const int edits = 1 + static_cast<int>(random() % 3);
        for (int e = 0; e < edits; ++e) {
            const std::size_t at = random() % line.size();
            switch (random() % 4) {
            case 0:
                line[at] = alphabet[random() % alphabet.size()];
                break;
            case 1:
                line.insert(at, 1, alphabet[random() % alphabet.size()]);
                break;
            case 2:
                line.erase(at, 1 + random() % 3);
                break;
            default:
                line.resize(at);
                break;
            }
            if (line.empty())
                line = "{";
        }
        const bool accepted = nlohmann::json::accept(line);
        refused += !accepted;
        ASSERT_EQ(ReadAsJson(line), accepted) << line;
    }
    EXPECT_GT(refused, 50000); // most edits break the line: the comparison is not all of one kind
}

TEST(ReportRecordLine, RecordsWithoutWhatTheReportNeedsAreRefusedWithTheReason) {
    struct Case {
        std::string line, why;
    };
    const Case cases[] = {
        {Good, ""},
        {Without(Without(Without(Good, "id"), "station"), "slot"), ""}, // an earlier version's line
        {WithValue(WithValue(Good, "id", "null"), "slot", "null"), ""},
        {WithValue(Good, "duration_ms", "null"), ""},
        {Without(Good, "result"), "no \"result\""},
        {Without(Good, "start"), "no \"start\""},
        {Without(Good, "stage"), "no \"stage\""},
        {Without(Good, "port"), "no \"port\""},
        {Without(Good, "duration_ms"), "no \"duration_ms\""},
        {WithValue(Good, "result", "\"exploded\\u001b[2J\""), "unknown result \"exploded?[2J\""},
        {WithValue(Good, "result", "null"), "\"result\" is not a text"},
        {WithValue(Good, "stage", "8"), "\"stage\" is not 0 to 7"},
        {WithValue(Good, "stage", "-1"), "\"stage\" is not 0 to 7"},
        {WithValue(Good, "stage", "4.0"), "\"stage\" is not a whole number"},
        {WithValue(Good, "stage", "\"4\""), "\"stage\" is not a number"},
        {WithValue(Good, "duration_ms", "-5"), "\"duration_ms\" is negative"},
        {WithValue(Good, "duration_ms", "99999999999999999999"), "\"duration_ms\" is not a whole number"},
        {WithValue(Good, "start", "\"2026-02-30T10:00:00.000Z\""), "\"start\" is not a date"},
        {WithValue(Good, "start", "\"yesterday\""), "\"start\" is not a date"},
        {WithValue(Good, "id", "\"0123\""), "\"id\" is not 32 hexadecimal digits"},
        {WithValue(Good, "id", "\"0123456789abcdef0123456789abcdeg\""),
         "\"id\" is not 32 hexadecimal digits"},
        {WithValue(Good, "port", "[\"/dev/ttyUSB0\"]"), "\"port\" is not a text"},
        {Good.substr(0, Good.size() - 1) + ",\"result\":\"failed-check\"}", "\"result\" is given twice"},
        {"[1,2]", "not an object"},
        {"this is not json", "not JSON"},
        {Good.substr(0, 100), "cut short"},
        {"   ", "empty"},
    };
    for (const Case &c : cases) {
        RecordLine record;
        EXPECT_EQ(ReadRecordLine(c.line, record), c.why) << c.line;
    }
    RecordLine r;
    ASSERT_EQ(ReadRecordLine(Good, r), "");
    EXPECT_EQ(r.day, *DayOf("2026-12-15"));
    EXPECT_EQ(DayText(r.day), "2026-12-15");
    EXPECT_EQ(r.port, "/dev/ttyUSB0");
    EXPECT_EQ(*r.slot, "Гнездо 1");
    EXPECT_EQ(r.station, "Линия 1");
    EXPECT_EQ(*r.durationMs, 11502);
    EXPECT_EQ(*r.idHigh, 0x0123456789abcdefull);
    EXPECT_EQ(*r.idLow, 0x0123456789abcdefull);
    // Escapes in a text are read as what they stand for.
    ASSERT_EQ(ReadRecordLine(WithValue(Good, "slot", R"("\u0413\u043d\u0435\u0437\u0434\u043e \"2\"")"), r),
              "");
    EXPECT_EQ(*r.slot, "Гнездо \"2\"");
}

// Two stations' files: one record in both (the second copy with another result: the first counts), lines
// cut, not JSON, not an object, of an unknown result, without a stage; lines of the earlier format twice
// (no id: both count), an empty line, a CRLF line end, a slot named like markup with a comma and quotes.
TEST(ReportGroups, ExactCountsForEachGrouping) {
    struct Row {
        std::string name;
        std::uint64_t boards, passed, failed, interrupted;
    };
    struct Case {
        GroupBy by;
        std::vector<Row> rows;
    };
    const std::string hostile = "<script>alert(\"x\")</script>, left";
    const Case cases[] = {
        {GroupBy::Slot,
         {{"(no station) / port /dev/ttyUSB7", 2, 2, 0, 0},
          {"Линия 1 / Гнездо 1", 2, 1, 1, 0},
          {"Линия 1 / Гнездо 2", 2, 1, 0, 1},
          {"Линия 2 / " + hostile, 1, 1, 0, 0},
          {"Линия 2 / Гнездо 1", 2, 1, 1, 0}}},
        {GroupBy::Station, {{"(no station)", 2, 2, 0, 0}, {"Линия 1", 4, 2, 1, 1}, {"Линия 2", 3, 2, 1, 0}}},
        {GroupBy::Firmware, {{"a.blc 111111111111", 5, 4, 1, 0}, {"b.hex 222222222222", 4, 2, 1, 1}}},
        {GroupBy::Day,
         {{"2026-12-13", 2, 2, 0, 0},
          {"2026-12-14", 2, 1, 1, 0},
          {"2026-12-15", 3, 1, 1, 1},
          {"2026-12-16", 2, 2, 0, 0}}},
        {GroupBy::Port,
         {{"(no station) / /dev/ttyUSB7", 2, 2, 0, 0},
          {"Линия 1 / /dev/ttyUSB0", 2, 1, 1, 0},
          {"Линия 1 / /dev/ttyUSB1", 2, 1, 0, 1},
          {"Линия 2 / /dev/ttyUSB0", 2, 1, 1, 0},
          {"Линия 2 / /dev/ttyUSB2", 1, 1, 0, 0}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(GroupByWord(c.by));
        const Report report = Build(c.by, {FileA, FileB});
        ASSERT_EQ(report.groups.size(), c.rows.size());
        for (std::size_t i = 0; i < c.rows.size(); ++i) {
            const Tally &t = report.groups[i].tally;
            EXPECT_EQ(report.groups[i].name, c.rows[i].name);
            EXPECT_EQ(t.Boards(), c.rows[i].boards) << c.rows[i].name;
            EXPECT_EQ(t.passed, c.rows[i].passed) << c.rows[i].name;
            EXPECT_EQ(t.failed, c.rows[i].failed) << c.rows[i].name;
            EXPECT_EQ(t.interrupted, c.rows[i].interrupted) << c.rows[i].name;
        }
        EXPECT_EQ(report.total.Boards(), 9u);
        EXPECT_EQ(report.total.passed, 6u);
        EXPECT_EQ(report.total.failed, 2u);
        EXPECT_EQ(report.total.interrupted, 1u);
        EXPECT_EQ(report.total.failedAt[4], 1u); // testing the link
        EXPECT_EQ(report.total.failedAt[5], 1u); // writing the flash
        EXPECT_EQ(report.duplicates, 1u);
        EXPECT_EQ(report.withoutId, 2u);
        EXPECT_EQ(report.withoutSlot, c.by == GroupBy::Slot ? 2u : 0u);
        ASSERT_EQ(report.badLines, 5u);
        const std::pair<std::uint64_t, std::string> bad[] = {{4, "not JSON"},
                                                             {6, "unknown result \"exploded\""},
                                                             {7, "not an object"},
                                                             {8, "no \"stage\""},
                                                             {9, "cut short"}};
        for (std::size_t i = 0; i < 5; ++i) {
            EXPECT_EQ(report.firstBadLines[i].file, FileA);
            EXPECT_EQ(report.firstBadLines[i].line, bad[i].first);
            EXPECT_EQ(report.firstBadLines[i].why, bad[i].second);
        }
    }
    // In the other order the other copy of the shared record is the first.
    const Report swapped = Build(GroupBy::Station, {FileB, FileA});
    EXPECT_EQ(swapped.total.passed, 5u);
    EXPECT_EQ(swapped.total.failed, 3u);
    EXPECT_EQ(swapped.duplicates, 1u);
}

// The blocks a file is read in and the threads that read them change nothing, lines cut between blocks
// included.
TEST(ReportGroups, TheSameReportForAnyBlockSizeAndThreads) {
    const Report reference = Build(GroupBy::Slot, {FileA, FileB}, 1);
    const std::string table = ReportTable(reference) + BadLinesText(reference);
    for (int threads : {1, 2, 3})
        for (std::size_t block : {std::size_t(1), std::size_t(7), std::size_t(100), std::size_t(4096)}) {
            const Report report = Build(GroupBy::Slot, {FileA, FileB}, threads, block);
            EXPECT_EQ(ReportTable(report) + BadLinesText(report), table) << threads << " threads, " << block;
        }
    // The same bytes handed over whole.
    ReportBuilder builder(GroupBy::Slot);
    for (const std::string &file : {FileA, FileB}) {
        std::ifstream in(Utf8Path(file), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        builder.AddText(file, text.str());
    }
    const Report whole = builder.Finish();
    EXPECT_EQ(ReportTable(whole) + BadLinesText(whole), table);
}

TEST(ReportGroups, TheFirstTenBadLinesNamedThenHowManyMore) {
    std::vector<std::string> lines;
    for (int i = 0; i < 14; ++i)
        lines.push_back(i % 2 ? Good.substr(0, 50) : "junk " + std::to_string(i));
    lines.insert(lines.begin() + 3, Good);
    ReportBuilder builder(GroupBy::Slot);
    builder.AddText("many.jsonl", Joined(lines));
    const Report report = builder.Finish();
    EXPECT_EQ(report.records, 1u);
    const std::string text = BadLinesText(report);
    EXPECT_EQ(text, "14 lines could not be read:\n"
                    "  many.jsonl:1: not JSON\n  many.jsonl:2: cut short\n  many.jsonl:3: not JSON\n"
                    "  many.jsonl:5: cut short\n  many.jsonl:6: not JSON\n  many.jsonl:7: cut short\n"
                    "  many.jsonl:8: not JSON\n  many.jsonl:9: cut short\n  many.jsonl:10: not JSON\n"
                    "  many.jsonl:11: cut short\n  and 4 more\n");
}

TEST(ReportGroups, ASlotFailingFarMoreThanTheOthersStandsOut) {
    // Slot 3: 12 of 40 failed; five others 2 of 100 each. Slot 9: 3 of 5, too few boards to tell.
    std::vector<std::string> lines;
    int n = 0;
    const auto add = [&](const std::string &slot, int passed, int failed) {
        for (int i = 0; i < passed + failed; ++i) {
            std::string line = WithValue(Good, "slot", "\"" + slot + "\"");
            line = WithValue(line, "id", "\"" + std::string(24, '0') + std::to_string(10000000 + n++) + "\"");
            if (i < failed)
                line = WithValue(WithValue(line, "result", "\"failed-check\""), "stage", "4");
            lines.push_back(line);
        }
    };
    add("Гнездо 3", 28, 12);
    for (const char *slot : {"Гнездо 1", "Гнездо 2", "Гнездо 4", "Гнездо 5", "Гнездо 6"})
        add(slot, 98, 2);
    add("Гнездо 9", 2, 3);
    ReportBuilder builder(GroupBy::Slot);
    builder.AddText("line.jsonl", Joined(lines));
    const Report report = builder.Finish();
    ASSERT_EQ(report.standouts.size(), 1u);
    EXPECT_EQ(StandoutText(report, report.standouts[0]),
              "slot Гнездо 3: 12 of 40 failed (30 %), the others 2.6 %");
    EXPECT_NE(ReportTable(report).find("Stands out:\n  slot Гнездо 3: 12 of 40 failed (30 %)"),
              std::string::npos);

    // The same rate everywhere: nothing stands out.
    lines.clear();
    for (const char *slot : {"Гнездо 1", "Гнездо 2", "Гнездо 3"})
        add(slot, 90, 10);
    ReportBuilder even(GroupBy::Slot);
    even.AddText("even.jsonl", Joined(lines));
    EXPECT_TRUE(even.Finish().standouts.empty());
}

TEST(ReportTallies, PercentilesFromTheHistogram) {
    struct Case {
        std::vector<std::int64_t> values;
        double q;
        std::int64_t expected, tolerance;
    };
    std::vector<std::int64_t> hundred, long_, mixed;
    for (int i = 1; i <= 100; ++i) {
        hundred.push_back(i);
        long_.push_back(10000 + 100 * i); // 10.1 s to 20 s: buckets 16 and 32 ms wide
        mixed.push_back(i % 10 ? 12000 : 400000);
    }
    const Case cases[] = {
        {hundred, 0.5, 50, 0},      {hundred, 0.95, 95, 0},          {hundred, 1.0, 100, 0},
        {hundred, 0.0, 1, 0},       {{4095}, 0.5, 4095, 0},          {{123456}, 0.95, 123456, 0},
        {long_, 0.5, 15000, 30},    {long_, 0.95, 19500, 40},        {mixed, 0.5, 12000, 24},
        {mixed, 0.95, 400000, 800}, {{7, 7, 7, 1000000}, 0.5, 7, 0},
    };
    for (const Case &c : cases) {
        DurationHistogram h;
        for (std::int64_t v : c.values)
            h.Add(v);
        EXPECT_NEAR(double(h.Quantile(c.q)), double(c.expected), double(c.tolerance))
            << c.values.size() << " values, q " << c.q;
    }
    EXPECT_EQ(DurationHistogram().Quantile(0.5), 0);
    // Buckets follow each other without a gap or an overlap, each within 0.2 % of its values.
    for (std::size_t b = DurationHistogram::ExactBelow; b < 20000; ++b) {
        ASSERT_EQ(DurationHistogram::BucketStart(b),
                  DurationHistogram::BucketStart(b - 1) + DurationHistogram::BucketWidth(b - 1))
            << b;
        ASSERT_EQ(DurationHistogram::Bucket(DurationHistogram::BucketStart(b)), b);
        ASSERT_LE(double(DurationHistogram::BucketWidth(b)) / double(DurationHistogram::BucketStart(b) + 1),
                  0.002);
    }
    // Merged histograms tell what one of all the values would.
    DurationHistogram a, b, all;
    for (std::int64_t v : long_) {
        (v % 200 ? a : b).Add(v);
        all.Add(v);
    }
    a.Merge(b);
    EXPECT_EQ(a.Quantile(0.5), all.Quantile(0.5));
    EXPECT_EQ(a.Quantile(0.95), all.Quantile(0.95));
}

TEST(ReportTallies, IdsAreKeptOnceEach) {
    IdSet ids;
    std::mt19937_64 random(3);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
    for (int i = 0; i < 50000; ++i) {
        seen.emplace_back(random(), random());
        ASSERT_TRUE(ids.Insert(seen.back().first, seen.back().second));
    }
    // Ids that differ in one half only are other ids; the id of all zeros is one too.
    EXPECT_TRUE(ids.Insert(seen[0].first, seen[1].second));
    EXPECT_TRUE(ids.Insert(0, 0));
    EXPECT_FALSE(ids.Insert(0, 0));
    for (const auto &[high, low] : seen)
        ASSERT_FALSE(ids.Insert(high, low));
    EXPECT_EQ(ids.Size(), 50002u);
    EXPECT_LE(ids.Size() * 4, ids.Capacity() * 3);
}

TEST(ReportOutput, CsvQuotesAsRfc4180Says) {
    const std::pair<std::string, std::string> cases[] = {
        {"Гнездо 1", "Гнездо 1"},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\nlines", "\"two\nlines\""},
        {"cr\r", "\"cr\r\""},
        {"", ""},
        // A name a spreadsheet would take for a formula stays text.
        {"=HYPERLINK(\"x\")", "\"'=HYPERLINK(\"\"x\"\")\""},
        {"+1", "'+1"},
        {"-2", "'-2"},
        {"@SUM(A1)", "'@SUM(A1)"},
        {"a=b", "a=b"},
    };
    for (const auto &[text, field] : cases)
        EXPECT_EQ(CsvField(text), field) << text;
    const std::string csv = ReportCsv(Build(GroupBy::Slot, {FileA, FileB}));
    // UTF-8 with its byte order mark, which Excel needs to read the Cyrillic names.
    EXPECT_EQ(csv.substr(0, csv.find("\r\n")),
              "\xEF\xBB\xBFslot,boards,passed,failed,interrupted,failure rate (%),failed: testing the link,"
              "failed: writing the flash,median (ms),95th percentile (ms)");
    EXPECT_NE(
        csv.find("\r\n\"Линия 2 / <script>alert(\"\"x\"\")</script>, left\",1,1,0,0,0.0,0,0,14000,14000\r\n"),
        std::string::npos)
        << csv;
    EXPECT_NE(csv.find("\r\nЛиния 1 / Гнездо 1,2,1,1,0,50.0,1,0,11000,11000\r\n"), std::string::npos) << csv;
    EXPECT_NE(csv.find("\r\nTotal,9,6,2,1,25.0,1,1,10999,14000\r\n"), std::string::npos) << csv;
}

TEST(ReportOutput, ThePageEscapesEveryTextOfTheRecordsAndNeedsNothingElse) {
    const std::string page = ReportHtml(Build(GroupBy::Slot, {FileA, FileB}));
    std::string lower = page;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return char(std::tolower((unsigned char)c)); });
    EXPECT_EQ(lower.find("<script"), std::string::npos);
    EXPECT_NE(page.find("Линия 2 / &lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;, left"),
              std::string::npos);
    for (const char *outside : {"src=", "href=", "url(", "@import", "<link", "<iframe", "<img"})
        EXPECT_EQ(lower.find(outside), std::string::npos) << outside;
    EXPECT_EQ(HtmlEscape("a&b<c>\"d'"), "a&amp;b&lt;c&gt;&quot;d&#39;");
    // A file's name in the list of unreadable lines is outside input too.
    ReportBuilder builder(GroupBy::Day);
    builder.AddText("<b>records</b>.jsonl", "junk\n");
    const std::string named = ReportHtml(builder.Finish());
    EXPECT_NE(named.find("&lt;b&gt;records&lt;/b&gt;.jsonl:1: not JSON"), std::string::npos);
    EXPECT_EQ(named.find("<b>"), std::string::npos);
}

// A slot's name is outside input: an escape sequence or a line end in it reaches the terminal as U+FFFD,
// never as a control that clears the screen or breaks the table.
TEST(ReportOutput, TheTableGivesTheTerminalNoControlCharacters) {
    std::string line = Good;
    const std::string slot = R"("slot":"Гнездо 1")";
    line.replace(line.find(slot), slot.size(), R"("slot":"\u001b[2J\nГнездо\u009b 9\u007f")");
    ReportBuilder builder(GroupBy::Slot);
    builder.AddText("hostile.jsonl", line + "\n");
    const std::string table = ReportTable(builder.Finish());
    EXPECT_EQ(table.find('\x1b'), std::string::npos) << table;
    EXPECT_EQ(table.find('\x7f'), std::string::npos) << table;
    EXPECT_EQ(table.find("\xC2\x9B"), std::string::npos) << table;
    EXPECT_NE(table.find("\xEF\xBF\xBD[2J\xEF\xBF\xBDГнездо\xEF\xBF\xBD 9\xEF\xBF\xBD"), std::string::npos)
        << table;
}

TEST(ReportOutput, ColumnsAlignedByCharactersNotBytes) {
    const std::string table = ReportTable(Build(GroupBy::Slot, {FileA, FileB}));
    std::istringstream in(table);
    std::string line;
    std::vector<std::string> rows;
    while (std::getline(in, line) && line.rfind("Total", 0) != 0)
        if (line.find("---") != 0)
            rows.push_back(line);
    rows.push_back(line);
    ASSERT_EQ(rows.size(), 7u); // the header, five groups, the totals
    // The last column is right-aligned: every line ends at the same character.
    std::set<std::size_t> widths, bytes;
    for (const std::string &row : rows) {
        widths.insert(CodePoints(row));
        bytes.insert(row.size());
    }
    EXPECT_EQ(widths.size(), 1u) << table;
    EXPECT_GT(bytes.size(), 1u); // Cyrillic names take more bytes than characters
    EXPECT_EQ(rows[0].substr(0, 6), "Slot  ");
    EXPECT_NE(table.find("2 records name no slot"), std::string::npos);
    EXPECT_NE(table.find("1 line repeats a record counted already"), std::string::npos);
}

TEST(ReportFiles, AFileThatCannotBeOpenedIsSaidSo) {
    ReportBuilder builder(GroupBy::Slot);
    std::string error;
    EXPECT_EQ(builder.AddFile(Fixtures + "no-such-file.jsonl", error), ReportBuilder::FileRead::CannotOpen);
    EXPECT_FALSE(error.empty());
    error.clear();
    EXPECT_EQ(builder.AddFile(Fixtures, error), ReportBuilder::FileRead::CannotOpen);
    EXPECT_EQ(error, "a folder, not a file");
    EXPECT_TRUE(builder.Finish().files.empty());
}
