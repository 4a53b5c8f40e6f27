// tarnwick-cli.exe under Wine reaching tarnwick-board through SiUSBXp.dll: the stand-in library of the
// tests (tests/wine/SiUsbXpDouble.cpp) serves each device over a COM port that is a link in the Wine
// prefix to the emulator's terminal, as the vendor's library reaches a board through its driver. The
// program and the library are copied into a folder of their own, as an operator keeps them.
//
// The stand-in is told to block for good in SI_Read when asked for more than has arrived: every run
// here would then hang, so each also shows that a read never waits.
#include "WineRun.h"
#include "support/CliRun.h"

#include "IniFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

using namespace e2e;

namespace {

const auto Bound = 60s;
const char *const Stage3Failure = "Акселерометр не обнаружен, программа будет закрыта.";

bool Has(const std::string &text, const std::string &what) {
    return text.find(what) != std::string::npos;
}

// Which stand-in goes beside the program, if any.
enum class Library { None, Whole, Lacking, Decorated };

fs::path LibraryFile(Library library) {
    const char *folder = library == Library::Lacking     ? "siusbxp-lacking"
                         : library == Library::Decorated ? "siusbxp-decorated"
                                                         : "siusbxp-double";
    return fs::path(DOUBLE_DIR) / folder / "SiUSBXp.dll";
}

// The program in dir/app, with the library beside it; runs are started in dir.
fs::path InstallProgram(const fs::path &dir, Library library) {
    const fs::path app = dir / "app";
    fs::create_directories(app);
    fs::copy_file(WINDOWS_CLI, app / "tarnwick-cli.exe", fs::copy_options::overwrite_existing);
    if (library != Library::None)
        fs::copy_file(LibraryFile(library), app / "SiUSBXp.dll", fs::copy_options::overwrite_existing);
    return app / "tarnwick-cli.exe";
}

// Runs the program with the stand-in serving `ports` ("COM21,COM22"), blocking reads that would wait;
// unplug is the stand-in's SIUSBXP_DOUBLE_UNPLUG.
CliResult RunWithLibrary(const fs::path &dir, const fs::path &exe, const std::string &ports,
                         std::vector<std::string> args, const std::string &unplug = "") {
    // The program's copy lies outside the build, whose prefix holds the COM links: name it.
    std::vector<std::string> command = {"/usr/bin/env",
                                        std::string("WINEPREFIX=") + WINE_PREFIX,
                                        "SIUSBXP_DOUBLE_PORTS=" + ports,
                                        "SIUSBXP_DOUBLE_BLOCK=1",
                                        "SIUSBXP_DOUBLE_LOG=" + (dir / "library.log").string(),
                                        "SIUSBXP_DOUBLE_UNPLUG=" + unplug,
                                        WINE_RUN,
                                        exe.string()};
    command.insert(command.end(), args.begin(), args.end());
    return RunCommand(dir, std::move(command), Bound);
}

class LibraryWineTest : public WineSuite {
public:
    static void SetUpTestSuite() {
        if (CannotRun || fs::exists(fs::path(WINE_PREFIX) / "dosdevices"))
            return;
        ScratchDir dir("wine-prefix");
        RunCommand(dir.Path(), {WINE_RUN, WINDOWS_CLI, "--help"}, Bound);
    }
};

} // namespace

