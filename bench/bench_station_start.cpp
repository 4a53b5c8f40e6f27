// From "Старт" to the first page frame of every board, with sixteen boards at once: the firmware read once
// at the press and handed to every board from memory. Each board is an in-process emulator on the
// console's real loop, in fast mode; the time measured includes the read of the file.
#include "EmulatorBridge.h"
#include "EventLoop.h"
#include "FirmwareFile.h"
#include "StationModel.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <unistd.h>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int Boards = 16;
constexpr int ImageBytes = 8192;
constexpr double LimitMs = 1500;

struct FirstFrames final : StationObserver {
    Clock::time_point pressed;
    std::map<std::string, double> ms; // by port: the first frame after the press
    std::map<std::string, Clock::time_point>
        ownPress;        // by port: the window's own "Старт", when it asks for it
    double worstOwn = 0; // from a window's own "Старт" to its first frame
    EventLoop *loop = nullptr;
    void BoardText(StationBoard &board, Text kind, const std::string &text) override {
        // The station presses a window's "Старт" at once when it asks for it.
        if (kind == Text::Prompt && text.find("СТАРТ") != std::string::npos)
            ownPress[board.port] = Clock::now();
    }
    void BoardProgress(StationBoard &board, int percent) override {
        // The transfer begins: its first frame is written now.
        if (percent == 0 && !ms.count(board.port)) {
            ms[board.port] = std::chrono::duration<double, std::milli>(Clock::now() - pressed).count();
            if (ownPress.count(board.port))
                worstOwn = std::max(
                    worstOwn,
                    std::chrono::duration<double, std::milli>(Clock::now() - ownPress[board.port]).count());
            if (ms.size() == Boards)
                loop->Quit(0);
        }
    }
};

} // namespace

int main() {
    const fs::path dir = fs::temp_directory_path() / ("tarnwick-bench-start-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path firmware = dir / "fw.blc";
    {
        std::ofstream out(firmware, std::ios::binary);
        for (int i = 0; i < ImageBytes; ++i)
            out.put(static_cast<char>((i * 7 + 13 + (i >> 8)) % 251));
    }
    std::error_code ec;
    fs::last_write_time(firmware, fs::last_write_time(firmware, ec) - std::chrono::seconds(2), ec);

    EventLoop loop;
    const auto startedAt = Clock::now();
    const auto nowMs = [startedAt] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - startedAt).count();
    };
    StationPorts ports;
    std::vector<std::string> names;
    for (int i = 0; i < Boards; ++i)
        names.push_back("/dev/bench" + std::to_string(i));
    ports.list = [names](BridgeWay) { return names; };
    ports.present = [](const std::string &) { return true; };
    ports.identity = [](const std::string &port) { return port; };
    ports.makeBridge = [nowMs]() -> std::unique_ptr<BridgeBackend> {
        auto bridge = std::make_unique<EmulatorBridge>(nowMs);
        bridge->AddDevice();
        return bridge;
    };
    StationOptions options;
    options.firmware = firmware.string();
    options.fast = true;
    options.settingsPath = (dir / "Tarnwick.ini").string();
    for (const std::string &name : names)
        options.slots.push_back({name, {}});
    FirstFrames observer;
    observer.loop = &loop;
    StationModel model(loop, options, observer, ports);

    // The press: the file read once, then every board begun with it.
    observer.pressed = Clock::now();
    FirmwareLoader loader;
    const FirmwareLoad load = loader.Load(firmware.string(), {8192, false});
    if (!load.Ok()) {
        std::fprintf(stderr, "bench_station_start: the firmware does not load\n");
        return 2;
    }
    model.SetFirmware(load.firmware);
    const double readMs = std::chrono::duration<double, std::milli>(Clock::now() - observer.pressed).count();
    const std::size_t begun = model.StartBoards(false);
    TimerQueue::Timer guard(loop.Timers(), [&loop] { loop.Quit(3); });
    guard.Start(30000);
    const int code = loop.Run();
    model.StopBoards();

    double worst = 0;
    for (const auto &[port, ms] : observer.ms)
        worst = std::max(worst, ms);
    std::printf("%zu boards begun at \"Старт\"; the firmware read once in %.2f ms\n", begun, readMs);
    std::printf("first frame of every board after the station's press: %.1f ms (limit %.0f ms)\n", worst,
                LimitMs);
    std::printf("first frame after each window's own \"Старт\": at most %.1f ms\n", observer.worstOwn);
    std::printf("boards=%d\nstart_to_first_frames_ms=%.1f\nown_start_to_first_frame_ms=%.1f\nlimit_ms=%.0f\n",
                Boards, worst, observer.worstOwn, LimitMs);
    fs::remove_all(dir, ec);
    if (code != 0 || observer.ms.size() != Boards) {
        std::fprintf(stderr, "bench_station_start: %zu of %d boards sent a frame\n", observer.ms.size(),
                     Boards);
        return 3;
    }
    return worst <= LimitMs ? 0 : 1;
}
