#include "UpdateRecord.h"

#include <cstdio>

namespace {

// JSON string contents: quotes, backslashes and control characters escaped; valid UTF-8 kept as it is.
std::string JsonText(const std::string &text) {
    std::string out = "\"";
    const auto *s = reinterpret_cast<const unsigned char *>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = s[i];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
        } else if (c < 0x20 || c == 0x7F) {
            static const char digits[] = "0123456789abcdef";
            switch (c) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out += digits[c >> 4];
                out += digits[c & 15];
            }
            ++i;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
        } else {
            // The length of a well-formed sequence starting here, or 0.
            std::size_t len = 0;
            std::uint32_t cp = 0;
            if (c >= 0xC2 && c <= 0xDF) {
                len = 2;
                cp = c & 0x1F;
            } else if (c >= 0xE0 && c <= 0xEF) {
                len = 3;
                cp = c & 0x0F;
            } else if (c >= 0xF0 && c <= 0xF4) {
                len = 4;
                cp = c & 0x07;
            }
            bool ok = len > 0 && i + len <= n;
            for (std::size_t k = 1; ok && k < len; ++k) {
                ok = (s[i + k] & 0xC0) == 0x80;
                cp = cp << 6 | (s[i + k] & 0x3F);
            }
            // No overlong forms, no surrogates, nothing past U+10FFFF.
            ok = ok && !(len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) &&
                 !(len == 4 && (cp < 0x10000 || cp > 0x10FFFF));
            if (ok) {
                out.append(text, i, len);
                i += len;
            } else {
                out += "\xEF\xBF\xBD";
                ++i;
            }
        }
    }
    return out + "\"";
}

std::string HexId(std::uint16_t id) {
    char text[8];
    std::snprintf(text, sizeof text, "%04x", id);
    return text;
}

} // namespace

// From the calendar alone: UTC needs no time zone, so no system call either.
std::string IsoUtc(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const auto ms = floor<milliseconds>(t);
    const auto day = floor<days>(ms);
    const year_month_day date(day);
    const hh_mm_ss time(ms - day);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
    return text;
}

std::string RecordJson(const UpdateRecord &r) {
    std::string j = "{";
    auto field = [&j](const char *name, const std::string &value) {
        if (j.size() > 1)
            j += ",";
        j += "\"";
        j += name;
        j += "\":";
        j += value;
    };
    const auto null = [](bool known, const std::string &value) { return known ? value : std::string("null"); };
    field("start", JsonText(IsoUtc(r.start)));
    field("end", JsonText(IsoUtc(r.end)));
    field("port", JsonText(r.port));
    field("usb_vendor_id", null(r.usbVendorId.has_value(), JsonText(HexId(r.usbVendorId.value_or(0)))));
    field("usb_product_id", null(r.usbProductId.has_value(), JsonText(HexId(r.usbProductId.value_or(0)))));
    field("serial_number", null(!r.serialNumber.empty(), JsonText(r.serialNumber)));
    field("firmware_path", JsonText(r.firmwarePath));
    field("firmware_size", null(r.firmwareSize.has_value(), std::to_string(r.firmwareSize.value_or(0))));
    field("firmware_sha256", null(!r.firmwareSha256.empty(), JsonText(r.firmwareSha256)));
    field("image_size", std::to_string(r.imageSize));
    field("image_sha256", null(!r.imageSha256.empty(), JsonText(r.imageSha256)));
    field("result", JsonText(r.result));
    field("message", null(!r.message.empty(), JsonText(r.message)));
    field("stage", std::to_string(r.stage));
    field("pages_sent", std::to_string(r.pagesSent));
    field("duration_ms", std::to_string(r.durationMs));
    // Last, and only from a station with named slots: readers of the keys above see them unchanged.
    if (!r.slot.empty())
        field("slot", JsonText(r.slot));
    // After them all, for the same reason.
    field("station", JsonText(r.station));
    field("id", JsonText(r.id));
    return j + "}";
}
