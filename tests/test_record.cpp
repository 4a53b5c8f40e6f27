// The update record: SHA-256 of the firmware, the JSON line, and lines appended whole.
#include "support/FormFixture.h"
#include "support/Json.h"

#include "FirmwareFile.h"
#include "Sha256.h"
#include "UpdateRecord.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {
std::vector<std::uint8_t> Bytes(const std::string &s) { return {s.begin(), s.end()}; }
} // namespace

TEST(Sha256, KnownDigests) {
    struct Case {
        std::string input, digest;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",  // padding spills into a second block
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Sha256::Hex(Bytes(c.input)), c.digest) << c.input.size() << " bytes";
}

TEST(UpdateRecord, IsOneLineOfJsonWithEveryField) {
    UpdateRecord r;
    r.start = std::chrono::system_clock::time_point(std::chrono::milliseconds(1765795085123));
    r.end = r.start + std::chrono::milliseconds(11502);
    r.port = "/dev/ttyUSB0";
    r.usbVendorId = 0x10C4;
    r.usbProductId = 0xEA60;
    r.serialNumber = "0001";
    r.firmwarePath = "/home/operator/прошивки/\"new\"\\fw.blc";
    r.firmwareSize = 3072;
    r.firmwareSha256 = std::string(64, 'a');
    r.result = "page-error";
    r.message = "Control Sum Error on Data transmitting for Page #4\nand a\tsecond line \x01";
    r.stage = 5;
    r.pagesSent = 4;
    r.durationMs = 11502;
    const std::string line = RecordJson(r);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    const auto v = json::Parse(line);
    ASSERT_TRUE(v) << line;
    EXPECT_EQ((*v)["start"].text, "2025-12-15T10:38:05.123Z");
    EXPECT_EQ((*v)["end"].text, "2025-12-15T10:38:16.625Z");
    EXPECT_EQ((*v)["port"].text, "/dev/ttyUSB0");
    EXPECT_EQ((*v)["usb_vendor_id"].text, "10c4");
    EXPECT_EQ((*v)["usb_product_id"].text, "ea60");
    EXPECT_EQ((*v)["serial_number"].text, "0001");
    EXPECT_EQ((*v)["firmware_path"].text, r.firmwarePath);
    EXPECT_EQ((*v)["firmware_size"].number, 3072);
    EXPECT_EQ((*v)["firmware_sha256"].text, r.firmwareSha256);
    EXPECT_EQ((*v)["result"].text, "page-error");
    EXPECT_EQ((*v)["message"].text, r.message);
    EXPECT_EQ((*v)["stage"].number, 5);
    EXPECT_EQ((*v)["pages_sent"].number, 4);
    EXPECT_EQ((*v)["duration_ms"].number, 11502);

    // What the system does not know is null, not an empty text.
    UpdateRecord unknown;
    unknown.result = "success";
    const auto u = json::Parse(RecordJson(unknown));
    ASSERT_TRUE(u);
    for (const char *name : {"usb_vendor_id", "usb_product_id", "serial_number", "firmware_size",
                             "firmware_sha256", "message"})
        EXPECT_EQ((*u)[name].kind, json::Value::Kind::Null) << name;
}

TEST(UpdateRecord, BytesThatAreNotUtf8StayValidJson) {
    UpdateRecord r;
    r.firmwarePath = std::string("/tmp/\xFF\xC0\xAF-\xED\xA0\x80-ok-") + "\xD0\xB6";  // stray, overlong, surrogate
    const std::string line = RecordJson(r);
    const auto v = json::Parse(line);
    ASSERT_TRUE(v) << line;
    EXPECT_EQ((*v)["firmware_path"].text,
              "/tmp/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD-\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD-ok-\xD0\xB6");
}