// Through the library, however it is chosen; in fast mode too, whose waits ask the library's queue.
TEST_F(LibraryWineTest, UpdatesTheBoardThroughTheLibrary) {
    struct Case {
        const char *name;
        Library library;
        std::vector<std::string> args;
        const char *settings;
    };
    const std::vector<Case> cases = {
        {"auto", Library::Whole, {}, ""},
        {"--bridge library, fast", Library::Whole, {"--bridge", "library", "--fast"}, ""},
        {"Bridge=library", Library::Whole, {}, "[Port]\r\nBridge=library\r\n"},
        {"--port SiUSBXp:0", Library::Whole, {"--port", "SiUSBXp:0"}, ""},
#if BITS == 32
        // The library's functions found by their decorated __stdcall names.
        {"decorated names", Library::Decorated, {}, ""},
#endif
    };
    int com = 40;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir("wine-library");
        const Bytes image = Firmware(2000, 3);
        WriteBytes(dir / "fw.blc", image);
        if (*c.settings)
            WriteText(dir / "Tarnwick.ini", c.settings);
        const fs::path exe = InstallProgram(dir.Path(), c.library);
        // Fast mode believes no page answer sooner than a real board can give it: the real board's pace.
        const bool fast = std::find(c.args.begin(), c.args.end(), "--fast") != c.args.end();
        Board board(dir.Path(),
                    fast ? std::vector<std::string>{"--real-timing"} : std::vector<std::string>{});
        ASSERT_FALSE(board.Port().empty());
        ComPort port(com++, board.Port());
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--record", "updates.jsonl", "fw.blc"});
        const CliResult run = RunWithLibrary(dir.Path(), exe, port.Name(), args);
        board.Stop();
        ASSERT_TRUE(run.exit.has_value()) << "hung: " << run.err;
        EXPECT_EQ(*run.exit, 0) << run.err;
        EXPECT_EQ(Lf(run.err).rfind("SiUSBXp.dll: 1 device\n", 0), 0u) << run.err;
        EXPECT_FALSE(Has(run.err, "SI_Read asked for")) << run.err;
        EXPECT_EQ(board.Dump(), Flashed(image, 8 * 1024));
        // The record names the library's device and what the library says of it.
        const std::string record = ReadText(dir / "updates.jsonl");
        for (const char *field :
             {"\"port\":\"SiUSBXp:0\"", "\"usb_vendor_id\":\"10c4\"", "\"usb_product_id\":\"ea61\"",
              "\"serial_number\":\"DBL0\"", "\"result\":\"success\""})
            EXPECT_TRUE(Has(record, field)) << field << "\n" << record;
        // Reads and writes bounded: the library's timeouts were set before any device was opened.
        const std::vector<std::string> calls = Lines(ReadText(dir / "library.log"));
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.front(), "timeouts 10 1000");
    }
}

// auto takes COM ports when the library lists no board, and a library that cannot serve is said and
// left alone; a port named as COMn is always reached as a COM port.
TEST_F(LibraryWineTest, FallsBackToComPorts) {
    struct Case {
        const char *name;
        Library library;
        bool libraryListsTheBoard;
        std::vector<std::string> args;
        const char *notice; // the first line on standard error, before the port's
    };
    const std::vector<Case> cases = {
        {"no library", Library::None, false, {}, nullptr},
        {"a library listing nothing", Library::Whole, false, {}, nullptr},
        {"a library lacking a function",
         Library::Lacking,
         true,
         {},
         "SiUSBXp.dll: SI_SetLineControl missing"},
        {"a library listing the board, a COM port named", Library::Whole, true, {}, nullptr},
        {"--bridge com", Library::Whole, true, {"--bridge", "com"}, nullptr},
    };
    int com = 50;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir("wine-fallback");
        const Bytes image = Firmware(1000, 4);
        WriteBytes(dir / "fw.blc", image);
        const fs::path exe = InstallProgram(dir.Path(), c.library);
        Board board(dir.Path(), {});
        ASSERT_FALSE(board.Port().empty());
        ComPort port(com++, board.Port());
        // The COM port comes from the settings (Wine lists no COM port as a CP210x bridge).
        WriteText(dir / "Tarnwick.ini", "[Port]\r\nDevice=" + port.Name() + "\r\n");
        std::vector<std::string> args = c.args;
        args.push_back("fw.blc");
        const CliResult run =
            RunWithLibrary(dir.Path(), exe, c.libraryListsTheBoard ? port.Name() : "", args);
        board.Stop();
        ASSERT_TRUE(run.exit.has_value()) << "hung: " << run.err;
        EXPECT_EQ(*run.exit, 0) << run.err;
        const std::string expected = (c.notice ? std::string(c.notice) + "\n" : "") + port.Name() + "\n";
        EXPECT_EQ(Lf(run.err).rfind(expected, 0), 0u) << run.err;
        EXPECT_EQ(board.Dump(), Flashed(image, 8 * 1024));
        // The library, where it was loaded at all, opened nothing.
        EXPECT_FALSE(Has(ReadText(dir / "library.log"), "open ")) << ReadText(dir / "library.log");
    }
}

