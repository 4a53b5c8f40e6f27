// tarnwick-cli as a production station: several emulated boards (one tarnwick-board --boards N) updated at
// once by one process, each ending its own way; and the watch, which updates each board as it is plugged in.
#include "support/CliRun.h"
#include "support/Json.h"

#include "BoardHost.h"
#include "IniFile.h"
#include "Sha256.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>

#include <map>
#include <memory>
#include <set>
#include <thread>

using namespace e2e;

namespace {

const auto Bound = 60s;
constexpr std::size_t Flash = 8 * 1024;

// tarnwick-board serving n boards; their terminals, in order.
class Boards {
public:
    Boards(const fs::path &dir, int n, std::vector<std::string> flags) : dir_(dir) {
        flags.insert(flags.begin(), {"--boards", std::to_string(n)});
        board_ = std::make_unique<Board>(dir, flags);
        if (WaitForText(dir / "board.out", "\n", 10s, static_cast<std::size_t>(n))) {
            ports_ = Lines(ReadText(dir / "board.out"));
            ports_.resize(static_cast<std::size_t>(n));
        }
    }
    bool Started() const { return !ports_.empty(); }
    const std::vector<std::string> &Ports() const { return ports_; }
    void Stop() { board_->Stop(); }
    Bytes Dump(int k) const { return ReadBytes(dir_ / ("flash-" + std::to_string(k) + ".bin")); }

private:
    fs::path dir_;
    std::unique_ptr<Board> board_;
    std::vector<std::string> ports_;
};

std::vector<json::Value> Records(const fs::path &file) {
    std::vector<json::Value> records;
    for (const std::string &line : Lines(ReadText(file))) {
        const auto value = json::Parse(line);
        EXPECT_TRUE(value) << line;
        if (value)
            records.push_back(*value);
    }
    return records;
}

// The lines of a board's own, without the port in front.
std::vector<std::string> LinesOf(const std::string &text, const std::string &port) {
    std::vector<std::string> mine;
    for (const std::string &line : Lines(text))
        if (line.rfind(port + ": ", 0) == 0)
            mine.push_back(line.substr(port.size() + 2));
    return mine;
}

// The summary's rows, by port: its columns after the port, blanks between them squeezed.
std::map<std::string, std::vector<std::string>> Summary(const std::string &out) {
    std::map<std::string, std::vector<std::string>> rows;
    const std::vector<std::string> lines = Lines(out);
    bool inTable = false;
    for (const std::string &line : lines) {
        if (line.rfind("port ", 0) == 0) {
            inTable = true;
            continue;
        }
        if (!inTable)
            continue;
        std::vector<std::string> cells;
        std::size_t at = 0;
        while (at < line.size()) {
            const std::size_t end = line.find("  ", at);
            cells.push_back(line.substr(at, end - at));
            if (end == std::string::npos)
                break;
            at = line.find_first_not_of(' ', end);
        }
        rows[cells.front()] = std::vector<std::string>(cells.begin() + 1, cells.end());
    }
    return rows;
}

// Files the settings' writers leave beside it when they are done: none is expected.
std::vector<std::string> Leftovers(const fs::path &dir) {
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("Tarnwick.ini.", 0) == 0)
            names.push_back(name);
    }
    return names;
}

std::vector<std::string> MarksUpTo(std::size_t count) {
    return {Marks, Marks + count};
}

std::vector<std::string> MarksIn(const std::vector<std::string> &lines) {
    std::vector<std::string> marks;
    for (const std::string &line : lines)
        if (std::find(std::begin(Marks), std::end(Marks), line) != std::end(Marks))
            marks.push_back(line);
    return marks;
}

std::vector<std::string> PortArgs(const std::vector<std::string> &ports) {
    std::vector<std::string> args;
    for (const std::string &port : ports)
        args.insert(args.end(), {"--port", port});
    return args;
}

// tarnwick-cli with its standard output on a terminal, as an operator sees it: a pseudo-terminal whose
// far end is read here. Standard error goes to a file.
struct TerminalRun {
    std::optional<int> exit;
    std::string screen, err;
};

// interruptOn: once the screen shows it, Ctrl-C is sent (once).
TerminalRun RunCliOnTerminal(const fs::path &dir, std::vector<std::string> args, Clock::duration bound,
                             std::string interruptOn = {}) {
    TerminalRun run;
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
        return run;
    const winsize size{40, 160, 0, 0};
    ::ioctl(master, TIOCSWINSZ, &size);
    const std::string slave = ::ptsname(master), err = (dir / "cli.err").string(), cwd = dir.string();
    args.insert(args.begin(), CLI_PROGRAM);
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int out = ::open(slave.c_str(), O_RDWR);
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int in = ::open("/dev/null", O_RDONLY);
        if (out < 0 || e < 0 || in < 0 || ::dup2(out, 1) < 0 || ::dup2(e, 2) < 0 || ::dup2(in, 0) < 0 ||
            ::chdir(cwd.c_str()) != 0)
            ::_exit(126);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    const auto end = Clock::now() + bound;
    int status = 0;
    bool done = false;
    for (;;) {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 20) > 0) {
            char buffer[4096];
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n > 0) {
                run.screen.append(buffer, static_cast<std::size_t>(n));
                if (!interruptOn.empty() && run.screen.find(interruptOn) != std::string::npos) {
                    ::kill(pid, SIGINT);
                    interruptOn.clear();
                }
                continue;
            }
        }
        if (done)
            break; // exited, and nothing more to read
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            done = true;
            run.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        } else if (Clock::now() > end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
    }
    ::close(master);
    run.err = ReadText(dir / "cli.err");
    return run;
}

} // namespace

