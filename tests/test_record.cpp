// The update record: SHA-256 of the firmware, the JSON line, and lines appended whole.
#include "support/Json.h"

#include "Sha256.h"
#include "UpdateRecord.h"

#include <gtest/gtest.h>
#include <unistd.h>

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

TEST(Sha256, OfAFileGivesItsDigestAndSizeOrNothing) {
    const fs::path file = fs::temp_directory_path() / ("tarnwick-sha-" + std::to_string(::getpid()));
    std::ofstream(file, std::ios::binary) << std::string(70000, 'x');  // more than one read
    const auto digest = Sha256::OfFile(file.string());
    ASSERT_TRUE(digest);
    EXPECT_EQ(digest->size, 70000u);
    EXPECT_EQ(digest->hex, Sha256::Hex(Bytes(std::string(70000, 'x'))));
    fs::remove(file);
    EXPECT_FALSE(Sha256::OfFile(file.string()));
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
