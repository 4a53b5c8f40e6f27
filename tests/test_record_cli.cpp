// The update record as tarnwick-cli writes it against emulated boards: record files that cannot take a
// line (a pipe, a folder, a device, a file at its size limit) cost the record, never the update, the
// other boards or another line; and the record names the bytes the board received.
#include "support/CliRun.h"
#include "support/Json.h"

#include "IniFile.h"
#include "Sha256.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>

using namespace e2e;

namespace {

const auto Bound = 40s;
constexpr std::size_t Flash = 8 * 1024;

// tarnwick-board serving n boards, and their terminals in order.
struct Boards {
    Boards(const fs::path &dir, int n) : dir(dir) {
        // At the real board's pace: fast mode believes no page answer sooner than a board can give it.
        board = std::make_unique<Board>(
            dir, std::vector<std::string>{"--boards", std::to_string(n), "--real-timing"});
        if (WaitForText(dir / "board.out", "\n", 10s, static_cast<std::size_t>(n))) {
            ports = Lines(ReadText(dir / "board.out"));
            ports.resize(static_cast<std::size_t>(n));
        }
    }
    // The flash of board k, once stopped.
    Bytes Dump(std::size_t k) const {
        return ReadBytes(ports.size() == 1 ? dir / "flash.bin"
                                           : dir / ("flash-" + std::to_string(k) + ".bin"));
    }
    fs::path dir;
    std::unique_ptr<Board> board;
    std::vector<std::string> ports;
};

std::vector<std::string> Args(const Boards &boards, const std::string &record, const fs::path &firmware) {
    std::vector<std::string> args = {"--fast", "--record", record};
    for (const std::string &port : boards.ports)
        args.insert(args.end(), {"--port", port});
    args.push_back(firmware.string());
    return args;
}

int Counter(const fs::path &dir) {
    IniFile ini((dir / "Tarnwick.ini").string());
    return ini.Load() ? ini.ReadInteger("Counter", "Cnt", -1) : -1;
}

// Every line of a record file, parsed; a line that is not JSON fails the test.
std::vector<json::Value> Records(const fs::path &file) {
    std::vector<json::Value> records;
    for (const std::string &line : Lines(ReadText(file))) {
        const auto value = json::Parse(line);
        EXPECT_TRUE(value) << "not JSON: " << line;
        if (value)
            records.push_back(*value);
    }
    return records;
}

std::string RecordLine(std::size_t length) {
    const std::string head = "{\"earlier\":\"", tail = "\"}\n";
    return head + std::string(length - head.size() - tail.size(), 'x') + tail;
}

} // namespace

// A record "file" that is a pipe nobody reads, a folder or a device is refused at once: every board is
// updated and counted, each says once that its record could not be appended, and nothing waits.
TEST(RecordCliTest, RecordThatIsNotARegularFileNeverHoldsUpAnUpdate) {
    struct Case {
        const char *what;
        std::function<std::string(const fs::path &dir)> make;
    };
    const Case cases[] = {
        {"pipe without a reader",
         [](const fs::path &dir) {
             const fs::path fifo = dir / "updates.fifo";
             EXPECT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
             return fifo.string();
         }},
        {"folder",
         [](const fs::path &dir) {
             fs::create_directories(dir / "updates");
             return (dir / "updates").string();
         }},
        {"device that is always full", [](const fs::path &) { return std::string("/dev/full"); }},
    };
    const Bytes image = Firmware(1024);
    for (const Case &c : cases) {
        for (const int n : {1, 2}) {
            SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(n) + " board(s)");
            ScratchDir dir("record-special");
            WriteBytes(dir / "fw.blc", image);
            const std::string record = c.make(dir.Path());
            Boards boards(dir.Path(), n);
            ASSERT_EQ(boards.ports.size(), static_cast<std::size_t>(n));
            const CliResult run = RunCli(dir.Path(), Args(boards, record, dir / "fw.blc"), Bound);
            boards.board->Stop();
            if (!run.exit) {
                ADD_FAILURE() << "the run hung; it said:\n" << run.err;
                continue;
            }
            // The lines are kept while the run lasts; the end, which does not wait for a name that is no
            // file, says they are lost, and so does the exit code.
            EXPECT_EQ(*run.exit, 4) << run.err;
            EXPECT_EQ(Count(run.err, "Could not append the update record to " + record + ": not a regular file"),
                      1u)
                << run.err;
            EXPECT_EQ(Count(run.err, "tarnwick-cli: " + std::to_string(n) +
                                         (n == 1 ? " line of the update record could not be appended to "
                                                 : " lines of the update record could not be appended to ") +
                                         record + (n == 1 ? " and is lost\n" : " and are lost\n")),
                      1u)
                << run.err;
            EXPECT_EQ(Count(run.out, "Процесс завершен"), static_cast<std::size_t>(n)) << run.out;
            EXPECT_EQ(Counter(dir.Path()), n) << run.settings;
            for (std::size_t k = 0; k < boards.ports.size(); ++k)
                EXPECT_EQ(boards.Dump(k), Flashed(image, Flash)) << "board " << k;
            if (fs::is_directory(record)) {
                EXPECT_TRUE(fs::is_empty(record));
            }
        }
    }
}