// Boards at once, each with its own fault or none. Whatever one board does, the others hold their image
// exactly; the summary, the record and the exit code (the worst: 1 before 2 before 0) say how each ended,
// and the settings are written once at the end, counting the boards that got a whole image.
TEST(StationTest, BoardsAtOnceEachEndItsOwnWay) {
    struct Expect {
        const char *result;
        int stage;
        std::size_t marks;
        bool holdsImage;
    };
    struct Case {
        const char *name;
        std::vector<std::string> faults; // after --board K
        std::vector<Expect> boards;
        int exit;
    };
    const Expect good{"success", 7, 5, true};
    const std::vector<Case> cases = {
        {"one fails the link test, one answers a page with E2",
         {"--board", "1", "--test-answer", "none", "--board", "2", "--page-answer", "3=E2"},
         {good, {"failed-check", 4, 1, false}, {"page-error", 5, 2, false}, good},
         1},
        {"one board's cable is pulled in the middle of its transfer",
         {"--board", "0", "--drop-at-page", "5"},
         {{"failed-check", 5, 2, false}, good},
         1},
        {"one answers a page with E2",
         {"--board", "1", "--page-answer", "3=E2"},
         {good, {"page-error", 5, 2, false}, good},
         2},
    };
    const Bytes image = Firmware(3000, 5);
    struct Outcome {
        CliResult run;
        std::vector<std::string> ports;
        std::vector<Bytes> dumps;
        std::vector<json::Value> records;
    };
    std::vector<Outcome> outcomes(cases.size());
    std::vector<std::unique_ptr<ScratchDir>> dirs;
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        dirs.push_back(std::make_unique<ScratchDir>("station"));
        threads.emplace_back([&, i] {
            const ScratchDir &dir = *dirs[i];
            WriteBytes(dir / "fw.blc", image);
            WriteText(dir / "Tarnwick.ini", "; the station's\n[Counter]\nCnt=5\n");
            Boards boards(dir.Path(), static_cast<int>(cases[i].boards.size()), cases[i].faults);
            if (!boards.Started())
                return;
            outcomes[i].ports = boards.Ports();
            std::vector<std::string> args = PortArgs(boards.Ports());
            args.insert(args.end(), {"--record", "updates.jsonl", (dir / "fw.blc").string()});
            outcomes[i].run = RunCli(dir.Path(), args, Bound);
            boards.Stop();
            for (std::size_t k = 0; k < cases[i].boards.size(); ++k)
                outcomes[i].dumps.push_back(boards.Dump(static_cast<int>(k)));
            outcomes[i].records = Records(dir / "updates.jsonl");
        });
    }
    for (std::thread &t : threads)
        t.join();

    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case &c = cases[i];
        const Outcome &o = outcomes[i];
        SCOPED_TRACE(c.name);
        ASSERT_EQ(o.ports.size(), c.boards.size()) << "the boards did not start";
        const std::string report = "\n--- stdout\n" + o.run.out + "--- stderr\n" + o.run.err;
        EXPECT_EQ(o.run.exit, c.exit) << report;

        const auto summary = Summary(o.run.out);
        EXPECT_EQ(summary.size(), c.boards.size()) << report;
        std::map<std::string, const json::Value *> recordOf;
        for (const json::Value &r : o.records)
            recordOf[r["port"].text] = &r;
        EXPECT_EQ(o.records.size(), c.boards.size());

        for (std::size_t k = 0; k < c.boards.size(); ++k) {
            const Expect &e = c.boards[k];
            const std::string &port = o.ports[k];
            SCOPED_TRACE("board " + std::to_string(k) + " at " + port);
            // Its own story, its lines prefixed with its port: the marks it reached, in order.
            EXPECT_EQ(MarksIn(LinesOf(o.run.out, port)), MarksUpTo(e.marks)) << report;
            const Bytes &dump = o.dumps[k];
            EXPECT_EQ(StrayPages(dump, image), std::vector<std::size_t>{});
            if (e.holdsImage)
                EXPECT_EQ(dump, Flashed(image, Flash));
            else
                EXPECT_NE(dump, Flashed(image, Flash));

            ASSERT_EQ(summary.count(port), 1u) << report;
            const std::vector<std::string> &row = summary.at(port);
            ASSERT_EQ(row.size(), 4u) << report;
            EXPECT_EQ(row[0], "-"); // a pseudo-terminal has no serial number
            EXPECT_EQ(row[1], e.result);
            EXPECT_EQ(row[2], BoardHost::StageName(e.stage)) << "the step, not the stage's number";

            ASSERT_EQ(recordOf.count(port), 1u);
            const json::Value &r = *recordOf[port];
            EXPECT_EQ(r["result"].text, e.result);
            EXPECT_EQ(r["stage"].number, e.stage);
            EXPECT_EQ(r["firmware_sha256"].text, Sha256::Hex(image));
            EXPECT_EQ(r["firmware_size"].number, image.size());
            EXPECT_EQ(r["firmware_path"].text, (*dirs[i] / "fw.blc").string());
        }
        // Cnt counts every board that got a whole image, whatever the others did; the rest of the settings
        // are written as after one board: at 0 or 2, not after a failed check, when nothing else changes.
        IniFile ini((*dirs[i] / "Tarnwick.ini").string());
        ASSERT_TRUE(ini.Load());
        const int whole = static_cast<int>(
            std::count_if(c.boards.begin(), c.boards.end(), [](const Expect &e) { return e.holdsImage; }));
        EXPECT_EQ(ini.ReadInteger("Counter", "Cnt", -1), 5 + whole);
        EXPECT_EQ(ini.ReadString("LastFile", "FName", ""), c.exit == 1 ? "" : (*dirs[i] / "fw.blc").string());
        EXPECT_NE(ReadText(*dirs[i] / "Tarnwick.ini").find("; the station's"), std::string::npos);
        if (c.exit == 1) {
            EXPECT_EQ(ReadText(*dirs[i] / "Tarnwick.ini"),
                      "; the station's\n[Counter]\nCnt=" + std::to_string(5 + whole) + "\n");
        }
        EXPECT_EQ(Leftovers(dirs[i]->Path()), std::vector<std::string>{});
    }
}

