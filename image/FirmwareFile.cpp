/*
 * Turns a path into an immutable firmware value or a classified failure. A load stamps the file,
 * lets the settle check turn away recent writes, reads the bytes and stamps again. Only when both
 * stamps and the byte count agree are the bytes digested and decoded, as raw or Intel HEX by
 * extension. The loader keeps just one path, its stamp and when that was first seen, so a file
 * settles by observation only through repeated loads on the same object.
 */
#include "FirmwareFile.h"
#include "Sha256.h"
#include "Utf8Path.h"

#include <algorithm>

namespace fs = std::filesystem;

FirmwareStamp StampOf(const std::string &path) {
    FirmwareStamp stamp;
    if (path.empty())
        return stamp;
    std::error_code ec;
    const fs::path p = Utf8Path(path);
    const auto size = fs::file_size(p, ec);
    if (ec)
        return stamp;
    const auto time = fs::last_write_time(p, ec);
    if (ec)
        return stamp;
    // Filled in only after both queries succeed, so every failure gives the same default stamp,
    // unequal to that of any present file.
    stamp.present = true;
    stamp.size = size;
    stamp.time = time;
    return stamp;
}

std::uint8_t FirmwareCommand(const std::string &path, bool extensionIgnoresCase) {
    const std::string ext = FileExtension(path);
    return (extensionIgnoresCase ? AsciiLower(ext) : ext) == ".blc" ? FirmwareCommandRaw : FirmwareCommandHex;
}

bool FirmwareLoader::Settled(const std::string &path, const FirmwareStamp &stamp, bool trustFileTime,
                             bool &moved) {
    const auto now = SteadyNow();
    if (path != seenPath || stamp != seen) {
        // A different path restarts the watch without counting as a move; alternating between two
        // paths therefore restarts it each time.
        moved = path == seenPath;
        seenPath = path;
        seen = stamp;
        seenSince = now;
    }
    // Written long enough ago; or, with a time ahead of ours (or one not trusted), left alone long enough
    // since we first saw it.
    return (trustFileTime && FileNow() - stamp.time >= SettleTime) || now - seenSince >= SettleTime;
}

FirmwareLoad FirmwareLoader::Load(const std::string &path, const FirmwareLoadOptions &options) {
    FirmwareLoad load;
    std::error_code ec;
    const fs::file_status st =
        path.empty() ? fs::file_status(fs::file_type::not_found) : fs::status(Utf8Path(path), ec);
    // Tested before ec, because status may set ec for an absent file as well; trouble is still
    // Missing here.
    if (st.type() == fs::file_type::not_found)
        return load;
    load.trouble = FirmwareTrouble::Unreadable;
    if (ec) {
        load.error = ec.message();
        return load;
    }
    // Not looked at for its time when it is no regular file: the read says why it is refused.
    const FirmwareStamp before = StampOf(path);
    if (st.type() == fs::file_type::regular && before.present &&
        !Settled(path, before, options.trustFileTime, load.moved)) {
        load.trouble = FirmwareTrouble::Changing;
        return load;
    }
    std::vector<std::uint8_t> bytes;
    // One byte past the limit tells a file that is too large from one that just fits.
    if (!ReadFileBytes(path, MaxTextFileBytes + 1, bytes, load.error))
        return load;
    if (bytes.size() > MaxTextFileBytes) {
        load.error = "File is too large (over 64 MiB)";
        return load;
    }
    if (AfterRead)
        AfterRead();
    const FirmwareStamp after = StampOf(path);
    // The byte count is compared too, since a read can come up short or long while both stamps
    // match.
    if (after != before || bytes.size() != before.size) {
        bool moved = false;
        Settled(path, after, options.trustFileTime, moved); // the file is watched from its new look on
        load.trouble = FirmwareTrouble::Changing;
        load.moved = true;
        return load;
    }

    auto file = std::make_shared<FirmwareFile>();
    file->path = path;
    file->command = FirmwareCommand(path, options.extensionIgnoresCase);
    file->fileSize = bytes.size();
    file->fileTime = before.time;
    file->sha256 = Sha256::Hex(bytes);
    if (file->command == FirmwareCommandRaw) {
        // With the default limit a 10000-byte file keeps 8192 bytes here, while fileSize and
        // sha256 still cover all 10000.
        const std::size_t n = std::min({bytes.size(), options.rawLimit, ImageCapacity});
        file->image.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    } else {
        std::vector<std::uint8_t> image(ImageCapacity, 0xFF);
        const HexParseResult hex = ParseIntelHex(SplitLines(bytes), image);
        if (!hex.Ok) {
            load.trouble = FirmwareTrouble::HexDefect;
            load.line = hex.Line;
            load.defect = hex.Defect;
            return load;
        }
        // Cuts the full-capacity buffer to the parsed extent: two data bytes at 0x0100 give 258
        // bytes, the first 256 of them 0xFF.
        image.resize(static_cast<std::size_t>(hex.ImageSize));
        file->image = std::move(image);
    }
    file->ImageSize = static_cast<std::int32_t>(file->image.size());
    // A HEX file holding only the record :00000001FF parses correctly but ends at address 0, which
    // gives NoData.
    load.trouble = file->ImageSize == 0 ? FirmwareTrouble::NoData : FirmwareTrouble::None;
    load.firmware = std::move(file);
    return load;
}

FirmwareLoad LoadFirmware(const std::string &path, const FirmwareLoadOptions &options) {
    // A new loader has watched nothing yet, so a regular file passes only by its own time; with
    // trustFileTime off the result is Changing.
    FirmwareLoader loader;
    return loader.Load(path, options);
}

std::string FirmwareTroubleText(const FirmwareLoad &load, const std::string &path) {
    switch (load.trouble) {
    case FirmwareTrouble::None:
        return {};
    case FirmwareTrouble::Missing:
        // Load leaves error empty for Missing, so the reason is spelled out here.
        return "Не удалось прочитать файл прошивки:\n" + path + "\n(No such file or directory)";
    case FirmwareTrouble::Unreadable:
        return "Не удалось прочитать файл прошивки:\n" + path + "\n(" + load.error + ")";
    case FirmwareTrouble::HexDefect:
        return "Файл прошивки не загружен:\n" + path + "\nСтрока " + std::to_string(load.line) + ": " +
               HexDefectText(load.defect) + ".";
    case FirmwareTrouble::NoData:
        return "Файл прошивки не загружен:\n" + path + "\nВ файле нет данных для записи.";
    case FirmwareTrouble::Changing:
        return "Файл прошивки изменяется:\n" + path + "\nФайл ещё записывается: дождитесь конца записи.";
    }
    return {};
}