// An append cut short by the file-size limit is taken back: the file stays as it was, the next update's
// line arrives whole, and every line of the file is JSON.
TEST(RecordCliTest, AppendCutShortLeavesNoPartOfALine) {
    ScratchDir dir("record-cut");
    const fs::path record = dir / "updates.jsonl";
    WriteBytes(dir / "fw.blc", Firmware(1024));
    // Two earlier lines that end 40 bytes below the limit of two 512-byte blocks: a record line is longer.
    const std::string earlier = RecordLine(500) + RecordLine(1024 - 40 - 500);
    WriteText(record, earlier);
    Boards boards(dir.Path(), 1);
    ASSERT_EQ(boards.ports.size(), 1u);

    std::vector<std::string> limited = {"/bin/sh", "-c", "ulimit -f 2; trap '' XFSZ; exec \"$0\" \"$@\"",
                                        CLI_PROGRAM};
    for (const std::string &arg : Args(boards, record.string(), dir / "fw.blc"))
        limited.push_back(arg);
    const CliResult cut = RunCommand(dir.Path(), limited, Bound);
    ASSERT_TRUE(cut.exit) << cut.err;
    // Tried again while the run lasts and at its end, said once, and lost at last.
    EXPECT_EQ(*cut.exit, 4) << cut.err;
    EXPECT_EQ(Count(cut.err, "Could not append the update record to " + record.string() + ": File too large"),
              1u)
        << cut.err;
    EXPECT_EQ(Count(cut.err, "1 line of the update record could not be appended to " + record.string() +
                                 " and is lost"),
              1u)
        << cut.err;
    EXPECT_EQ(ReadText(record), earlier);

    const CliResult next = RunCli(dir.Path(), Args(boards, record.string(), dir / "fw.blc"), Bound);
    boards.board->Stop();
    EXPECT_EQ(next.exit, 0) << next.err;
    const std::vector<json::Value> records = Records(record);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[2]["result"].text, "success");
}

// A raw file larger than the flash is cut to it, and says so once; the record gives the file that was
// named and the image the board received, which is what its flash then holds.
TEST(RecordCliTest, RecordNamesTheImageSentBesideTheFileGiven) {
    struct Case {
        std::size_t fileBytes;
        int boards;
        std::size_t sentBytes; // whole pages
    };
    const Case cases[] = {{10240, 1, 8192}, {10240, 2, 8192}, {3000, 1, 3008}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.fileBytes) + " bytes, " + std::to_string(c.boards) + " board(s)");
        ScratchDir dir("record-image");
        const Bytes file = Firmware(c.fileBytes);
        WriteBytes(dir / "fw.blc", file);
        Boards boards(dir.Path(), c.boards);
        ASSERT_EQ(boards.ports.size(), static_cast<std::size_t>(c.boards));
        const CliResult run = RunCli(dir.Path(), Args(boards, "updates.jsonl", "fw.blc"), Bound);
        boards.board->Stop();
        EXPECT_EQ(run.exit, 0) << run.err;
        EXPECT_EQ(Count(run.err, "fw.blc is 10240 bytes; the flash holds 8192: the first 8192 are written\n"),
                  c.fileBytes > Flash ? 1u : 0u)
            << run.err;

        const Bytes sent = Flashed(file, c.sentBytes);
        const std::vector<json::Value> records = Records(dir / "updates.jsonl");
        ASSERT_EQ(records.size(), static_cast<std::size_t>(c.boards));
        for (const json::Value &r : records) {
            EXPECT_EQ(r["result"].text, "success");
            EXPECT_EQ(r["firmware_size"].number, c.fileBytes);
            EXPECT_EQ(r["firmware_sha256"].text, Sha256::Hex(file));
            EXPECT_EQ(r["image_size"].number, c.sentBytes);
            EXPECT_EQ(r["image_sha256"].text, Sha256::Hex(sent));
        }
        for (std::size_t k = 0; k < boards.ports.size(); ++k) {
            const Bytes dump = boards.Dump(k);
            ASSERT_GE(dump.size(), c.sentBytes);
            EXPECT_EQ(Sha256::Hex(std::span(dump.data(), c.sentBytes)), Sha256::Hex(sent)) << "board " << k;
        }
    }
}