// A firmware file with nothing to write (an empty raw image, an empty HEX file, a HEX file of its end
// record alone) is refused by name before any board is touched, by one board and by a station alike: no
// byte goes to a board, no record is begun and nothing is counted.
TEST(StationTest, AFileWithNoDataIsRefusedBeforeAnyBoard) {
    struct Case {
        const char *name, *content;
    };
    const Case files[] = {{"empty.blc", ""}, {"empty.hex", ""}, {"end-only.hex", ":00000001FF\n"}};
    for (const Case &file : files) {
        for (const int n : {1, 2}) {
            SCOPED_TRACE(std::string(file.name) + ", boards: " + std::to_string(n));
            ScratchDir dir("station-no-data");
            WriteText(dir / file.name, file.content);
            WriteText(dir / "Tarnwick.ini", "[Counter]\nCnt=5\n");
            Boards boards(dir.Path(), n, {});
            ASSERT_TRUE(boards.Started());
            std::vector<std::string> args = PortArgs(boards.Ports());
            args.insert(args.end(), {"--record", "updates.jsonl", file.name});
            const CliResult run = RunCli(dir.Path(), args, Bound);
            boards.Stop();
            EXPECT_EQ(run.exit, 66) << run.err;
            EXPECT_EQ(run.err, "tarnwick-cli: " + std::string(file.name) + " holds no data to write\n");
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(Count(ReadText(dir / "transcript.txt"), " RX "), 0u)
                << ReadText(dir / "transcript.txt");
            EXPECT_FALSE(fs::exists(dir / "updates.jsonl"));
            EXPECT_EQ(run.settings, "[Counter]\nCnt=5\n");
        }
    }
}

// SIGTERM once the boards' applications were started: each holds its whole image, and the station ends as
// after a round that passed: successes in the summary and the record, both counted, exit 0.
TEST(StationTest, AStopAfterTheApplicationsStartIsASuccess) {
    ScratchDir dir("station-after-start");
    const Bytes image = Firmware(2048);
    WriteBytes(dir / "fw.blc", image);
    Boards boards(dir.Path(), 2, {});
    ASSERT_TRUE(boards.Started());
    bool sent = false;
    const CliResult run = RunCli(dir.Path(),
                                 {"--record", "rec.jsonl", "--port", boards.Ports()[0], "--port",
                                  boards.Ports()[1], (dir / "fw.blc").string()},
                                 Bound, [&](Child &cli) {
                                     if (WaitForText(dir / "cli.out", Marks[3], 20s, 2)) {
                                         cli.Signal(SIGTERM);
                                         sent = true;
                                     }
                                 });
    boards.Stop();
    ASSERT_TRUE(sent) << run.out << run.err;
    EXPECT_EQ(run.exit, 0) << run.err;
    const auto rows = Summary(run.out);
    for (const std::string &port : boards.Ports()) {
        ASSERT_TRUE(rows.count(port)) << run.out;
        EXPECT_EQ(rows.at(port)[1], "success") << run.out;
    }
    const std::vector<json::Value> records = Records(dir / "rec.jsonl");
    ASSERT_EQ(records.size(), 2u);
    for (const json::Value &record : records)
        EXPECT_EQ(record["result"].text, "success");
    EXPECT_NE(ReadText(dir / "Tarnwick.ini").find("Cnt=2"), std::string::npos);
    for (int k = 0; k < 2; ++k)
        EXPECT_EQ(boards.Dump(k), Flashed(image, Flash)) << k;
}

// However late a board's bytes come (here the link test's answer is 700 bytes, one at a time), none of
// them reaches a board that has ended and been put away; each board ends on its failed check.
TEST(StationTest, BytesAfterABoardsEndReachNothing) {
    ScratchDir dir("station-late-bytes");
    WriteBytes(dir / "fw.blc", Firmware(1024));
    std::string answer;
    for (int i = 0; i < 700; ++i)
        answer += i ? " B7" : "B7";
    Boards boards(dir.Path(), 4, {"--byte-by-byte", "--test-answer", answer});
    ASSERT_TRUE(boards.Started());
    std::vector<std::string> args = PortArgs(boards.Ports());
    args.insert(args.end(), {"--fast", "--record", "updates.jsonl", "fw.blc"});
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const CliResult run = RunCli(dir.Path(), args, Bound);
        EXPECT_EQ(run.exit, 1) << run.err;
        EXPECT_EQ(run.err.find("AddressSanitizer"), std::string::npos) << run.err;
        EXPECT_EQ(Summary(run.out).size(), 4u) << run.out;
    }
    boards.Stop();
    const std::vector<json::Value> records = Records(dir / "updates.jsonl");
    EXPECT_EQ(records.size(), 16u);
    for (const json::Value &r : records)
        EXPECT_EQ(r["result"].text, "failed-check");
}

