// How fast firmware files load into the image: Intel HEX read from a file and parsed, HEX parsed from
// lines already in memory, and a raw image read from a file. Both files fill the whole image, so that
// the figures stand for the largest firmware the program accepts.
//
// Bytes processed are the bytes of the input: the file for the loaders, the text of the lines for
// parsing alone. The "image" counter gives the image bytes filled per second.
#include "FirmwareImage.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Files {
    fs::path dir;
    std::string hexPath;
    std::string rawPath;
    std::int64_t hexBytes = 0;
    std::int64_t rawBytes = 0;
};

Files files;

// Firmware-like content: random bytes, never 0xFF, so no page is left blank.
std::vector<std::uint8_t> SampleImage() {
    std::vector<std::uint8_t> image(ImageCapacity);
    std::mt19937 rng(12345);
    for (auto &b : image)
        b = static_cast<std::uint8_t>(rng() % 255);
    return image;
}

std::string Record(std::uint8_t type, std::uint16_t address, const std::uint8_t *data, std::size_t count) {
    static const char digits[] = "0123456789ABCDEF";
    std::string line = ":";
    unsigned sum = 0;
    auto put = [&](std::uint8_t b) {
        line += digits[b >> 4];
        line += digits[b & 15];
        sum += b;
    };
    put(static_cast<std::uint8_t>(count));
    put(static_cast<std::uint8_t>(address >> 8));
    put(static_cast<std::uint8_t>(address));
    put(type);
    for (std::size_t i = 0; i < count; ++i)
        put(data[i]);
    put(static_cast<std::uint8_t>(0x100 - (sum & 0xFF)));
    return line;
}

// As a Windows toolchain writes it: 16 data bytes a record, an extended linear address at every
// 64 KiB, CRLF line ends, an end-of-file record.
std::string HexText(const std::vector<std::uint8_t> &image) {
    std::string text;
    for (std::size_t at = 0; at < image.size(); at += 16) {
        if (at % 0x10000 == 0) {
            const std::uint8_t upper[2] = {static_cast<std::uint8_t>(at >> 24),
                                           static_cast<std::uint8_t>(at >> 16)};
            text += Record(0x04, 0, upper, 2) + "\r\n";
        }
        text += Record(0x00, static_cast<std::uint16_t>(at), &image[at], 16) + "\r\n";
    }
    text += Record(0x01, 0, nullptr, 0) + "\r\n";
    return text;
}

void WriteFile(const std::string &path, const void *data, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char *>(data), static_cast<std::streamsize>(size));
    if (!out) {
        std::fprintf(stderr, "bench_loading: cannot write %s\n", path.c_str());
        std::exit(1);
    }
}

void MakeFiles() {
    char pattern[] = "/tmp/tarnwick-bench-XXXXXX";
    if (!::mkdtemp(pattern)) {
        std::perror("bench_loading: mkdtemp");
        std::exit(1);
    }
    files.dir = pattern;
    const std::vector<std::uint8_t> image = SampleImage();
    const std::string hex = HexText(image);
    files.hexPath = (files.dir / "full.hex").string();
    files.rawPath = (files.dir / "full.blc").string();
    WriteFile(files.hexPath, hex.data(), hex.size());
    WriteFile(files.rawPath, image.data(), image.size());
    files.hexBytes = static_cast<std::int64_t>(hex.size());
    files.rawBytes = static_cast<std::int64_t>(image.size());
}

void Report(benchmark::State &state, std::int64_t inputBytes) {
    state.SetBytesProcessed(state.iterations() * inputBytes);
    state.counters["image"] = benchmark::Counter(static_cast<double>(state.iterations()) * ImageCapacity,
                                                 benchmark::Counter::kIsRate, benchmark::Counter::kIs1024);
}

void BM_LoadHexFile(benchmark::State &state) {
    std::vector<std::uint8_t> image(ImageCapacity);
    std::vector<std::string> lines;
    std::string error;
    for (auto _ : state) {
        if (!ReadTextLines(files.hexPath, lines, error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        const HexParseResult r = ParseIntelHex(lines, image);
        if (!r.Ok || r.ImageSize != static_cast<std::int32_t>(ImageCapacity)) {
            state.SkipWithError("the HEX file did not load whole");
            return;
        }
        benchmark::DoNotOptimize(image.data());
        benchmark::ClobberMemory();
    }
    Report(state, files.hexBytes);
}
BENCHMARK(BM_LoadHexFile)->Unit(benchmark::kMillisecond);

void BM_ParseHexLines(benchmark::State &state) {
    std::vector<std::uint8_t> image(ImageCapacity);
    std::vector<std::string> lines;
    std::string error;
    if (!ReadTextLines(files.hexPath, lines, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    std::int64_t textBytes = 0;
    for (const std::string &line : lines)
        textBytes += static_cast<std::int64_t>(line.size());
    for (auto _ : state) {
        const HexParseResult r = ParseIntelHex(lines, image);
        if (!r.Ok || r.ImageSize != static_cast<std::int32_t>(ImageCapacity)) {
            state.SkipWithError("the HEX lines did not parse whole");
            return;
        }
        benchmark::DoNotOptimize(image.data());
        benchmark::ClobberMemory();
    }
    Report(state, textBytes);
}
BENCHMARK(BM_ParseHexLines)->Unit(benchmark::kMillisecond);

void BM_LoadRawFile(benchmark::State &state) {
    std::vector<std::uint8_t> image(ImageCapacity);
    for (auto _ : state) {
        const RawLoadResult r = LoadRawImage(files.rawPath, image, ImageCapacity);
        if (!r.Ok || r.ImageSize != static_cast<std::int32_t>(ImageCapacity)) {
            state.SkipWithError(r.Ok ? "the raw file did not load whole" : r.Error.c_str());
            return;
        }
        benchmark::DoNotOptimize(image.data());
        benchmark::ClobberMemory();
    }
    Report(state, files.rawBytes);
}
BENCHMARK(BM_LoadRawFile)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    MakeFiles();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(files.dir, ec);
    return 0;
}
