// What each program says about itself from the command line, and the window started where there is no
// display to show it on.
#include "support/CliRun.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace e2e;

namespace {

struct Output {
    std::optional<int> exit;
    std::string out, err;
};

Output RunProgram(const ScratchDir &dir, std::vector<std::string> args) {
    Child child(args, dir.Path(), dir / "out", dir / "err");
    Output o;
    o.exit = child.Wait(20s);
    o.out = ReadText(dir / "out");
    o.err = ReadText(dir / "err");
    return o;
}

struct Program {
    const char *name;
    const char *path;
};
const Program Programs[] = {{"tarnwick", WINDOW_PROGRAM},
                            {"tarnwick-station", STATION_PROGRAM},
                            {"tarnwick-cli", CLI_PROGRAM},
                            {"tarnwick-board", BOARD_PROGRAM}};

} // namespace

TEST(ProgramsTest, VersionAndHelpAreWholeLinesOnStandardOutput) {
    for (const Program &p : Programs) {
        SCOPED_TRACE(p.name);
        ScratchDir dir("programs");
        const Output version = RunProgram(dir, {p.path, "--version"});
        EXPECT_EQ(version.exit, 0);
        EXPECT_EQ(version.out, std::string(p.name) + " " TARNWICK_VERSION "\n");
        EXPECT_EQ(version.err, "");

        const Output help = RunProgram(dir, {p.path, "--help"});
        EXPECT_EQ(help.exit, 0);
        EXPECT_NE(help.out.find("--version"), std::string::npos) << help.out;
        ASSERT_FALSE(help.out.empty());
        EXPECT_EQ(help.out.back(), '\n');
        EXPECT_EQ(help.err, "");
    }
}

// The window needs a display; without one it says so and where to turn, instead of the toolkit's abort.
TEST(ProgramsTest, WindowWithoutADisplayPointsToTheConsoleProgram) {
    struct Case {
        const char *what;
        const char *display; // nullptr: not set
    };
    const Case cases[] = {{"no display at all", nullptr}, {"a display nobody serves", ":97"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The child inherits the environment; this suite runs one test at a time.
        ::unsetenv("QT_QPA_PLATFORM");
        ::unsetenv("WAYLAND_DISPLAY");
        if (c.display)
            ::setenv("DISPLAY", c.display, 1);
        else
            ::unsetenv("DISPLAY");
        ScratchDir dir("window-no-display");
        for (const char *program : {WINDOW_PROGRAM, STATION_PROGRAM}) {
            SCOPED_TRACE(program);
            const Output o = RunProgram(dir, {program});
            EXPECT_EQ(o.exit, 1);
            EXPECT_NE(o.err.find("the window needs a display"), std::string::npos) << o.err;
            EXPECT_NE(o.err.find("tarnwick-cli"), std::string::npos) << o.err;
            EXPECT_EQ(o.err.find("Reinstalling"), std::string::npos) << o.err;
            EXPECT_FALSE(fs::exists(dir / "Tarnwick.ini"));
        }
    }
}

// A wrong command line, or one that names what [Station] Locked=1 keeps to the file: exit 64 before any
// window, the reason and the usage on standard error.
TEST(ProgramsTest, StationUsageErrors) {
    struct Case {
        std::vector<std::string> args;
        const char *ini;
        const char *says;
    };
    const Case cases[] = {
        {{"--all", "--watch"}, "", "tarnwick-station: --all and --watch are two ways of running; choose one"},
        {{"--bridge", "com"}, "", "tarnwick-station: unknown option --bridge"},
        {{"a.blc", "b.blc"}, "", "tarnwick-station: only one firmware file, please"},
        {{"--port", "/dev/null", "--port", "/dev/../dev/null"},
         "",
         "tarnwick-station: /dev/null and /dev/../dev/null name the same port"},
        {{"--watch"}, "[Station]\nLocked=1\n", "tarnwick-station: Tarnwick.ini locks the firmware"},
        // [Station] as the file says it, or not at all.
        {{}, "[Station]\nSlot1=/dev/null\nSlot101=/dev/zero\n",
         "tarnwick-station: Tarnwick.ini line 3: Slot101=/dev/zero names a slot outside 1 to 64"},
        {{}, "[Station]\nLocked=yes\n", "tarnwick-station: Tarnwick.ini locks the slots"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.says);
        ScratchDir dir("station-usage");
        const std::string ini = c.ini;
        if (!ini.empty())
            WriteText(dir / "Tarnwick.ini", ini);
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), STATION_PROGRAM);
        const Output o = RunProgram(dir, args);
        EXPECT_EQ(o.exit, 64);
        EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
        EXPECT_EQ(o.out, "");
    }
}

// The station window ended from outside (SIGTERM, SIGHUP: the desktop session or the terminal gone): the
// boards in flight are stopped and recorded as its close stops them, and the exit code says so.
TEST(ProgramsTest, StationEndedFromOutsideStopsItsBoards) {
    for (const int sig : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGHUP");
        ScratchDir dir("station-stopped");
        WriteBytes(dir / "fw.blc", Firmware(8 * 1024));
        Board board(dir.Path(), {});
        ASSERT_FALSE(board.Port().empty());
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        Child station({STATION_PROGRAM, "--watch", "--port", board.Port(), "--record", "updates.jsonl",
                       (dir / "fw.blc").string()},
                      dir.Path(), dir / "out", dir / "err");
        ::unsetenv("QT_QPA_PLATFORM");
        // Pages are being written.
        ASSERT_TRUE(WaitForText(board.LogPath(), " TX AA", 60s)) << ReadText(dir / "err");
        station.Signal(sig);
        EXPECT_EQ(station.Wait(20s), 130) << ReadText(dir / "err");
        const std::string record = ReadText(dir / "updates.jsonl");
        EXPECT_EQ(Count(record, "\n"), 1u) << record;
        EXPECT_NE(record.find("\"result\":\"interrupted\""), std::string::npos) << record;
        // An interrupt writes no settings, and nothing whole was there to count.
        EXPECT_FALSE(fs::exists(dir / "Tarnwick.ini"));
        board.Stop();
    }
}