// The page error's messages and the failed check's are each board's own, on standard error.
TEST(StationTest, MessagesCarryTheirBoardsPort) {
    ScratchDir dir("station-messages");
    WriteBytes(dir / "fw.blc", Firmware(1024));
    Boards boards(dir.Path(), 2,
                  {"--board", "0", "--page-answer", "2=E4", "--board", "1", "--test-answer", "none"});
    ASSERT_TRUE(boards.Started());
    const std::vector<std::string> &ports = boards.Ports();
    std::vector<std::string> args = PortArgs(ports);
    args.push_back((dir / "fw.blc").string());
    const CliResult run = RunCli(dir.Path(), args, Bound);
    boards.Stop();
    EXPECT_EQ(run.exit, 1) << run.err;
    // The prompts the console answers itself are left out: only what went wrong is there.
    const std::vector<std::string> first = LinesOf(run.err, ports[0]), second = LinesOf(run.err, ports[1]);
    ASSERT_EQ(first.size(), 2u) << run.err;
    EXPECT_EQ(first[0].rfind("Wrong BYTE's number on Data transmitting for Page #3", 0), 0u) << first[0];
    EXPECT_EQ(first[1],
              "tarnwick-cli: the update stopped while writing the flash, with nothing left to wait for; "
              "the board's last answer: E4");
    ASSERT_EQ(second.size(), 2u) << run.err;
    EXPECT_EQ(second[0].rfind("Загрузчик микроконтроллера не отвечает, программа будет закрыта.", 0), 0u);
    EXPECT_EQ(second[1], "tarnwick-cli: the board did not answer while testing the link: was it unplugged?");
    // Nothing but board lines on standard error.
    EXPECT_EQ(Lines(run.err).size(), first.size() + second.size()) << run.err;
}

// Ctrl-C stops every board where it is: each says at which stage, its record says "interrupted", nothing
// half-written is called done, and the settings are left alone.
TEST(StationTest, InterruptStopsEveryBoard) {
    ScratchDir dir("station-int");
    const Bytes image = Firmware(8 * 1024);
    WriteBytes(dir / "fw.blc", image);
    Boards boards(dir.Path(), 2, {});
    ASSERT_TRUE(boards.Started());
    const std::vector<std::string> &ports = boards.Ports();
    std::vector<std::string> args = PortArgs(ports);
    args.insert(args.end(), {"--record", "updates.jsonl", (dir / "fw.blc").string()});
    bool sent = false;
    const CliResult run = RunCli(dir.Path(), args, Bound, [&](Child &cli) {
        if (WaitForText(dir / "cli.out", Marks[1], 20s, 2)) {
            std::this_thread::sleep_for(500ms);
            cli.Signal(SIGINT);
            sent = true;
        }
    });
    boards.Stop();
    ASSERT_TRUE(sent) << run.out << run.err;
    EXPECT_EQ(run.exit, 130) << run.err;
    EXPECT_FALSE(run.settingsWritten);
    const auto summary = Summary(run.out);
    for (std::size_t k = 0; k < ports.size(); ++k) {
        SCOPED_TRACE(ports[k]);
        EXPECT_NE(run.err.find(ports[k] + ": tarnwick-cli: interrupted while writing the flash\n"),
                  std::string::npos)
            << run.err;
        ASSERT_EQ(summary.count(ports[k]), 1u) << run.out;
        EXPECT_EQ(summary.at(ports[k])[1], "interrupted");
        const Bytes dump = boards.Dump(static_cast<int>(k));
        EXPECT_EQ(StrayPages(dump, image), std::vector<std::size_t>{});
        EXPECT_NE(dump, Flashed(image, Flash));
    }
    const std::vector<json::Value> records = Records(dir / "updates.jsonl");
    ASSERT_EQ(records.size(), 2u);
    for (const json::Value &r : records)
        EXPECT_EQ(r["result"].text, "interrupted");
}

