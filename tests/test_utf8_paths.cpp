// Paths outside ASCII: a firmware file and a working folder with Cyrillic names, as a Russian operator
// has them. The program keeps paths as UTF-8; on Windows they must reach the wide file API intact.
#include "support/FormFixture.h"

#include "FirmwareImage.h"
#include "IniFile.h"
#include "Utf8Path.h"

#include <algorithm>

namespace {

class Utf8PathTest : public FormFixture {
public:
    // dir / name, with name given in UTF-8.
    std::string Under(const std::string &name) const { return Utf8String(dir) + Separator() + name; }
    static std::string Separator() {
        return std::string(1, static_cast<char>(fs::path::preferred_separator));
    }
    void Put(const std::string &utf8Path, const std::string &content) {
        fs::create_directories(Utf8Path(utf8Path).parent_path());
        std::ofstream(Utf8Path(utf8Path), std::ios::binary) << content;
        Settled(Utf8Path(utf8Path));
    }
};

} // namespace

TEST_F(Utf8PathTest, FirmwareChosenFromACyrillicFolderIsLoaded) {
    const auto firmware = Firmware(700);
    struct Case {
        const char *name;
        std::string content;
    };
    const Case cases[] = {
        {"Прошивки/Прошивка ADXL345.blc", std::string(firmware.begin(), firmware.end())},
        {"Прошивки/новая версия.hex", MakeHex(firmware)},
    };
    TForm1 &f = Create();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = Under(c.name);
        std::replace(path.begin(), path.end(), '/', static_cast<char>(fs::path::preferred_separator));
        Put(path, c.content);
        host.DialogAnswers = {path};
        f.Stage = 1;
        f.lbFileClick();
        EXPECT_EQ(f.FileName, path);
        EXPECT_EQ(f.Label1.Caption, "Файл: " + path + f.FileDateText);
        EXPECT_GT(f.FileDateText.size(), 5u) << "the file's date and time";
        EXPECT_EQ(f.ImageSize, 700);
        EXPECT_TRUE(std::equal(firmware.begin(), firmware.end(), f.Image.begin()));
        EXPECT_EQ(f.Stage, 2);
    }
    EXPECT_EQ(host.MessageTexts(), std::vector<std::string>{});
}

TEST_F(Utf8PathTest, SettingsLiveInACyrillicWorkingFolder) {
    const std::string folder = Under("папка оператора");
    fs::create_directories(Utf8Path(folder));
    host.Cwd = folder;
    Put(folder + Separator() + "Tarnwick.ini", "[Counter]\nCnt=41\n");

    TForm1 &f = Create();
    EXPECT_EQ(f.IniPath, folder + Separator() + "Tarnwick.ini");
    EXPECT_EQ(f.SECnt.Value, 41);
    f.SECnt.SetValue(42);
    f.FormClose();

    IniFile ini(f.IniPath);
    ASSERT_TRUE(ini.Load());
    EXPECT_EQ(ini.ReadInteger("Counter", "Cnt", 0), 42);
    // Nothing was written beside it under a mangled name.
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir))
        names.push_back(Utf8String(entry.path().filename()));
    EXPECT_EQ(names, std::vector<std::string>{"папка оператора"});
}

TEST_F(Utf8PathTest, FileTimeOfAMissingFileIsEmpty) {
    EXPECT_EQ(host.FileTimeText(Under("нет такого.blc")), "");
    const std::string there = Under("есть.blc");
    Put(there, "x");
    EXPECT_NE(host.FileTimeText(there), "");
    // A time taken with the file's contents is told as the file's own.
    EXPECT_EQ(host.FileTimeText(fs::last_write_time(Utf8Path(there))), host.FileTimeText(there));
}
