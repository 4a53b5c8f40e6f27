// One line of a record file read back: strict JSON (as strict as nlohmann/json's parser: UTF-8 checked,
// escapes and numbers by the grammar, nothing after the object; and stricter: no NUL byte, and no nesting
// deeper than 256, where nlohmann/json would go on until its stack ran out), keeping only the keys the
// report needs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

enum class RecordResult : std::uint8_t { Success, FailedCheck, PageError, Interrupted };

struct RecordLine {
    std::string start;    // as written: "2026-12-15T10:38:05.123Z"
    std::int32_t day = 0; // days since 1970-01-01 of start, UTC
    std::string port;
    std::string firmwarePath, firmwareSha256; // empty when null
    RecordResult result = RecordResult::Success;
    int stage = 0;
    std::optional<std::int64_t> durationMs;
    std::optional<std::string> slot;            // absent before stations named their slots
    std::string station;                        // empty: absent (earlier versions) or null
    std::optional<std::uint64_t> idHigh, idLow; // the record's 128-bit id; absent in earlier versions
};

// Reads text (one line, without its line end) into line. Empty when it is a record; otherwise why not,
// in a few words ("not JSON", "cut short", "no \"result\"", ...). The keys the report does not use are
// checked as JSON and left.
std::string ReadRecordLine(std::string_view text, RecordLine &line);

// The days since 1970-01-01 of a "YYYY-MM-DD..." text; nothing when it does not start with a real date.
std::optional<std::int32_t> DayOf(std::string_view iso);
// The date of a day count: "2026-12-15".
std::string DayText(std::int32_t day);
