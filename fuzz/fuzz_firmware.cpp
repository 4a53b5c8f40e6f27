// Any bytes as a firmware file, loaded both as a raw image and as Intel HEX.
#include "FirmwareImage.h"
#include "MemFile.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// An image buffer with a known filling, to tell which bytes a loader changed.
struct Buffer {
    explicit Buffer(std::size_t size) : image(size), reference(size) {
        for (std::size_t i = 0; i < size; ++i)
            reference[i] = static_cast<std::uint8_t>(i * 7 + 3);
    }
    void Reset() { std::memcpy(image.data(), reference.data(), image.size()); }
    bool UntouchedFrom(std::size_t from) const {
        return from >= image.size() ||
               std::memcmp(image.data() + from, reference.data() + from, image.size() - from) == 0;
    }
    std::vector<std::uint8_t> image, reference;
};

// The raw loader copies the file's head, never more than maxBytes or the buffer, and nothing else.
void CheckRaw(const MemFile &file, const std::uint8_t *data, std::size_t size, Buffer &buffer,
              std::size_t maxBytes) {
    buffer.Reset();
    RawLoadResult raw = LoadRawImage(file.Path(), buffer.image, maxBytes);
    FUZZ_CHECK(raw.Ok);
    const std::size_t expected = std::min({size, maxBytes, buffer.image.size()});
    FUZZ_CHECK(raw.ImageSize >= 0);
    FUZZ_CHECK(static_cast<std::size_t>(raw.ImageSize) == expected);
    FUZZ_CHECK(static_cast<std::size_t>(raw.ImageSize) <= ImageCapacity);
    FUZZ_CHECK(expected == 0 || std::memcmp(buffer.image.data(), data, expected) == 0);
    FUZZ_CHECK(buffer.UntouchedFrom(expected));
}

// The HEX loader either refuses with a line and a reason, leaving the image as it was, or stores
// data only below the size it reports, which never exceeds the buffer.
void CheckHex(const std::vector<std::string> &lines, Buffer &buffer) {
    buffer.Reset();
    HexParseResult hex = ParseIntelHex(lines, buffer.image);
    if (!hex.Ok) {
        FUZZ_CHECK(hex.Defect != HexDefect::None);
        FUZZ_CHECK(!HexDefectText(hex.Defect).empty());
        FUZZ_CHECK(hex.Line >= 1 && static_cast<std::size_t>(hex.Line) <= lines.size());
        FUZZ_CHECK(buffer.UntouchedFrom(0));
        return;
    }
    FUZZ_CHECK(hex.Defect == HexDefect::None);
    FUZZ_CHECK(hex.ImageSize >= 0);
    FUZZ_CHECK(static_cast<std::size_t>(hex.ImageSize) <= std::min(buffer.image.size(), ImageCapacity));
    FUZZ_CHECK(buffer.UntouchedFrom(static_cast<std::size_t>(hex.ImageSize)));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static MemFile file;
    // The window's buffer, and small ones of exactly their size so that a write past them is caught.
    static Buffer full(ImageCapacity);
    Buffer small(1 + size % 509);

    file.Set(data, size);

    const TargetDevice &device = TargetDevices[size % TargetDevices.size()];
    const std::size_t flash = static_cast<std::size_t>(device.FlashKB) * 1024;
    for (std::size_t maxBytes : {std::size_t{0}, size / 2, flash, SIZE_MAX})
        CheckRaw(file, data, size, small, maxBytes);
    CheckRaw(file, data, size, full, flash);
    CheckRaw(file, data, size, full, SIZE_MAX);

    std::vector<std::string> lines;
    std::string error;
    FUZZ_CHECK(ReadTextLines(file.Path(), lines, error));
    for (const std::string &line : lines)
        FUZZ_CHECK(line.find('\n') == std::string::npos);
    CheckHex(lines, full);
    CheckHex(lines, small);
    return 0;
}