// Without a named port a library that cannot serve leaves the search to COM ports, which find nothing
// here: the board is not reached even though the library would list it. Likewise a library that sits only
// in the current folder (where the firmware is) is never loaded.
TEST_F(LibraryWineTest, ALibraryThatMustNotServeIsNotUsed) {
    struct Case {
        const char *name;
        Library beside;       // beside the program
        bool inCurrentFolder; // a whole one in the folder the program starts in
        std::vector<std::string> args;
        const char *notice;
    };
    const std::vector<Case> cases = {
        {"lacking a function", Library::Lacking, false, {}, "SiUSBXp.dll: SI_SetLineControl missing\n"},
        {"only in the current folder", Library::None, true, {}, ""},
        {"only in the current folder, library asked for",
         Library::None,
         true,
         {"--bridge", "library"},
         "SiUSBXp.dll: not installed beside the program or in the system folder\n"},
    };
    int com = 60;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir("wine-refused");
        WriteBytes(dir / "fw.blc", Firmware(1000, 5));
        const fs::path exe = InstallProgram(dir.Path(), c.beside);
        if (c.inCurrentFolder)
            fs::copy_file(LibraryFile(Library::Whole), dir / "SiUSBXp.dll");
        Board board(dir.Path(), {});
        ASSERT_FALSE(board.Port().empty());
        ComPort port(com++, board.Port());
        std::vector<std::string> args = c.args;
        args.push_back("fw.blc");
        const CliResult run = RunWithLibrary(dir.Path(), exe, port.Name(), args);
        board.Stop();
        ASSERT_TRUE(run.exit.has_value()) << "hung: " << run.err;
        EXPECT_EQ(*run.exit, 1) << run.err;
        EXPECT_EQ(Lf(run.err).rfind(std::string(c.notice), 0), 0u) << run.err;
        EXPECT_TRUE(Has(run.err, Stage3Failure)) << run.err;
        EXPECT_EQ(ReadText(dir / "library.log"), "") << "the library was loaded";
        EXPECT_EQ(board.Dump(), Bytes(8 * 1024, 0xFF));
    }
}

// Several boards through the library, a board per device index: --all finds both.
TEST_F(LibraryWineTest, AllUpdatesEveryDeviceOfTheLibrary) {
    ScratchDir dir("wine-library-all");
    const Bytes image = Firmware(1500, 6);
    WriteBytes(dir / "fw.blc", image);
    const fs::path exe = InstallProgram(dir.Path(), Library::Whole);
    Board board(dir.Path(), {"--boards", "2"});
    ASSERT_TRUE(WaitForText(dir / "board.out", "\n", 10s, 2));
    const std::vector<std::string> terminals = Lines(ReadText(dir / "board.out"));
    ComPort first(70, terminals[0]), second(71, terminals[1]);
    const CliResult run =
        RunWithLibrary(dir.Path(), exe, first.Name() + "," + second.Name(), {"--all", "fw.blc"});
    board.Stop();
    ASSERT_TRUE(run.exit.has_value()) << "hung: " << run.err;
    EXPECT_EQ(*run.exit, 0) << run.err;
    const std::string out = Lf(run.out);
    EXPECT_TRUE(Has(out, "\nSiUSBXp:0  DBL0           success  starting the application ")) << out;
    EXPECT_TRUE(Has(out, "\nSiUSBXp:1  DBL1           success  starting the application ")) << out;
    EXPECT_EQ(ReadBytes(dir / "flash-0.bin"), Flashed(image, 8 * 1024));
    EXPECT_EQ(ReadBytes(dir / "flash-1.bin"), Flashed(image, 8 * 1024));
}

// --list names the library's devices when the library serves the board, else the COM bridges (none
// under Wine); each way can be asked for. Nothing is opened, and the exit code is 0 either way.
TEST_F(LibraryWineTest, ListNamesTheDevicesOfTheWayASearchWouldTake) {
    ScratchDir dir("wine-library-list");
    const fs::path exe = InstallProgram(dir.Path(), Library::Whole);
    const CliResult listed = RunWithLibrary(dir.Path(), exe, "COM72,COM73", {"--list"});
    ASSERT_TRUE(listed.exit.has_value()) << "hung: " << listed.err;
    EXPECT_EQ(*listed.exit, 0) << listed.err;
    EXPECT_EQ(Lf(listed.out), "SiUSBXp:0  serial DBL0  SiUSBXp.dll\nSiUSBXp:1  serial DBL1  SiUSBXp.dll\n");
    const CliResult com = RunWithLibrary(dir.Path(), exe, "COM72,COM73", {"--list", "--bridge", "com"});
    ASSERT_TRUE(com.exit.has_value()) << "hung: " << com.err;
    EXPECT_EQ(*com.exit, 0) << com.err;
    EXPECT_EQ(com.out, "");
    EXPECT_TRUE(Has(com.err, "tarnwick-cli: no CP210x bridge found")) << com.err;
    EXPECT_FALSE(fs::exists(dir / "library.log") && Has(ReadText(dir / "library.log"), "open "))
        << ReadText(dir / "library.log");
}

