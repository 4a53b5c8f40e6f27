// tarnwick-report as a program: its command line and exit codes, and its page as a browser shows it
// (headless Chromium): the page renders, and the numbers its charts draw are the table's.
#include "Report.h"
#include "ReportOutput.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The slash at the end lets file names be appended directly, and Fixtures itself also serves as an
// argument: the command-line test passes it as a folder where a record file is expected.
const std::string Fixtures = std::string(FIXTURES_DIR) + "/report/";
const std::string FileA = Fixtures + "station-a.jsonl", FileB = Fixtures + "station-b.jsonl";

// Makes one shell word of any text, since the commands here go through std::system and so through
// sh. Inside single quotes only the quote itself is special, so each one closes the string, adds
// an escaped quote and opens it again: it's becomes 'it'\''s'. An empty argument becomes '' and
// still counts as an argument.
std::string Quoted(const std::string &text) {
    std::string quoted = "'";
    for (const char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Reads the bytes unchanged. A file that cannot be opened gives an empty string and no error, so
// callers that need the file must check its content or the exit code as well.
std::string ReadText(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Gives each test its own folder, which holds the program's captured output and whatever pages the
// test asks for.
class ReportProgram : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name together keep tests that run at the same time in
        // separate processes out of each other's folders.
        dir = fs::temp_directory_path() / ("tarnwick-report-test-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A run that was killed never reaches TearDown, and process ids come round again, so an
        // old folder of the same name is cleared first. Removing a folder that does not exist is
        // no error.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    struct Run {
        int code = -1;
        std::string out, err;
    };
    // Runs the program to its end through the shell, with both output streams sent to files in dir
    // and nothing to read on standard input. The next call overwrites out and err, so their text
    // is copied into the Run before returning.
    Run Program(const std::vector<std::string> &args) {
        std::string command = Quoted(REPORT_PROGRAM);
        for (const std::string &a : args)
            command += " " + Quoted(a);
        command +=
            " >" + Quoted((dir / "out").string()) + " 2>" + Quoted((dir / "err").string()) + " </dev/null";
        const int status = std::system(command.c_str());
        Run run;
        // std::system returns a wait status, not the exit code itself. If the shell did not exit
        // normally, or could not be started, the code is -1, which no test expects.
        run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.out = ReadText(dir / "out");
        run.err = ReadText(dir / "err");
        return run;
    }

    // Holds out and err after a call of Program. A test that counts the entries here must count
    // those two as well.
    fs::path dir;
};

// Turns the entities in an attribute back into plain characters, so that a group name from the
// page can be compared with the name in the report. &amp; is replaced last: done first, it would
// turn &amp;lt; into &lt; and then into <, where the name really held the text &lt;.
std::string Unescaped(std::string text) {
    const std::pair<const char *, const char *> entities[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}};
    for (const auto &[entity, plain] : entities)
        for (std::size_t at; (at = text.find(entity)) != std::string::npos;)
            text.replace(at, std::string(entity).size(), plain);
    return text;
}

// Gives the first of the two paths that can be executed, or an empty string, on which the browser
// test is skipped, not failed.
std::string Chromium() {
    for (const char *path : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
        if (::access(path, X_OK) == 0)
            return path;
    return {};
}

} // namespace

TEST_F(ReportProgram, CommandLineAndExitCodes) {
    struct Case {
        std::vector<std::string> args;
        int code;
        // Both are looked for as part of the output, not compared with the whole of it. An empty
        // one is found in any text, so that stream goes unchecked by it.
        std::string inErr, inOut;
    };
    const std::string missing = (fs::temp_directory_path() / "no-such-records.jsonl").string();
    // The codes are those of sysexits.h: 64 for wrong usage, 66 for input that cannot be opened,
    // 73 for output that cannot be created. The case with 73 still expects the table on standard
    // output, so a page that fails does not cost the user the table. After "--", even --help is
    // taken as a file name.
    const Case cases[] = {
        {{}, 64, "no RECORD file given", ""},
        {{"--by"}, 64, "--by needs slot, station, firmware, day or port", ""},
        {{"--by", "week", FileA}, 64, "--by week: not slot, station, firmware, day or port", ""},
        {{"--html"}, 64, "--html needs a file", ""},
        {{"--frobnicate", FileA}, 64, "unknown option --frobnicate", ""},
        {{"--help"}, 0, "", "Exit codes:"},
        {{"--version"}, 0, "", "tarnwick-report " TARNWICK_VERSION "\n"},
        // A file that cannot be opened is named, and no report is made of the others.
        {{FileA, missing}, 66, "tarnwick-report: " + missing + ": No such file or directory", ""},
        {{Fixtures}, 66, "a folder, not a file", ""},
        // Lines that cannot be read are told, but the report is made.
        {{FileA, FileB},
         0,
         "5 lines could not be read:\n  " + FileA + ":4: not JSON\n",
         "Линия 1 / Гнездо 1"},
        {{"--by=day", "--csv", FileA}, 0, "", "day,boards,passed,"},
        {{"--html", "/no/such/folder/report.html", FileA}, 73, "the page could not be written", "Total"},
        // The page replaces its file whole: a record named there by mistake is not written over.
        {{"--html", FileA, FileB}, 64, "the page's name ends in .html or .htm", ""},
        {{"--html", (dir / "page.HTM").string(), FileA}, 0, "", "Total"},
        {{"--", "--help"}, 66, "--help: No such file or directory", ""},
    };
    for (const Case &c : cases) {
        std::string shown;
        for (const std::string &a : c.args)
            shown += a + " ";
        const Run run = Program(c.args);
        EXPECT_EQ(run.code, c.code) << shown << "\n" << run.err;
        EXPECT_NE(run.err.find(c.inErr), std::string::npos) << shown << "\n" << run.err;
        EXPECT_NE(run.out.find(c.inOut), std::string::npos) << shown << "\n" << run.out;
        // Wrong usage must also show the usage line, whatever the particular message was.
        if (c.code == 64) {
            EXPECT_NE(run.err.find("usage: tarnwick-report"), std::string::npos) << shown;
        }
        if (c.code == 66) {
            EXPECT_EQ(run.out, "") << shown;
        }
    }
}

// A table that cannot be written (a full disk behind standard output) is not a report made.
TEST_F(ReportProgram, ATableThatCannotBeWrittenIsNotASuccess) {
    // Program always sends standard output to a file in dir, so the command is built by hand here.
    // Every write to /dev/full fails with "no space left on device"; 74 is the input/output error
    // of sysexits.h.
    const int status =
        std::system((Quoted(REPORT_PROGRAM) + " " + Quoted(FileA) + " >/dev/full 2>/dev/null").c_str());
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 74);
}

