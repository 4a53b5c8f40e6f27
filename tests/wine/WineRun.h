// What the end-to-end tests under Wine share: how Windows programs see a Linux path, their line ends, and
// a COM port of the Wine prefix that stands for a pseudo-terminal.
#pragma once

#include "support/CliRun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

namespace e2e {

// Why this machine cannot execute the programs of the Windows build under test (a 32-bit build on a
// kernel without 32-bit support), or null when it can.
#ifdef CANNOT_RUN
inline const char *const CannotRun = CANNOT_RUN;
#else
inline const char *const CannotRun = nullptr;
#endif

// A suite that runs programs of a Windows build: where they cannot run, every case is skipped and says why.
class WineSuite : public ::testing::Test {
protected:
    void SetUp() override {
        if (CannotRun)
            GTEST_SKIP() << CannotRun;
    }
};

// A suite of windows: a virtual X display of the suite's own (Xvfb) for them, and the Wine prefix made
// by the first program run in it (the COM links go into it). A suite calls StartDisplay from its
// SetUpTestSuite and StopDisplay from its TearDownTestSuite.
class WineDisplaySuite : public WineSuite {
protected:
    static void StartDisplay(const std::string &tag, const char *program) {
        if (CannotRun)
            return;
        using namespace e2e;
        display = std::make_unique<ScratchDir>(tag + "-display");
        xvfb = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "1", "-screen",
                                                                "0", "1280x1024x24", "-nolisten", "tcp"},
                                       display->Path(), *display / "display", *display / "xvfb.err");
        if (WaitForText(*display / "display", "\n", std::chrono::seconds(20)))
            ::setenv("DISPLAY", (":" + Lines(ReadText(*display / "display"))[0]).c_str(), 1);
        if (!std::filesystem::exists(std::filesystem::path(WINE_PREFIX) / "dosdevices"))
            RunCommand(display->Path(),
                       {"/usr/bin/env", std::string("WINEPREFIX=") + WINE_PREFIX, WINE_RUN, program, "--version"},
                       std::chrono::seconds(60));
    }
    static void StopDisplay(const std::string &tag) {
        if (!xvfb)
            return;
        using namespace e2e;
        ScratchDir dir(tag + "-end");
        RunCommand(dir.Path(), {"/usr/bin/env", std::string("WINEPREFIX=") + WINE_PREFIX, "wineserver", "-k"},
                   std::chrono::seconds(30));
        xvfb.reset();
        display.reset();
    }
    void SetUp() override {
        WineSuite::SetUp();
        if (!IsSkipped()) {
            ASSERT_NE(std::getenv("DISPLAY"), nullptr)
                << "Xvfb did not start: " << e2e::ReadText(*display / "xvfb.err");
        }
    }

    static inline std::unique_ptr<e2e::ScratchDir> display;
    static inline std::unique_ptr<e2e::Child> xvfb;
};

// A Windows console program ends its lines with CRLF; the texts the tests compare have LF.
inline std::string Lf(const std::string &text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))
            out += text[i];
    return out;
}

// How Windows programs under Wine see a Linux path: on drive Z:, with backslashes.
inline std::string WindowsPath(const std::filesystem::path &path) {
    std::string text = "Z:" + path.string();
    std::replace(text.begin(), text.end(), '/', '\\');
    return text;
}

// COMn of the Wine prefix (WINE_PREFIX), standing for a terminal while the object lives.
class ComPort {
public:
    ComPort(int number, const std::string &terminal)
        : link_(std::filesystem::path(WINE_PREFIX) / "dosdevices" / ("com" + std::to_string(number))),
          name_("COM" + std::to_string(number)) {
        std::error_code ec;
        std::filesystem::remove(link_, ec);
        std::filesystem::create_symlink(terminal, link_);
    }
    ~ComPort() {
        std::error_code ec;
        std::filesystem::remove(link_, ec);
    }
    ComPort(const ComPort &) = delete;
    ComPort &operator=(const ComPort &) = delete;
    const std::string &Name() const { return name_; }

private:
    std::filesystem::path link_;
    std::string name_;
};

} // namespace e2e