// The watch: two boards plugged in are updated; one pulled and plugged in again is updated again, the one
// left in is not; Ctrl-C in the middle of an update lets it finish, then the summary comes.
TEST(StationTest, WatchUpdatesEachBoardOncePerPlugging) {
    ScratchDir dir("station-watch");
    const Bytes image = Firmware(3000, 9);
    WriteBytes(dir / "fw.blc", image);
    const fs::path links = dir / "boards", control = dir / "boards.ctl";
    Boards boards(dir.Path(), 2, {"--links", links.string(), "--control", control.string()});
    ASSERT_TRUE(boards.Started());
    const std::string port0 = (links / "board0").string(), port1 = (links / "board1").string();
    const auto send = [&](const std::string &line) { std::ofstream(control) << line << "\n"; };
    const auto waitFor = [](const std::function<bool()> &done) {
        for (const auto end = Clock::now() + 10s; !done() && Clock::now() < end;)
            std::this_thread::sleep_for(10ms);
        return done();
    };
    std::vector<std::string> steps;
    const CliResult run = RunCli(
        dir.Path(),
        {"--watch", "--record", "updates.jsonl", "--port", port0, "--port", port1, (dir / "fw.blc").string()},
        90s, [&](Child &cli) {
            if (!WaitForText(dir / "cli.out", Marks[4], 30s, 2))
                return;
            steps.push_back("both updated");
            send("unplug 0");
            if (!waitFor([&] { return !fs::exists(fs::symlink_status(port0)); }))
                return;
            // Longer than a few looks at the ports: the watch sees it gone.
            std::this_thread::sleep_for(1s);
            send("plug 0");
            if (!WaitForText(dir / "cli.out", port0 + ": " + Marks[1], 30s, 2))
                return;
            steps.push_back("board 0 in its second update");
            cli.Signal(SIGINT);
        });
    boards.Stop();
    ASSERT_EQ(steps.size(), 2u) << run.out << run.err;
    EXPECT_EQ(run.exit, 0) << run.err;
    EXPECT_NE(run.err.find("tarnwick-cli: the watch ends once the board being updated is done"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("tarnwick-cli: the watch ended; the board being updated was done"),
              std::string::npos)
        << run.err;

    EXPECT_EQ(MarksIn(LinesOf(run.out, port0)).size(), 10u) << run.out;
    EXPECT_EQ(MarksIn(LinesOf(run.out, port1)), MarksUpTo(5)) << run.out;
    EXPECT_EQ(boards.Dump(0), Flashed(image, Flash));
    EXPECT_EQ(boards.Dump(1), Flashed(image, Flash));

    // Three updates: in the summary (board 0 twice), in the record and in the counter.
    std::vector<std::string> rows;
    for (const std::string &line : Lines(run.out))
        if (line.rfind(port0 + " ", 0) == 0 || line.rfind(port1 + " ", 0) == 0)
            rows.push_back(line.substr(0, line.find(' ')) +
                           (line.find(" success ") != std::string::npos ? " ok" : ""));
    EXPECT_EQ(rows, (std::vector<std::string>{port0 + " ok", port1 + " ok", port0 + " ok"})) << run.out;
    const std::vector<json::Value> records = Records(dir / "updates.jsonl");
    std::multiset<std::string> recorded;
    for (const json::Value &r : records)
        recorded.insert(r["port"].text + " " + r["result"].text);
    EXPECT_EQ(recorded,
              (std::multiset<std::string>{port0 + " success", port0 + " success", port1 + " success"}));
    ASSERT_TRUE(run.settingsWritten);
    EXPECT_NE(run.settings.find("Cnt=3"), std::string::npos) << run.settings;
}

// A board pulled out and another, never written, put in at once under the same link (mostly on the same
// terminal number too), three times in a row: each is a new board to the watch, and is updated.
TEST(StationTest, WatchUpdatesABoardSwappedAtOnce) {
    ScratchDir dir("station-swap");
    const Bytes image = Firmware(3000, 9);
    WriteBytes(dir / "fw.blc", image);
    const fs::path links = dir / "boards", control = dir / "boards.ctl";
    Boards boards(dir.Path(), 1, {"--links", links.string(), "--control", control.string()});
    ASSERT_TRUE(boards.Started());
    const std::string port = (links / "board0").string();
    const fs::path record = dir / "updates.jsonl";
    const auto recorded = [&] { return fs::exists(record) ? Lines(ReadText(record)).size() : 0u; };
    std::vector<std::string> terminals;
    const CliResult run = RunCli(
        dir.Path(), {"--watch", "--record", "updates.jsonl", "--port", port, (dir / "fw.blc").string()}, 150s,
        [&](Child &cli) {
            for (std::size_t updates = 1;; ++updates) {
                for (const auto end = Clock::now() + 40s; recorded() < updates && Clock::now() < end;)
                    std::this_thread::sleep_for(10ms);
                if (recorded() < updates)
                    return;
                std::error_code ec;
                terminals.push_back(fs::read_symlink(port, ec).string());
                if (updates == 4)
                    break;
                // Let the station put the ended board away, as an operator takes a moment to swap.
                std::this_thread::sleep_for(300ms);
                std::ofstream(control) << "unplug 0\nplug 0 new\n";
            }
            // Left plugged in: not updated again.
            std::this_thread::sleep_for(2s);
            cli.Signal(SIGINT);
        });
    boards.Stop();
    ASSERT_EQ(terminals.size(), 4u) << run.out << run.err;
    EXPECT_EQ(run.exit, 0) << run.err;
    EXPECT_EQ(MarksIn(LinesOf(run.out, port)).size(), 20u) << run.out;
    EXPECT_EQ(ReadBytes(dir / "flash.bin"), Flashed(image, Flash)) << "the last board put in holds the image";
    const std::vector<json::Value> records = Records(record);
    ASSERT_EQ(records.size(), 4u);
    for (const json::Value &r : records)
        EXPECT_EQ(r["result"].text, "success");
    ASSERT_TRUE(run.settingsWritten);
    EXPECT_NE(run.settings.find("Cnt=4"), std::string::npos) << run.settings;
    // What the swaps looked like to the system: one terminal number taken again is the case that matters.
    std::cout << "terminals:";
    for (const std::string &t : terminals)
        std::cout << " " << t;
    std::cout << "\n";
}

// A board swapped under the same name while its update runs (the old terminal still held, so the new one
// gets another number): the update under way never reaches the new board (its next open finds another
// board there and fails, as a pulled cable would), no second update begins on the port while it runs, and
// the new board is updated once the first has ended.
TEST(StationTest, ABoardSwappedDuringItsUpdateIsNeverWrittenByIt) {
    ScratchDir dir("station-swap-during");
    const Bytes image = Firmware(3000, 9);
    WriteBytes(dir / "fw.blc", image);
    const fs::path links = dir / "boards", control = dir / "boards.ctl";
    Boards boards(dir.Path(), 1, {"--links", links.string(), "--control", control.string()});
    ASSERT_TRUE(boards.Started());
    const std::string port = (links / "board0").string();
    const fs::path record = dir / "updates.jsonl";
    const auto recorded = [&] { return fs::exists(record) ? Lines(ReadText(record)).size() : 0u; };
    bool swapped = false;
    const CliResult run = RunCli(
        dir.Path(),
        {"--watch", "--verbose", "--record", "updates.jsonl", "--port", port, (dir / "fw.blc").string()}, 150s,
        [&](Child &cli) {
            // Between the start of the bootloader and the link test, which opens the port again.
            if (!WaitForText(dir / "cli.out", "BOOT Loader had been started", 40s))
                return;
            std::ofstream(control) << "unplug 0\nplug 0 new\n";
            swapped = true;
            for (const auto end = Clock::now() + 60s; recorded() < 2 && Clock::now() < end;)
                std::this_thread::sleep_for(10ms);
            std::this_thread::sleep_for(1s);
            cli.Signal(SIGINT);
        });
    boards.Stop();
    ASSERT_TRUE(swapped) << run.out << run.err;
    const std::vector<json::Value> records = Records(record);
    ASSERT_EQ(records.size(), 2u) << run.out << run.err;
    EXPECT_EQ(records[0]["result"].text, "failed-check") << run.err;
    EXPECT_EQ(records[0]["stage"].number, 4) << run.err; // the link test
    EXPECT_EQ(records[1]["result"].text, "success") << run.err;
    // One after the other, never two at once on the port.
    EXPECT_LE(records[0]["end"].text, records[1]["start"].text);
    EXPECT_NE(run.err.find("another board is there now"), std::string::npos) << run.err;
    EXPECT_EQ(ReadBytes(dir / "flash.bin"), Flashed(image, Flash)) << "the board put in holds the image";
}

// Two names of one port (the same path written twice, or a link to it) are a wrong command line naming both.
TEST(StationTest, UsageErrors) {
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    const std::vector<Case> cases = {
        {{"--all", "--port", "/dev/null", "fw.blc"}, "--all finds the ports itself"},
        {{"--port", "/dev/a", "--port", "/dev/b", "--port", "/dev/a", "fw.blc"},
         "the port /dev/a is named twice"},
        {{"--port", "/dev/null", "--port", "/dev/../dev/null", "fw.blc"},
         "/dev/null and /dev/../dev/null name the same port"},
        {{"--port", "tty-link", "--port", "/dev/zero", "--port", "/dev/null", "fw.blc"},
         "tty-link and /dev/null name the same port"},
        {{"--watch", "--port", "/dev/null", "--port", "./tty-link", "fw.blc"},
         "/dev/null and ./tty-link name the same port"},
        {{"--watch"}, ""},
    };
    for (const Case &c : cases) {
        std::string shown;
        for (const std::string &a : c.args)
            shown += " " + a;
        SCOPED_TRACE("tarnwick-cli" + shown);
        ScratchDir dir("station-usage");
        WriteBytes(dir / "fw.blc", Firmware(64));
        fs::create_symlink("/dev/null", dir / "tty-link");
        const CliResult run = RunCli(dir.Path(), c.args, Bound);
        EXPECT_EQ(run.exit, 64);
        if (!c.says.empty()) {
            EXPECT_NE(run.err.find("tarnwick-cli: " + c.says), std::string::npos) << run.err;
        }
        EXPECT_NE(run.err.find("usage: tarnwick-cli"), std::string::npos) << run.err;
        EXPECT_FALSE(run.settingsWritten);
    }
}

// On a terminal: one line per board, redrawn in place with its stage and progress, and no mark printed as
// a line of its own; messages (standard error is no terminal here) keep their port; the summary at the end.
TEST(StationTest, OnATerminalEachBoardHasOneLiveLine) {
    ScratchDir dir("station-tty");
    WriteBytes(dir / "fw.blc", Firmware(2048));
    Boards boards(dir.Path(), 2, {});
    ASSERT_TRUE(boards.Started());
    const std::vector<std::string> &ports = boards.Ports();
    std::vector<std::string> args = PortArgs(ports);
    args.push_back((dir / "fw.blc").string());
    const TerminalRun run = RunCliOnTerminal(dir.Path(), args, Bound);
    boards.Stop();
    EXPECT_EQ(run.exit, 0) << run.screen << run.err;
    EXPECT_NE(run.screen.find("\x1b[J"), std::string::npos) << run.screen;
    for (const std::string &port : ports) {
        SCOPED_TRACE(port);
        EXPECT_NE(run.screen.find(port + "  writing the flash  [#"), std::string::npos) << run.screen;
        EXPECT_EQ(run.screen.find(port + ": " + Marks[0]), std::string::npos) << run.screen;
        EXPECT_EQ(run.err.find(port + ": " + Stage2Text + "\n"), std::string::npos) << run.err;
        const std::size_t row = run.screen.rfind("\n" + port + " ");
        ASSERT_NE(row, std::string::npos) << run.screen;
        EXPECT_NE(run.screen.find(" success ", row), std::string::npos) << run.screen.substr(row);
    }
}

// Two stations of 10 boards and a single board's run count into one settings file, one after the other
// and all at the same time: not one count is lost, and what else the file holds stays.
TEST(StationTest, RunsSharingAFolderNeverLoseACount) {
    for (const bool together : {false, true}) {
        SCOPED_TRACE(together ? "at the same time" : "one after the other");
        ScratchDir dir("station-shared");
        const Bytes image = Firmware(640, 3);
        WriteBytes(dir / "fw.blc", image);
        WriteText(dir / "Tarnwick.ini", "[Counter]\nCnt=100\n\n[Line]\nName=line 3\n");
        const std::vector<std::string> names = {"a", "b", "single"};
        std::vector<std::unique_ptr<Boards>> boards;
        std::vector<std::vector<std::string>> commands;
        for (const std::string &name : names) {
            fs::create_directories(dir / name);
            boards.push_back(
                std::make_unique<Boards>(dir / name, name == "single" ? 1 : 10, std::vector<std::string>{}));
            ASSERT_TRUE(boards.back()->Started());
            std::vector<std::string> command = PortArgs(boards.back()->Ports());
            command.insert(command.begin(), CLI_PROGRAM);
            command.insert(command.end(), {"--record", "updates.jsonl", "fw.blc"});
            commands.push_back(command);
        }
        std::vector<std::unique_ptr<Child>> runs(names.size());
        std::vector<std::optional<int>> exits(names.size());
        const auto start = [&](std::size_t i) {
            runs[i] = std::make_unique<Child>(commands[i], dir.Path(), dir / names[i] / "cli.out",
                                              dir / names[i] / "cli.err");
        };
        for (std::size_t i = 0; i < names.size(); ++i) {
            start(i);
            if (!together)
                exits[i] = runs[i]->Wait(90s);
        }
        for (std::size_t i = 0; i < names.size() && together; ++i)
            exits[i] = runs[i]->Wait(90s);
        for (std::size_t i = 0; i < names.size(); ++i)
            EXPECT_EQ(exits[i], 0) << names[i] << ": " << ReadText(dir / names[i] / "cli.err");
        for (auto &b : boards)
            b->Stop();
        EXPECT_EQ(ReadText(dir / "Tarnwick.ini").find("[Counter]\nCnt=121\n\n[Line]\nName=line 3\n"), 0u)
            << ReadText(dir / "Tarnwick.ini");
        EXPECT_EQ(Records(dir / "updates.jsonl").size(), 21u);
        EXPECT_EQ(Leftovers(dir.Path()), std::vector<std::string>{});
    }
}

// SIGHUP (the terminal closed) and SIGTERM end a watch as a second Ctrl-C does: the board in flight is
// stopped and its record says so, the summary comes, and the board that got its image is counted.
TEST(StationTest, HangupOrTerminateEndAWatchKeepingItsCounts) {
    struct Case {
        const char *name;
        std::vector<int> signals;
        const char *says;
    };
    const std::vector<Case> cases = {
        {"SIGHUP", {SIGHUP}, "tarnwick-cli: the watch ended; the board being updated was stopped"},
        {"SIGTERM", {SIGTERM}, "tarnwick-cli: the watch ended; the board being updated was stopped"},
        {"Ctrl-C twice",
         {SIGINT, SIGINT},
         "tarnwick-cli: the watch ended; the board being updated was stopped"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir("station-hup");
        const Bytes image = Firmware(8 * 1024, 2);
        WriteBytes(dir / "fw.blc", image);
        WriteText(dir / "Tarnwick.ini", "[Counter]\nCnt=5\n");
        const fs::path links = dir / "boards", control = dir / "boards.ctl";
        Boards boards(dir.Path(), 2, {"--links", links.string(), "--control", control.string()});
        ASSERT_TRUE(boards.Started());
        const std::string port0 = (links / "board0").string(), port1 = (links / "board1").string();
        const auto send = [&](const std::string &line) { std::ofstream(control) << line << "\n"; };
        send("unplug 1");
        for (const auto end = Clock::now() + 10s;
             fs::exists(fs::symlink_status(port1)) && Clock::now() < end;)
            std::this_thread::sleep_for(10ms);
        ASSERT_FALSE(fs::exists(fs::symlink_status(port1)));
        bool sent = false;
        const CliResult run = RunCli(dir.Path(),
                                     {"--watch", "--record", "updates.jsonl", "--port", port0, "--port",
                                      port1, (dir / "fw.blc").string()},
                                     90s, [&](Child &cli) {
                                         if (!WaitForText(dir / "cli.out", port0 + ": " + Marks[4], 40s))
                                             return;
                                         send("plug 1");
                                         if (!WaitForText(dir / "cli.out", port1 + ": " + Marks[1], 20s))
                                             return;
                                         std::this_thread::sleep_for(300ms);
                                         for (const int sig : c.signals) {
                                             cli.Signal(sig);
                                             std::this_thread::sleep_for(200ms);
                                         }
                                         sent = true;
                                     });
        boards.Stop();
        ASSERT_TRUE(sent) << run.out << run.err;
        EXPECT_EQ(run.exit, 130) << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(port1 + ": tarnwick-cli: interrupted while writing the flash\n"),
                  std::string::npos)
            << run.err;
        const auto summary = Summary(run.out);
        ASSERT_EQ(summary.size(), 2u) << run.out;
        EXPECT_EQ(summary.at(port0)[1], "success");
        EXPECT_EQ(summary.at(port1)[1], "interrupted");
        std::multiset<std::string> recorded;
        for (const json::Value &r : Records(dir / "updates.jsonl"))
            recorded.insert(r["port"].text + " " + r["result"].text);
        EXPECT_EQ(recorded, (std::multiset<std::string>{port0 + " success", port1 + " interrupted"}));
        // Counted as it ended; the rest of the settings are left as after an interrupt.
        EXPECT_EQ(run.settings, "[Counter]\nCnt=6\n");
        EXPECT_EQ(Leftovers(dir.Path()), std::vector<std::string>{});
    }
}

// Two names that come to name one port while a watch runs: the board behind them is updated once.
TEST(StationTest, WatchNeverUpdatesAPortTwiceAtOnce) {
    ScratchDir dir("station-twice");
    const Bytes image = Firmware(2048, 6);
    WriteBytes(dir / "fw.blc", image);
    Board board(dir.Path(), {});
    ASSERT_FALSE(board.Port().empty());
    const std::string a = (dir / "a").string(), b = (dir / "b").string();
    bool done = false;
    const CliResult run = RunCli(dir.Path(), {"--watch", "--port", a, "--port", b, (dir / "fw.blc").string()},
                                 60s, [&](Child &cli) {
                                     if (!WaitForText(dir / "cli.err", "tarnwick-cli: watching", 10s))
                                         return;
                                     fs::create_symlink(board.Port(), a);
                                     fs::create_symlink(board.Port(), b);
                                     done = WaitForText(dir / "cli.out", Marks[4], 30s);
                                     // A few more looks at the ports: the board left plugged in is not
                                     // updated again.
                                     std::this_thread::sleep_for(1500ms);
                                     cli.Signal(SIGINT);
                                 });
    board.Stop();
    ASSERT_TRUE(done) << run.out << run.err;
    EXPECT_EQ(run.exit, 0) << run.err;
    EXPECT_EQ(Summary(run.out).size(), 1u) << run.out;
    EXPECT_EQ(Count(run.out, Marks[0]), 1u) << run.out;
    EXPECT_EQ(board.Dump(), Flashed(image, Flash));
}

// With --verbose a station prints what a single board prints, the prompts it answers itself included,
// and its progress is each board's share of pages answered.
TEST(StationTest, VerboseShowsThePromptsAndTheTrueProgress) {
    ScratchDir dir("station-verbose");
    const Bytes image = Firmware(3000, 8);
    WriteBytes(dir / "fw.blc", image);
    Boards boards(dir.Path(), 2, {});
    ASSERT_TRUE(boards.Started());
    std::vector<std::string> args = PortArgs(boards.Ports());
    args.insert(args.end(), {"--verbose", (dir / "fw.blc").string()});
    const CliResult run = RunCli(dir.Path(), args, Bound);
    boards.Stop();
    EXPECT_EQ(run.exit, 0) << run.err;
    for (const std::string &port : boards.Ports()) {
        SCOPED_TRACE(port);
        EXPECT_EQ(LinesOf(run.err, port), (std::vector<std::string>{Stage1Text, Stage2Text})) << run.err;
        EXPECT_EQ(ProgressFaults(LinesOf(run.out, port), (image.size() + 63) / 64),
                  std::vector<std::string>{})
            << run.out;
    }
}

// A watch on a terminal counts its updates in words a person would write.
TEST(StationTest, OnATerminalTheWatchCountsItsUpdates) {
    ScratchDir dir("station-tty-watch");
    WriteBytes(dir / "fw.blc", Firmware(1024));
    Board board(dir.Path(), {});
    ASSERT_FALSE(board.Port().empty());
    const TerminalRun run =
        RunCliOnTerminal(dir.Path(), {"--watch", "--port", board.Port(), (dir / "fw.blc").string()}, 30s,
                         "watching for boards: 1 update ended so far; Ctrl-C ends");
    board.Stop();
    EXPECT_EQ(run.exit, 0) << run.screen << run.err;
    EXPECT_NE(run.screen.find("watching for boards: 0 updates ended so far"), std::string::npos)
        << run.screen;
}

// A board that ends while another program holds the settings' lock holds up none of the others: its count
// is kept and tried again, the end says what it waits for, and a lock never let go ends with the code
// that says a count was not written.
TEST(StationTest, ACountWaitingForTheLockHoldsUpNoBoard) {
    for (const bool letGo : {true, false}) {
        SCOPED_TRACE(letGo ? "let go during the wait at the end" : "held for the whole wait");
        ScratchDir dir("station-lock");
        WriteBytes(dir / "fw.blc", Firmware(1024, 5));
        WriteText(dir / "Tarnwick.ini", "[Counter]\nCnt=5\n");
        Boards boards(dir.Path(), 2, {});
        ASSERT_TRUE(boards.Started());
        std::optional<IniFileLock> held;
        held.emplace((dir / "Tarnwick.ini").string());
        std::vector<std::string> args = PortArgs(boards.Ports());
        args.push_back("fw.blc");
        bool said = false;
        const CliResult run = RunCli(dir.Path(), args, Bound, [&](Child &) {
            said = WaitForText(dir / "cli.err", "waiting", 40s);
            if (said && letGo)
                held.reset();
        });
        held.reset();
        boards.Stop();
        EXPECT_TRUE(said) << run.err;
        EXPECT_EQ(run.exit, letGo ? 0 : 3) << run.err;
        IniFile ini((dir / "Tarnwick.ini").string());
        ASSERT_TRUE(ini.Load());
        EXPECT_EQ(ini.ReadInteger("Counter", "Cnt", -1), letGo ? 7 : 5);
        EXPECT_EQ(run.err.find("2 boards with a whole image could not be counted") != std::string::npos,
                  !letGo)
            << run.err;
        // Each board took its own time: the wait for the lock (10 s) fell on none of them.
        const auto summary = Summary(run.out);
        for (const std::string &port : boards.Ports()) {
            ASSERT_EQ(summary.count(port), 1u) << run.out;
            EXPECT_EQ(summary.at(port)[1], "success");
            EXPECT_LT(std::stod(summary.at(port).back()), 10.0) << run.out;
        }
        EXPECT_EQ(Leftovers(dir.Path()), std::vector<std::string>{});
    }
}