// A firmware file rewritten in place, as a copy over a share does it (cut to nothing, then 1 KiB at a time),
// while stations of four boards start on it: no board is reported passed unless its flash holds one whole
// image and its record names that image and its file. Once the file is left alone, a round passes.
TEST(RecordCliTest, AFileRewrittenWhileStationsStartNeverPassesAPartOfIt) {
    ScratchDir dir("record-rewritten");
    const fs::path firmware = dir / "fw.blc";
    const Bytes images[2] = {Firmware(6000, 1), Firmware(5000, 2)};
    const auto whole = [](const Bytes &image) { return (image.size() + 63) / 64 * 64; };
    WriteBytes(firmware, images[0]);

    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (std::size_t turn = 1; !stop; ++turn) {
            const Bytes &image = images[turn % 2];
            std::ofstream out(firmware, std::ios::binary | std::ios::trunc);
            out.flush();
            // A rewrite once begun is finished: the file left alone holds one whole image.
            for (std::size_t at = 0; at < image.size(); at += 1024) {
                std::this_thread::sleep_for(10ms);
                out.write(reinterpret_cast<const char *>(image.data() + at),
                          static_cast<std::streamsize>(std::min<std::size_t>(1024, image.size() - at)));
                out.flush();
            }
            out.close();
            std::this_thread::sleep_for(100ms);
        }
    });

    // Every board reported passed holds one whole image, and its record names that image and its file.
    const auto check = [&](const fs::path &runDir, const Boards &boards, const CliResult &run) -> std::size_t {
        const std::vector<json::Value> records = Records(runDir / "updates.jsonl");
        std::size_t passed = 0;
        for (const json::Value &r : records) {
            if (r["result"].text != "success")
                continue;
            ++passed;
            const auto k = static_cast<std::size_t>(
                std::find(boards.ports.begin(), boards.ports.end(), r["port"].text) - boards.ports.begin());
            if (k >= boards.ports.size()) {
                ADD_FAILURE() << "a record of no board's port: " << r["port"].text;
                continue;
            }
            const Bytes dump = boards.Dump(k);
            bool matched = false;
            for (const Bytes &image : images) {
                if (dump != Flashed(image, dump.size()))
                    continue;
                matched = true;
                EXPECT_EQ(r["firmware_size"].number, image.size());
                EXPECT_EQ(r["firmware_sha256"].text, Sha256::Hex(image));
                EXPECT_EQ(r["image_size"].number, whole(image));
                EXPECT_EQ(r["image_sha256"].text, Sha256::Hex(Flashed(image, whole(image))));
            }
            EXPECT_TRUE(matched) << "board " << k << " passed without a whole image";
        }
        if (run.exit == 0)
            EXPECT_EQ(passed, boards.ports.size()) << run.err;
        // Refused before any board was touched, with its reason.
        if (run.exit == 66) {
            EXPECT_EQ(passed, 0u);
            EXPECT_NE(run.err.find("fw.blc is still being written"), std::string::npos) << run.err;
        }
        return passed;
    };

    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const fs::path runDir = dir / ("run-" + std::to_string(round));
        fs::create_directories(runDir);
        Boards boards(runDir, 4);
        ASSERT_EQ(boards.ports.size(), 4u);
        const CliResult run = RunCli(runDir, Args(boards, "updates.jsonl", firmware), Bound);
        boards.board->Stop();
        ASSERT_TRUE(run.exit) << "hung";
        check(runDir, boards, run);
    }
    stop = true;
    writer.join();

    // Left alone, the file settles, and the next round takes it whole.
    const fs::path runDir = dir / "run-alone";
    fs::create_directories(runDir);
    Boards boards(runDir, 4);
    ASSERT_EQ(boards.ports.size(), 4u);
    const CliResult run = RunCli(runDir, Args(boards, "updates.jsonl", firmware), Bound);
    boards.board->Stop();
    EXPECT_EQ(run.exit, 0) << run.err;
    EXPECT_EQ(check(runDir, boards, run), 4u);
}
