#include "UpdateRecord.h"

#include <nlohmann/json.hpp>

#include <cstdio>

namespace {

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
    // Keys in the order they have always had: readers that go by position see them unchanged.
    nlohmann::ordered_json j;
    const auto text = [](bool known, const std::string &value) {
        return known ? nlohmann::ordered_json(value) : nlohmann::ordered_json(nullptr);
    };
    j["start"] = IsoUtc(r.start);
    j["end"] = IsoUtc(r.end);
    j["port"] = r.port;
    j["usb_vendor_id"] = text(r.usbVendorId.has_value(), HexId(r.usbVendorId.value_or(0)));
    j["usb_product_id"] = text(r.usbProductId.has_value(), HexId(r.usbProductId.value_or(0)));
    j["serial_number"] = text(!r.serialNumber.empty(), r.serialNumber);
    j["firmware_path"] = r.firmwarePath;
    j["firmware_size"] = r.firmwareSize ? nlohmann::ordered_json(*r.firmwareSize) : nullptr;
    j["firmware_sha256"] = text(!r.firmwareSha256.empty(), r.firmwareSha256);
    j["image_size"] = r.imageSize;
    j["image_sha256"] = text(!r.imageSha256.empty(), r.imageSha256);
    j["result"] = r.result;
    j["message"] = text(!r.message.empty(), r.message);
    j["stage"] = r.stage;
    j["pages_sent"] = r.pagesSent;
    j["duration_ms"] = r.durationMs;
    // Last, and only from a station with named slots: readers of the keys above see them unchanged.
    if (!r.slot.empty())
        j["slot"] = r.slot;
    // After them all, for the same reason.
    j["station"] = r.station;
    j["id"] = r.id;
    // Text that is not valid UTF-8 (a port or a path the system gave in another encoding) stays
    // readable: what cannot be read becomes U+FFFD rather than failing the record.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}
