#include "FirmwareFile.h"
#include "Sha256.h"
#include "support/FirmwareFiles.h"

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class FirmwareFileTest : public ::testing::Test {
protected:
    fs::path dir = fs::temp_directory_path() / ("tarnwick-fwfile-" + std::to_string(::getpid()));
    void SetUp() override { fs::create_directories(dir); }
    void TearDown() override { fs::remove_all(dir); }

    // Written and dated two seconds back, as a file left alone.
    std::string Write(const std::string &name, const std::string &content) {
        const fs::path path = dir / name;
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
        Settled(path);
        return path.string();
    }
    std::string Write(const std::string &name, const std::vector<std::uint8_t> &bytes) {
        return Write(name, std::string(bytes.begin(), bytes.end()));
    }
    static std::string Text(const std::vector<std::uint8_t> &bytes) { return {bytes.begin(), bytes.end()}; }
};

TEST_F(FirmwareFileTest, LoadsRawAndHexWithTheCommandAndDigestOfTheFileRead) {
    const std::vector<std::uint8_t> bytes = Firmware(10000);
    const std::string hexText = JoinHex(HexLines(Firmware(100, 2), 0x40));
    struct Case {
        const char *name;
        std::string content;
        FirmwareLoadOptions options;
        std::uint8_t command;
        std::vector<std::uint8_t> image;
    };
    std::vector<std::uint8_t> hexImage(0x40, 0xFF);
    const auto data = Firmware(100, 2);
    hexImage.insert(hexImage.end(), data.begin(), data.end());
    const Case cases[] = {
        {"short.blc", Text(Firmware(100)), {}, FirmwareCommandRaw, Firmware(100)},
        // Cut at the flash given; the file's size and digest stay the whole file's.
        {"long.blc", Text(bytes), {8192, false}, FirmwareCommandRaw, {bytes.begin(), bytes.begin() + 8192}},
        {"whole.blc", Text(bytes), {16384, false}, FirmwareCommandRaw, bytes},
        {"gap.hex", hexText, {}, FirmwareCommandHex, hexImage},
        // A dropped file's extension is compared without case.
        {"drop.BLC", Text(Firmware(300)), {8192, true}, FirmwareCommandRaw, Firmware(300)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Write(c.name, c.content);
        const FirmwareLoad load = LoadFirmware(path, c.options);
        ASSERT_TRUE(load.Ok()) << int(load.trouble) << " " << load.error;
        const FirmwareFile &f = *load.firmware;
        EXPECT_EQ(f.path, path);
        EXPECT_EQ(f.command, c.command);
        EXPECT_EQ(f.image, c.image);
        EXPECT_EQ(f.ImageSize, static_cast<std::int32_t>(c.image.size()));
        EXPECT_EQ(f.fileSize, c.content.size());
        EXPECT_EQ(f.sha256, Sha256::Hex(std::span(reinterpret_cast<const std::uint8_t *>(c.content.data()),
                                                  c.content.size())));
        EXPECT_EQ(f.fileTime, fs::last_write_time(path));
    }
    // The same name chosen in a dialog is read as HEX text, and binary bytes are no HEX.
    const FirmwareLoad asHex = LoadFirmware((dir / "drop.BLC").string(), {8192, false});
    EXPECT_EQ(asHex.trouble, FirmwareTrouble::HexDefect);
    EXPECT_EQ(FirmwareCommand("a/b.blc", false), FirmwareCommandRaw);
    EXPECT_EQ(FirmwareCommand("a.blc/b", false), FirmwareCommandHex);
}

TEST_F(FirmwareFileTest, SaysWhyAFileDoesNotLoad) {
    EXPECT_EQ(LoadFirmware("").trouble, FirmwareTrouble::Missing);
    EXPECT_EQ(LoadFirmware((dir / "none.blc").string()).trouble, FirmwareTrouble::Missing);

    fs::create_directories(dir / "folder.blc");
    const FirmwareLoad folder = LoadFirmware((dir / "folder.blc").string());
    EXPECT_EQ(folder.trouble, FirmwareTrouble::Unreadable);
    EXPECT_EQ(folder.error, "Is a directory");
    EXPECT_EQ(FirmwareTroubleText(folder, "F"), "Не удалось прочитать файл прошивки:\nF\n(Is a directory)");

#ifndef _WIN32
    if (::geteuid() != 0) {
        const std::string locked = Write("locked.hex", MakeHex(Firmware(16)));
        fs::permissions(locked, fs::perms::none);
        const FirmwareLoad denied = LoadFirmware(locked);
        EXPECT_EQ(denied.trouble, FirmwareTrouble::Unreadable);
        EXPECT_EQ(denied.error, "Permission denied");
        fs::permissions(locked, fs::perms::owner_all);
    }
#endif

    const std::string bad = Write("bad.hex", HexRecord(0, 0, Firmware(16)) + "\n:10000000ZZ\n");
    const FirmwareLoad defect = LoadFirmware(bad);
    EXPECT_EQ(defect.trouble, FirmwareTrouble::HexDefect);
    EXPECT_EQ(defect.line, 2);
    EXPECT_EQ(defect.defect, HexDefect::NotARecord);
    EXPECT_FALSE(defect.firmware);
    EXPECT_EQ(FirmwareTroubleText(defect, "F"),
              "Файл прошивки не загружен:\nF\nСтрока 2: строка не является записью Intel HEX.");

    // Read and digested, but nothing to send: the value is there for whoever sends nothing.
    for (const auto &[name, content] :
         {std::pair{"empty.blc", ""}, std::pair{"end-only.hex", ":00000001FF\n"}}) {
        const FirmwareLoad empty = LoadFirmware(Write(name, std::string(content)));
        EXPECT_EQ(empty.trouble, FirmwareTrouble::NoData) << name;
        ASSERT_TRUE(empty.firmware) << name;
        EXPECT_EQ(empty.firmware->ImageSize, 0);
    }
}

// A file is taken only once it has settled: unchanged across the read, and written at least a second ago,
// or, with a time ahead of ours, seen unchanged for a second.
TEST_F(FirmwareFileTest, AFileStillBeingWrittenIsNotTakenUntilItSettles) {
    const std::string path = Write("fw.blc", Firmware(2000));
    FirmwareLoader loader;
    auto steady = std::chrono::steady_clock::now();
    loader.SteadyNow = [&] { return steady; };

    // Written to while it was read.
    loader.AfterRead = [&] { std::ofstream(path, std::ios::binary | std::ios::app) << "more"; };
    EXPECT_EQ(loader.Load(path, {}).trouble, FirmwareTrouble::Changing);
    // Rewritten whole while it was read, to the same size: its time moved.
    loader.AfterRead = [&] {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << Text(Firmware(2004));
    };
    EXPECT_EQ(loader.Load(path, {}).trouble, FirmwareTrouble::Changing);
    loader.AfterRead = nullptr;

    // Written within the last second: not yet, then taken once a second has gone by.
    const auto written = fs::last_write_time(path);
    loader.FileNow = [&] { return written + 300ms; };
    EXPECT_EQ(loader.Load(path, {}).trouble, FirmwareTrouble::Changing);
    loader.FileNow = [&] { return written + 1000ms; };
    const FirmwareLoad settled = loader.Load(path, {});
    ASSERT_TRUE(settled.Ok());
    EXPECT_EQ(settled.firmware->fileSize, 2004u);

    // A time an hour ahead of ours (a share's clock) settles once the file has stayed as it is for a second.
    fs::last_write_time(path, fs::file_time_type::clock::now() + 1h);
    loader.FileNow = [] { return fs::file_time_type::clock::now(); };
    EXPECT_EQ(loader.Load(path, {}).trouble, FirmwareTrouble::Changing);
    steady += 600ms;
    EXPECT_EQ(loader.Load(path, {}).trouble, FirmwareTrouble::Changing);
    // Written again meanwhile: the second starts anew.
    std::ofstream(path, std::ios::binary | std::ios::app) << "x";
    fs::last_write_time(path, fs::file_time_type::clock::now() + 1h + 1s);
    steady += 600ms;
    EXPECT_EQ(loader.Load(path, {}).trouble, FirmwareTrouble::Changing);
    steady += 999ms;
    EXPECT_EQ(loader.Load(path, {}).trouble, FirmwareTrouble::Changing);
    steady += 1ms;
    const FirmwareLoad ahead = loader.Load(path, {});
    ASSERT_TRUE(ahead.Ok());
    EXPECT_EQ(ahead.firmware->fileSize, 2005u);
    EXPECT_EQ(FirmwareTroubleText(FirmwareLoad{nullptr, FirmwareTrouble::Changing}, "F")
                  .rfind("Файл прошивки изменяется:\nF\n", 0),
              0u);
}

// Where the file's time is not trusted (a share whose clock is behind ours, a time rounded to seconds), a
// file is taken only once our own looks have seen it unchanged for a second, however old its time says it
// is; and a change seen between two looks is told apart from a file merely not yet watched long enough.
TEST_F(FirmwareFileTest, WithoutTrustInTheFileTimeOnlyOurOwnLooksSettleIt) {
    const std::string path = Write("fw.blc", Firmware(2000));
    fs::last_write_time(path, fs::last_write_time(path) - 1h); // written "an hour ago" by a lagging clock
    FirmwareLoader loader;
    auto steady = std::chrono::steady_clock::now();
    loader.SteadyNow = [&] { return steady; };
    FirmwareLoadOptions untrusted;
    untrusted.trustFileTime = false;

    FirmwareLoad load = loader.Load(path, untrusted);
    EXPECT_EQ(load.trouble, FirmwareTrouble::Changing);
    EXPECT_FALSE(load.moved);
    steady += 500ms;
    // Written again meanwhile, its time still an hour behind: seen to change.
    std::ofstream(path, std::ios::binary | std::ios::app) << "x";
    fs::last_write_time(path, fs::last_write_time(path) - 1h);
    load = loader.Load(path, untrusted);
    EXPECT_EQ(load.trouble, FirmwareTrouble::Changing);
    EXPECT_TRUE(load.moved);
    steady += 999ms;
    EXPECT_EQ(loader.Load(path, untrusted).trouble, FirmwareTrouble::Changing);
    steady += 1ms;
    load = loader.Load(path, untrusted);
    ASSERT_TRUE(load.Ok());
    EXPECT_EQ(load.firmware->fileSize, 2001u);
    // The same file, its time trusted, is taken at the first look.
    FirmwareLoader trusting;
    EXPECT_TRUE(trusting.Load(path, {}).Ok());
}

} // namespace