// Several writers at once: every line arrives whole, none is lost.
TEST(UpdateRecord, LinesFromManyWritersAreAppendedWhole) {
    const fs::path file = fs::temp_directory_path() / ("tarnwick-record-" + std::to_string(::getpid()) + ".jsonl");
    fs::remove(file);
    std::ofstream(file) << "{\"earlier\":true}\n";
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w)
        writers.emplace_back([&, w] {
            for (int k = 0; k < 200; ++k) {
                UpdateRecord r;
                r.port = "writer " + std::to_string(w) + std::string(200, '.');
                r.pagesSent = k;
                std::string error;
                EXPECT_TRUE(AppendLine(file.string(), RecordJson(r), error)) << error;
            }
        });
    for (std::thread &t : writers)
        t.join();
    int lines = 0;
    {
        std::ifstream in(file);
        std::string line;
        while (std::getline(in, line)) {
            ASSERT_TRUE(json::Parse(line)) << line;
            ++lines;
        }
    }
    EXPECT_EQ(lines, 1 + 4 * 200);
    fs::remove(file);

    std::string error;
    EXPECT_FALSE(AppendLine((file.parent_path() / "no-such-folder" / "record.jsonl").string(), "{}", error));
    EXPECT_FALSE(error.empty());
}

// Only a regular file takes a record: anything else is refused at once, without waiting for a reader
// and without writing into it.
TEST(UpdateRecord, AppendRefusesWhatIsNotARegularFile) {
    const fs::path folder = fs::temp_directory_path() / ("tarnwick-record-dir-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    std::vector<std::string> targets = {Utf8String(folder)};
#ifdef _WIN32
    targets.push_back("NUL");
#else
    const fs::path fifo = folder / "updates.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    targets.insert(targets.end(), {fifo.string(), "/dev/full", "/dev/null"});
#endif
    for (const std::string &target : targets) {
        std::string error;
        EXPECT_FALSE(AppendLine(target, "{}", error)) << target;
        EXPECT_EQ(error, "not a regular file") << target;
    }
    fs::remove_all(folder);
}

// A file whose last line lost its end (a power cut in the middle of an append, another program) keeps
// that line to itself: the record starts on a fresh line.
TEST(UpdateRecord, AppendStartsOnAFreshLine) {
    const fs::path file = fs::temp_directory_path() / ("tarnwick-record-torn-" + std::to_string(::getpid()));
    std::ofstream(file, std::ios::binary) << "{\"whole\":1}\n{\"torn\":";
    std::string error;
    ASSERT_TRUE(AppendLine(Utf8String(file), "{\"next\":2}", error)) << error;
    ASSERT_TRUE(AppendLine(Utf8String(file), "{\"next\":3}", error)) << error;
    std::ifstream in(file, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(text, "{\"whole\":1}\n{\"torn\":\n{\"next\":2}\n{\"next\":3}\n");
    in.close();
    fs::remove(file);
}

// The window writes one record per update begun with "Старт", whatever its end.
class RecordedUpdateTest : public FormFixture {
protected:
    std::vector<std::uint8_t> firmware = Firmware(300);
    fs::path file, record;

    TForm1 &Ready() {
        bridge.AddDevice();
        file = WriteFile("fw.hex", MakeHex(firmware));
        record = dir / "updates.jsonl";
        std::ofstream(dir / "Tarnwick.ini") << "[Record]\nFile=" << Utf8String(record) << "\n";
        host.DialogAnswers = {Utf8String(file)};
        TForm1 &f = Create();
        host.Advance(2500);
        host.Messages.clear();
        return f;
    }
    std::vector<json::Value> Lines() {
        std::vector<json::Value> lines;
        std::ifstream in(record);
        std::string line;
        while (std::getline(in, line)) {
            auto v = json::Parse(line);
            EXPECT_TRUE(v) << line;
            if (v)
                lines.push_back(*v);
        }
        return lines;
    }
};

TEST_F(RecordedUpdateTest, GoodUpdateIsRecordedWithTheFirmwareItWrote) {
    TForm1 &f = Ready();
    EXPECT_EQ(f.RecordFile, Utf8String(record));
    f.btStart.Click();
    host.Advance(20000);
    ASSERT_EQ(f.Stage, 7);
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    const json::Value &r = lines[0];
    EXPECT_EQ(r["result"].text, "success");
    EXPECT_EQ(r["message"].kind, json::Value::Kind::Null);
    EXPECT_EQ(r["stage"].number, 7);
    EXPECT_EQ(r["pages_sent"].number, 5);
    EXPECT_EQ(r["start"].text, "2026-12-15T10:00:02.500Z");  // the press, on the virtual clock
    EXPECT_EQ(r["duration_ms"].number, f.LastRecord->durationMs);
    EXPECT_GE(r["duration_ms"].number, 5350);
    EXPECT_EQ(r["firmware_path"].text, Utf8String(file));
    const std::string text = MakeHex(firmware);
    EXPECT_EQ(r["firmware_size"].number, text.size());
    EXPECT_EQ(r["firmware_sha256"].text, Sha256::Hex(std::vector<std::uint8_t>(text.begin(), text.end())));
    // The bytes sent: the image's 300 bytes and 0xFF to the end of its fifth page.
    std::vector<std::uint8_t> sent = firmware;
    sent.resize(320, 0xFF);
    EXPECT_EQ(r["image_size"].number, 320);
    EXPECT_EQ(r["image_sha256"].text, Sha256::Hex(sent));
    // The settings file keeps naming the record file.
    f.FormClose();
    std::ifstream in(dir / "Tarnwick.ini");
    const std::string ini{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_NE(ini.find("[Record]"), std::string::npos);
    EXPECT_EQ(Lines().size(), 1u);  // closing after the end adds nothing
}

// The record names what was loaded and sent, never the file as it stands when the record is made.
class LoadedDigestTest : public RecordedUpdateTest, public ::testing::WithParamInterface<bool> {};

TEST_P(LoadedDigestTest, AreOfTheBytesLoadedWhateverTheFileBecomesAfterwards) {
    const bool handed = GetParam();
    const std::string loadedText = MakeHex(firmware), otherText = MakeHex(Firmware(200, 7));
    TForm1 &f = Ready();
    if (handed) {
        // A station read the file once; the file is then replaced before this board's "Старт".
        const FirmwareLoad load = LoadFirmware(Utf8String(file));
        ASSERT_TRUE(load.Ok());
        f.Handed = load.firmware;
        WriteFile("fw.hex", otherText);
    }
    f.btStart.Click();
    // Replaced while the pages go: nothing of it reaches the board or the record.
    host.Advance(1500);
    WriteFile("fw.hex", handed ? MakeHex(Firmware(250, 3)) : otherText);
    host.Advance(20000);
    ASSERT_EQ(f.Stage, 7);
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["firmware_size"].number, loadedText.size());
    EXPECT_EQ(lines[0]["firmware_sha256"].text, Sha256::Hex(Bytes(loadedText)));
    std::vector<std::uint8_t> sent = firmware;
    sent.resize(320, 0xFF);
    EXPECT_EQ(lines[0]["image_sha256"].text, Sha256::Hex(sent));
    EXPECT_TRUE(std::equal(firmware.begin(), firmware.end(), bridge.Board(0).Flash().begin()));
}
INSTANTIATE_TEST_SUITE_P(Record, LoadedDigestTest, ::testing::Bool(), [](const auto &info) {
    return std::string(info.param ? "HandedByAStation" : "ReadByTheWindow");
});

// A file still being written when "Старт" loads it again is not taken: nothing is sent, and the update
// does not pass.
TEST_F(RecordedUpdateTest, AFileBeingWrittenAtStartIsNotTakenAndTheUpdateFails) {
    TForm1 &f = Ready();
    std::ofstream(file, std::ios::binary | std::ios::trunc) << MakeHex(Firmware(100, 5)).substr(0, 200);
    f.btStart.Click();
    ASSERT_FALSE(host.Messages.empty());
    EXPECT_EQ(host.Messages[0].Text.rfind("Файл прошивки изменяется:\n" + Utf8String(file) + "\n", 0), 0u)
        << host.Messages[0].Text;
    host.Advance(20000);
    EXPECT_NE(f.Stage, 7);
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["result"].text, "failed-check");
    EXPECT_EQ(lines[0]["pages_sent"].number, 0);
    EXPECT_EQ(lines[0]["firmware_sha256"].kind, json::Value::Kind::Null);
}

struct EndCase {
    const char *what;
    std::function<void(RecordedUpdateTest &, TForm1 &)> arrange, during;
    std::string result, message;
    int stage, pages;
};
void PrintTo(const EndCase &c, std::ostream *os) { *os << c.what; }
class RecordedEndTest : public RecordedUpdateTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(RecordedEndTest, IsRecordedWithWhatTheOperatorWasTold) {
    const EndCase &c = GetParam();
    TForm1 &f = Ready();
    if (c.arrange)
        c.arrange(*this, f);
    f.btStart.Click();
    if (c.during)
        c.during(*this, f);
    host.Advance(20000);
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    const json::Value &r = lines[0];
    EXPECT_EQ(r["result"].text, c.result);
    if (c.message.empty())
        EXPECT_EQ(r["message"].kind, json::Value::Kind::Null);
    else
        EXPECT_EQ(r["message"].text, c.message);
    EXPECT_EQ(r["stage"].number, c.stage);
    EXPECT_EQ(r["pages_sent"].number, c.pages);
    // The image sent is the pages sent, and nothing when none was.
    EXPECT_EQ(r["image_size"].number, 64 * c.pages);
    if (c.pages == 0) {
        EXPECT_EQ(r["image_sha256"].kind, json::Value::Kind::Null);
    } else {
        std::vector<std::uint8_t> sent(firmware.begin(), firmware.begin() + 64 * c.pages);
        EXPECT_EQ(r["image_sha256"].text, Sha256::Hex(sent));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ends, RecordedEndTest,
    ::testing::Values(
        EndCase{"LinkTestUnanswered",
                [](RecordedUpdateTest &t, TForm1 &) {
                    t.bridge.Board(0).Faults().testAnswer = std::vector<std::uint8_t>{};
                },
                nullptr, "failed-check",
                "Загрузчик микроконтроллера не отвечает, программа будет закрыта. Отключить акселерометр, "
                "запустить приложение и выполнять предлагаемые приложением инструкции.",
                4, 0},
        EndCase{"Page3AnsweredE2",
                [](RecordedUpdateTest &t, TForm1 &) { t.bridge.Board(0).Faults().pageAnswers[2] = {0xE2}; },
                nullptr, "page-error", "Control Sum Error on Data transmitting for Page #3", 5, 3},
        EndCase{"WindowClosedDuringTheTransfer", nullptr,
                [](RecordedUpdateTest &t, TForm1 &f) {
                    ASSERT_TRUE(t.host.RunUntil([&] { return f.PageNo == 2; }, 20000));
                    f.FormClose();
                    t.host.Terminate();  // the window is gone: nothing ticks any more
                },
                "interrupted", "", 5, 2},
        EndCase{"CtrlCDuringTheTransfer", nullptr,
                [](RecordedUpdateTest &t, TForm1 &f) {
                    ASSERT_TRUE(t.host.RunUntil([&] { return f.PageNo == 4; }, 20000));
                    f.RecordInterrupted();
                    t.host.Terminate();
                },
                "interrupted", "", 5, 4}),
    [](const auto &info) { return std::string(info.param.what); });

// A window closed once the board's application was started (the last mark still awaited) leaves a board
// with its whole, checked image: the record says success.
TEST_F(RecordedUpdateTest, AWindowClosedAfterTheApplicationsStartRecordsASuccess) {
    TForm1 &f = Ready();
    f.btStart.Click();
    ASSERT_TRUE(host.RunUntil([&] { return f.Stage == TForm1::stStartApplication; }, 20000));
    ASSERT_FALSE(f.lb5.Visible);
    f.FormClose();
    host.Terminate();
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["result"].text, "success");
    EXPECT_EQ(lines[0]["stage"].number, TForm1::stStartApplication);
    EXPECT_EQ(lines[0]["pages_sent"].number, 5);
}

// The record file named in the settings with a relative path lies beside the settings file, wherever the
// working folder goes later (the Windows file dialog moves it to the firmware's folder).
TEST_F(RecordedUpdateTest, RelativeRecordFileIsTakenFromTheSettingsFolder) {
    bridge.AddDevice();
    file = WriteFile("fw.hex", MakeHex(firmware));
    std::ofstream(dir / "Tarnwick.ini") << "[Record]\nFile=records/updates.jsonl\n";
    fs::create_directories(dir / "records");
    const fs::path elsewhere = dir / "firmware-folder";
    fs::create_directories(elsewhere / "records");
    const fs::path before = fs::current_path();
    fs::current_path(elsewhere);
    host.DialogAnswers = {Utf8String(file)};
    TForm1 &f = Create();
    host.Advance(2500);
    f.btStart.Click();
    host.Advance(20000);
    fs::current_path(before);
    EXPECT_EQ(f.Stage, 7);
    EXPECT_TRUE(host.Diagnostics.empty());
    EXPECT_EQ(Utf8Path(f.RecordFile), dir / "records" / "updates.jsonl");
    record = dir / "records" / "updates.jsonl";
    EXPECT_EQ(Lines().size(), 1u);
    EXPECT_FALSE(fs::exists(elsewhere / "records" / "updates.jsonl"));
    // The settings file keeps the name as it was written.
    f.FormClose();
    EXPECT_NE(ReadFile(dir / "Tarnwick.ini").find("File=records/updates.jsonl"), std::string::npos);
}

// The window has no standard error: a record that could not be appended is told in its status bar, once
// the update has ended and the sequence reads the status no more. Parameter: whether the update succeeds.
class RecordNotAppendedTest : public RecordedUpdateTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RecordNotAppendedTest, IsToldInTheStatusBarAtTheEnd) {
    const bool success = GetParam();
    TForm1 &f = Ready();
    if (!success)
        bridge.Board(0).Faults().testAnswer = std::vector<std::uint8_t>{};
    f.RecordFile = Utf8String(dir); // a folder
    std::vector<std::string> shown;
    f.StatusBar.OnChange = [&] { shown.push_back(f.StatusBar.Text); };
    f.btStart.Click();
    host.Advance(20000);
    const std::string text =
        "Could not append the update record to " + Utf8String(dir) + ": not a regular file";
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back(), text);
    EXPECT_EQ(std::count(shown.begin(), shown.end(), text), 1);
    EXPECT_EQ(f.Stage, success ? 7 : 4);
    EXPECT_EQ(host.Terminated, !success);
    EXPECT_EQ(f.lb5.Visible, success);
    ASSERT_EQ(host.Diagnostics.size(), 1u);
    EXPECT_EQ(host.Diagnostics[0], text);
}

INSTANTIATE_TEST_SUITE_P(Ends, RecordNotAppendedTest, ::testing::Bool(), [](const auto &info) {
    return std::string(info.param ? "Success" : "FailedCheck");
});

TEST_F(RecordedUpdateTest, RecordFileThatCannotBeWrittenIsADiagnosticOnly) {
    TForm1 &f = Ready();
    f.RecordFile = Utf8String(dir / "no-such-folder" / "updates.jsonl");
    f.btStart.Click();
    host.Advance(20000);
    EXPECT_EQ(f.Stage, 7);
    EXPECT_TRUE(host.Messages.empty());
    ASSERT_EQ(host.Diagnostics.size(), 1u);
    EXPECT_EQ(host.Diagnostics[0].rfind("Could not append the update record to ", 0), 0u) << host.Diagnostics[0];
    ASSERT_TRUE(f.LastRecord);
    EXPECT_EQ(f.LastRecord->result, "success");
}