TEST_F(ReportProgram, ThePageIsWrittenWholeInPlaceOfTheOld) {
    const fs::path page = dir / "report.html";
    { std::ofstream(page) << "the old page"; }
    const Run run = Program({"--by", "station", "--html", page.string(), FileA, FileB});
    ASSERT_EQ(run.code, 0) << run.err;
    const std::string html = ReadText(page);
    // Searching backwards from position 0 can match only at the very start, so this asks whether
    // the page begins with the doctype and nothing of the old text stands before it.
    EXPECT_EQ(html.rfind("<!DOCTYPE html>", 0), 0u);
    EXPECT_NE(html.find("</html>\n"), std::string::npos);
    // Nothing beside it: the temporary file is gone once renamed.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 3); // out, err, the page
}

// The page in a browser: it renders (a screenshot and the DOM after layout), the hostile slot name stays
// text, and every bar and point carries the number the table has for it.
TEST_F(ReportProgram, ThePageRendersInChromiumWithTheTablesNumbers) {
    const std::string chromium = Chromium();
    if (chromium.empty())
        GTEST_SKIP() << "chromium is not installed (Debian package chromium; scripts/deps installs it)";
    const fs::path page = dir / "report.html";
    const Run run = Program({"--html", page.string(), FileA, FileB});
    ASSERT_EQ(run.code, 0) << run.err;

    // A browser that hangs is ended after 120 seconds and timeout's own exit code then fails the
    // assertion. The profile lies in dir, so the run leaves the user's profile alone and TearDown
    // removes it.
    std::string command = "timeout 120 " + Quoted(chromium) +
                          " --headless --disable-gpu --no-first-run --disable-background-networking"
                          " --disable-component-update --disable-sync --user-data-dir=" +
                          Quoted((dir / "profile").string());
    if (::geteuid() == 0)
        command += " --no-sandbox"; // Chromium's sandbox refuses to run as root
    const std::string url = "file://" + page.string();
    // The DOM comes on standard output and the browser's messages go to a separate log, so they
    // cannot mix with the markup searched below.
    const int dumped =
        std::system((command + " --dump-dom " + Quoted(url) + " >" + Quoted((dir / "dom").string()) + " 2>" +
                     Quoted((dir / "chromium.log").string()))
                        .c_str());
    ASSERT_EQ(dumped, 0) << ReadText(dir / "chromium.log");
    // Appends to the log, so the messages of the first browser run are still there if this one
    // fails.
    const int shot = std::system(
        (command + " --window-size=1280,1000 --screenshot=" + Quoted((dir / "page.png").string()) + " " +
         Quoted(url) + " >>" + Quoted((dir / "chromium.log").string()) + " 2>&1")
            .c_str());
    ASSERT_EQ(shot, 0) << ReadText(dir / "chromium.log");
    const std::string png = ReadText(dir / "page.png");
    ASSERT_GT(png.size(), 10000u) << ReadText(dir / "chromium.log");
    // A PNG file starts with the byte 0x89, and the letters follow it at positions 1 to 3.
    EXPECT_EQ(png.substr(1, 3), "PNG");

    const std::string dom = ReadText(dir / "dom");
    ASSERT_NE(dom.find("<table id=\"report\">"), std::string::npos) << dom.substr(0, 2000);
    // Holds for the whole document: the page may have no script element of its own, and the slot
    // name that contains one must stay escaped.
    EXPECT_EQ(dom.find("<script"), std::string::npos);

    // What the program counted, read here from the same files.
    ReportBuilder builder(GroupBy::Slot);
    std::string error;
    // The builder groups by slot, while the program above was run without --by, so the comparison
    // also requires slot to be the program's default.
    builder.AddFile(FileA, error);
    builder.AddFile(FileB, error);
    const Report report = builder.Finish();

    // Table rows, and the bars of each group.
    std::map<std::string, std::map<std::string, std::string>> cells, bars;
    // The lazy match ends at the first closing tag, so one row cannot swallow the next. A dot does
    // not match a line break in this regex grammar, so each row must stand on one line; the same
    // goes for the groups of bars.
    const std::regex row("<tr data-group=\"([^\"]*)\">(.*?)</tr>"),
        cell("data-col=\"([a-z0-9-]+)\" data-value=\"(\\d+)\"");
    const std::regex group("<g data-group=\"([^\"]*)\">(.*?)</g>"),
        bar("data-kind=\"([a-z]+)\" data-value=\"(\\d+)\"");
    for (std::sregex_iterator r(dom.begin(), dom.end(), row), end; r != end; ++r) {
        // The inner iterator keeps references into the string it searches, so the match is copied
        // to a named string that outlives the loop.
        const std::string inside = (*r)[2];
        for (std::sregex_iterator c(inside.begin(), inside.end(), cell); c != end; ++c)
            cells[Unescaped((*r)[1])][(*c)[1]] = (*c)[2];
    }
    for (std::sregex_iterator g(dom.begin(), dom.end(), group), end; g != end; ++g) {
        const std::string inside = (*g)[2];
        for (std::sregex_iterator b(inside.begin(), inside.end(), bar); b != end; ++b)
            bars[Unescaped((*g)[1])][(*b)[1]] = (*b)[2];
    }
    // Stops here if the page lacks a group or has one too many, before names are looked up one by
    // one.
    ASSERT_EQ(cells.size(), report.groups.size()) << dom;
    ASSERT_EQ(bars.size(), report.groups.size()) << dom;
    for (const Group &g : report.groups) {
        SCOPED_TRACE(g.name);
        // Must come before the lookups with [], which would add an empty entry for a missing name.
        ASSERT_TRUE(cells.count(g.name));
        EXPECT_EQ(cells[g.name]["boards"], std::to_string(g.tally.Boards()));
        for (const auto &[kind, count] :
             std::map<std::string, std::uint64_t>{{"passed", g.tally.passed},
                                                  {"failed", g.tally.failed},
                                                  {"interrupted", g.tally.interrupted}}) {
            // The same count is checked twice, in the table cell and in the chart's bar, so the
            // two cannot drift apart unnoticed.
            EXPECT_EQ(cells[g.name][kind], std::to_string(count)) << kind;
            EXPECT_EQ(bars[g.name][kind], std::to_string(count)) << kind;
        }
        EXPECT_EQ(cells[g.name]["failed-at-4"], std::to_string(g.tally.failedAt[4]));
        EXPECT_EQ(cells[g.name]["failed-at-5"], std::to_string(g.tally.failedAt[5]));
    }
    // The name has to come back whole, with its tags, quotes and comma, once the entities are
    // undone.
    EXPECT_TRUE(cells.count("Линия 2 / <script>alert(\"x\")</script>, left"));

    // Failures per day: a point for every day from the first to the last, zero where none failed.
    std::map<std::string, std::string> days;
    const std::regex point("data-day=\"([0-9-]+)\" data-value=\"(\\d+)\"");
    for (std::sregex_iterator p(dom.begin(), dom.end(), point), end; p != end; ++p)
        days[(*p)[1]] = (*p)[2];
    const std::map<std::string, std::string> expectedDays = {
        {"2026-12-13", "0"}, {"2026-12-14", "1"}, {"2026-12-15", "1"}, {"2026-12-16", "0"}};
    // Whole maps are compared, so a day too many fails as surely as a missing one. The two
    // failures here are the same number as the steps below add up to.
    EXPECT_EQ(days, expectedDays);

    // Failures by step.
    std::map<std::string, std::string> steps;
    // Takes the first value after each step's opening tag. The name may hold only small letters
    // and spaces; a step written otherwise would not be matched.
    const std::regex step("<g data-step=\"([a-z ]+)\">.*?data-value=\"(\\d+)\"");
    for (std::sregex_iterator s(dom.begin(), dom.end(), step), end; s != end; ++s)
        steps[(*s)[1]] = (*s)[2];
    const std::map<std::string, std::string> expectedSteps = {{"testing the link", "1"},
                                                              {"writing the flash", "1"}};
    EXPECT_EQ(steps, expectedSteps);
}
