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
const Program Programs[] = {
    {"tarnwick", WINDOW_PROGRAM}, {"tarnwick-cli", CLI_PROGRAM}, {"tarnwick-board", BOARD_PROGRAM}};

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
        const Output o = RunProgram(dir, {WINDOW_PROGRAM});
        EXPECT_EQ(o.exit, 1);
        EXPECT_NE(o.err.find("the window needs a display"), std::string::npos) << o.err;
        EXPECT_NE(o.err.find("tarnwick-cli"), std::string::npos) << o.err;
        EXPECT_EQ(o.err.find("Reinstalling"), std::string::npos) << o.err;
        EXPECT_FALSE(fs::exists(dir / "Tarnwick.ini"));
    }
}