// The library numbers its devices afresh when one is unplugged, and every step opens the board again by
// its number: the board being updated is unplugged after the start, and the next step finds the other
// board under its number. That board is refused (its serial number is not the one found at the start)
// and left alone; the update fails.
TEST_F(LibraryWineTest, AnotherBoardUnderTheSameNumberIsRefused) {
    ScratchDir dir("wine-library-renumbered");
    WriteBytes(dir / "fw.blc", Firmware(1500, 7));
    const fs::path exe = InstallProgram(dir.Path(), Library::Whole);
    Board board(dir.Path(), {"--boards", "2"});
    ASSERT_TRUE(WaitForText(dir / "board.out", "\n", 10s, 2));
    const std::vector<std::string> terminals = Lines(ReadText(dir / "board.out"));
    ComPort first(74, terminals[0]), second(75, terminals[1]);
    // Opened as the program starts and again at "Старт", then closed for the link test's open: unplugged
    // in between.
    const CliResult run = RunWithLibrary(dir.Path(), exe, first.Name() + "," + second.Name(),
                                         {"--port", "SiUSBXp:0", "fw.blc"}, first.Name() + " 2");
    board.Stop();
    ASSERT_TRUE(run.exit.has_value()) << "hung: " << run.err;
    EXPECT_EQ(*run.exit, 1) << run.err;
    EXPECT_TRUE(Has(Lf(run.err), "SiUSBXp:0: another board (serial number DBL1, not DBL0 as at the start); "
                                 "was a board unplugged?\n"))
        << run.err;
    const std::string calls = ReadText(dir / "library.log");
    EXPECT_FALSE(Has(calls, "open 0 " + second.Name())) << calls;
    EXPECT_EQ(ReadBytes(dir / "flash-1.bin"), Bytes(8 * 1024, 0xFF));
}

// The other way round: another board is unplugged while this one is updated, and this one comes to a lower
// number. It is found there by its serial number, and the update goes on to the end.
TEST_F(LibraryWineTest, TheBoardIsFollowedToItsNewNumber) {
    ScratchDir dir("wine-library-followed");
    const Bytes image = Firmware(1500, 7);
    WriteBytes(dir / "fw.blc", image);
    const fs::path exe = InstallProgram(dir.Path(), Library::Whole);
    Board board(dir.Path(), {"--boards", "2"});
    ASSERT_TRUE(WaitForText(dir / "board.out", "\n", 10s, 2));
    const std::vector<std::string> terminals = Lines(ReadText(dir / "board.out"));
    ComPort first(76, terminals[0]), second(77, terminals[1]);
    const CliResult run = RunWithLibrary(dir.Path(), exe, first.Name() + "," + second.Name(),
                                         {"--port", "SiUSBXp:1", "fw.blc"}, first.Name() + " 2");
    board.Stop();
    ASSERT_TRUE(run.exit.has_value()) << "hung: " << run.err;
    EXPECT_EQ(*run.exit, 0) << run.err;
    EXPECT_TRUE(Has(ReadText(dir / "library.log"), "open 0 " + second.Name())) << ReadText(dir / "library.log");
    EXPECT_EQ(ReadBytes(dir / "flash-1.bin"), Flashed(image, 8 * 1024));
    EXPECT_EQ(ReadBytes(dir / "flash-0.bin"), Bytes(8 * 1024, 0xFF));
}

TEST_F(LibraryWineTest, BridgeOptionTakesOnlyItsThreeWays) {
    ScratchDir dir("wine-bridge-usage");
    WriteBytes(dir / "fw.blc", Firmware(100));
    const CliResult run = RunCommand(dir.Path(), {WINE_RUN, WINDOWS_CLI, "--bridge", "usb", "fw.blc"}, Bound);
    EXPECT_EQ(run.exit, 64);
    EXPECT_TRUE(Has(run.err, "tarnwick-cli: --bridge usb: not auto, library or com")) << run.err;
}
