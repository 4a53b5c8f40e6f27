/*
 * Checks one line of JSON from end to end and fills a record from it, or returns a few words on
 * why the line is refused; beside that, it turns a date into a day number and back. ReadRecordLine
 * walks the outer object itself and stores the members it knows, while Scanner checks the syntax
 * of every value, known or not. Both share one cursor that moves forward, and a flag beside it
 * decides between "cut short" and "not JSON". Wrong types and repeated members are noted on the
 * way and told after the last byte; missing members and ranges are checked after that.
 */
#include "RecordLine.h"
#include "Utf8.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Deeper than any record: a line nested further is refused rather than walked on the stack.
constexpr int MaxDepth = 256;

// The values index KeyNames and the seen array, so the order here and the order of the names must
// stay the same. KeyOther equals KeyCount, one past both arrays, and must not be used as an index.
enum Key {
    KeyStart,
    KeyPort,
    KeyFirmwarePath,
    KeyFirmwareSha256,
    KeyResult,
    KeyStage,
    KeyDurationMs,
    KeySlot,
    KeyStation,
    KeyId,
    KeyCount,
    KeyOther = KeyCount
};

constexpr const char *KeyNames[KeyCount] = {"start",   "port",  "firmware_path", "firmware_sha256",
                                            "result",  "stage", "duration_ms",   "slot",
                                            "station", "id"};

// The match is exact and case-sensitive: "Port" gives KeyOther, and its value is then checked as
// JSON but not stored.
Key KeyOf(const std::string &name) {
    for (int k = 0; k < KeyCount; ++k)
        if (name == KeyNames[k])
            return static_cast<Key>(k);
    return KeyOther;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A recursive-descent reader of RFC 8259 JSON over one line. `cut` tells a line that ran out (a record
// being written, or cut by a crash) from one that is wrong where it stands.
class Scanner {
public:
    explicit Scanner(std::string_view text) : p(text.data()), end(text.data() + text.size()) {}

    // The text need not end in a NUL, so each read of *p has to come after a check against end.
    // ReadRecordLine moves p itself for the byte order mark and the opening brace.
    const char *p, *end;
    bool cut = false;

    bool AtEnd() const { return p >= end; }
    // Returns false so that a caller can write "return Fail()". The flag is set just when the
    // cursor is at the end: a line ending after "tru" is cut, while "trx" is wrong where it stands
    // and leaves the flag alone.
    bool Fail() {
        if (p >= end)
            cut = true;
        return false;
    }
    void Blanks() {
        while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r'))
            ++p;
    }
    bool Take(char c) {
        if (p < end && *p == c) {
            ++p;
            return true;
        }
        return false;
    }

    // At a '"'. The decoded text goes to out unless it is null.
    bool String(std::string *out) {
        // Steps over the opening quote without looking at it; the caller has already seen it
        // there.
        ++p;
        for (;;) {
            // A run of plain ASCII is passed in one go and appended as a block; the byte that
            // stops the run is then handled on its own as a closing quote, an escape, a control
            // character or the start of a UTF-8 sequence.
            const char *plain = p;
            while (p < end) {
                const auto c = static_cast<unsigned char>(*p);
                if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\')
                    break;
                ++p;
            }
            if (out)
                out->append(plain, p);
            if (p >= end)
                return Fail();
            const auto c = static_cast<unsigned char>(*p);
            if (c == '"') {
                ++p;
                return true;
            }
            if (c < 0x20)
                return false; // a control character must be escaped
            if (c == '\\') {
                if (!Escape(out))
                    return false;
            } else if (!Utf8Sequence(out)) {
                return false;
            }
        }
    }

    // A number by the grammar; whole when it has neither fraction nor exponent, and then its value if it
    // fits in 64 bits.
    bool Number(bool &whole, std::optional<std::int64_t> &value) {
        // Kept because the digits are read a second time below, once the grammar has shown where
        // the number ends.
        const char *first = p;
        Take('-');
        if (p >= end)
            return Fail();
        // A leading zero ends the integer part. In "01" the number is 0, and the 1 left behind is
        // refused by the caller, which expects a comma, a closing bracket or the end.
        if (*p == '0') {
            ++p;
        } else if (*p >= '1' && *p <= '9') {
            while (p < end && *p >= '0' && *p <= '9')
                ++p;
        } else {
            return false;
        }
        whole = true;
        if (Take('.')) {
            whole = false;
            if (!Digits())
                return false;
        }
        if (p < end && (*p == 'e' || *p == 'E')) {
            ++p;
            whole = false;
            if (p < end && (*p == '+' || *p == '-'))
                ++p;
            if (!Digits())
                return false;
        }
        value.reset();
        bool fits = whole;
        if (whole) {
            const bool negative = *first == '-';
            std::uint64_t magnitude = 0;
            for (const char *d = first + (negative ? 1 : 0); d < p; ++d) {
                const unsigned digit = static_cast<unsigned>(*d - '0');
                // Tests before multiplying, so magnitude never wraps. With 1844674407370955161 so
                // far, a next digit 5 gives exactly UINT64_MAX and passes; for a 6 the quotient is
                // one lower and the loop stops.
                if (magnitude > (UINT64_MAX - digit) / 10) {
                    fits = false;
                    break;
                }
                magnitude = magnitude * 10 + digit;
            }
            // The negative side reaches one further: -9223372036854775808 gets a value, while
            // 9223372036854775808 stays whole but without one. Subtracting from 0 in unsigned
            // arithmetic avoids negating a number that has no positive counterpart.
            const std::uint64_t limit = negative ? std::uint64_t(INT64_MAX) + 1 : std::uint64_t(INT64_MAX);
            if (fits && magnitude <= limit)
                value = negative ? static_cast<std::int64_t>(0 - magnitude)
                                 : static_cast<std::int64_t>(magnitude);
        }
        // Anything else is a double, as nlohmann/json takes it, and refused where none holds it ("1e400").
        if (!fits) {
            // strtod needs a terminated string, which the line does not promise, so the number is
            // copied first.
            const std::string text(first, p);
            if (!std::isfinite(std::strtod(text.c_str(), nullptr)))
                return false;
        }
        return true;
    }

    bool Word(const char *word) {
        for (const char *w = word; *w; ++w, ++p) {
            if (p >= end)
                return Fail();
            if (*p != *w)
                return false;
        }
        return true;
    }

    // Any value, checked and passed over.
    bool Skip(int depth) {
        // An array or object is walked by recursion, with depth counting the containers around
        // this value. Callers pass 0 for the whole line and 1 for a member's value, as the outer
        // object is already one level.
        if (p >= end)
            return Fail();
        switch (*p) {
        case '"':
            return String(nullptr);
        case 't':
            return Word("true");
        case 'f':
            return Word("false");
        case 'n':
            return Word("null");
        case '{':
        case '[': {
            // Refused with the cursor still on the bracket, so the line counts as "not JSON" and
            // not as cut short.
            if (depth >= MaxDepth)
                return false;
            const char close = *p == '{' ? '}' : ']';
            const bool object = close == '}';
            ++p;
            Blanks();
            if (Take(close))
                return true;
            for (;;) {
                Blanks();
                if (object) {
                    if (p >= end)
                        return Fail();
                    if (*p != '"' || !String(nullptr))
                        return false;
                    Blanks();
                    if (!Take(':'))
                        return Fail();
                    Blanks();
                }
                // A comma before the closing bracket fails on the next turn: in "[1,]" this call
                // meets the bracket, which starts no value, and in an object the quote test above
                // refuses the brace.
                if (!Skip(depth + 1))
                    return false;
                Blanks();
                if (Take(close))
                    return true;
                if (!Take(','))
                    return Fail();
            }
        }
        default:
            if (*p == '-' || (*p >= '0' && *p <= '9')) {
                bool whole;
                std::optional<std::int64_t> value;
                return Number(whole, value);
            }
            return false;
        }
    }

private:
    bool Digits() {
        if (p >= end)
            return Fail();
        if (*p < '0' || *p > '9')
            return false;
        while (p < end && *p >= '0' && *p <= '9')
            ++p;
        return true;
    }

    bool Hex4(std::uint32_t &cp) {
        cp = 0;
        for (int i = 0; i < 4; ++i, ++p) {
            if (p >= end)
                return Fail();
            const int d = HexDigit(*p);
            if (d < 0)
                return false;
            // Four bits are shifted in per digit: "00e9" goes 0, 0, 0xE, 0xE9.
            cp = cp << 4 | static_cast<std::uint32_t>(d);
        }
        return true;
    }

    // Called with the cursor on the backslash, and leaves it just after the escape.
    bool Escape(std::string *out) {
        ++p;
        if (p >= end)
            return Fail();
        char plain = 0;
        switch (*p) {
        case '"':
            plain = '"';
            break;
        case '\\':
            plain = '\\';
            break;
        case '/':
            plain = '/';
            break;
        case 'b':
            plain = '\b';
            break;
        case 'f':
            plain = '\f';
            break;
        case 'n':
            plain = '\n';
            break;
        case 'r':
            plain = '\r';
            break;
        case 't':
            plain = '\t';
            break;
        case 'u': {
            ++p;
            std::uint32_t cp;
            if (!Hex4(cp))
                return false;
            if (cp >= 0xDC00 && cp <= 0xDFFF)
                return false; // a low surrogate alone
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                // A high surrogate is one half of a pair: the low half must follow at once.
                if (!Take('\\') || !Take('u'))
                    return Fail();
                std::uint32_t low;
                if (!Hex4(low))
                    return false;
                if (low < 0xDC00 || low > 0xDFFF)
                    return false;
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            if (out)
                PutUtf8(static_cast<char32_t>(cp), *out);
            // Hex4 has already moved past its last digit, so this case returns here and skips the
            // step below that the one-letter escapes need.
            return true;
        }
        default:
            return false;
        }
        ++p;
        if (out)
            *out += plain;
        return true;
    }

    // One UTF-8 character of two to four bytes, by RFC 3629's table: no overlong forms, no surrogates,
    // nothing beyond U+10FFFF.
    bool Utf8Sequence(std::string *out) {
        const char *first = p;
        const auto b0 = static_cast<unsigned char>(*p);
        int more;
        // Narrowed for four lead bytes, as the second byte alone settles those cases. After 0xE0,
        // anything below 0xA0 would be an overlong form; after 0xED, anything above 0x9F would be
        // a surrogate, as in ED A0 80 for U+D800.
        unsigned char low = 0x80, high = 0xBF; // the range of the second byte
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            more = 1;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            more = 2;
            if (b0 == 0xE0)
                low = 0xA0;
            else if (b0 == 0xED)
                high = 0x9F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            more = 3;
            if (b0 == 0xF0)
                low = 0x90;
            else if (b0 == 0xF4)
                high = 0x8F;
        } else {
            return false;
        }
        ++p;
        for (int i = 0; i < more; ++i, ++p) {
            if (p >= end)
                return Fail();
            const auto b = static_cast<unsigned char>(*p);
            if (i == 0 ? (b < low || b > high) : (b < 0x80 || b > 0xBF))
                return false;
        }
        // Appended after the whole sequence has passed, so no part of a bad character reaches out.
        if (out)
            out->append(first, p);
        return true;
    }
};

// A text from the records in a message to a terminal: no control characters, not too long.
std::string Shown(const std::string &text) {
    std::string shown;
    int points = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Bytes of the form 10xxxxxx continue a character and are not counted, so the limit is 40
        // characters and not bytes, and the cut falls before the 41st without splitting one.
        if ((c & 0xC0) != 0x80 && ++points > 40) {
            shown += "...";
            break;
        }
        shown += c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c);
    }
    return shown;
}

// The first 16 digits fill high and the last 16 fill low; upper and lower case give the same
// value. On a bad digit the two may be partly filled, so the caller uses them only after true.
bool HexId(const std::string &text, std::uint64_t &high, std::uint64_t &low) {
    if (text.size() != 32)
        return false;
    high = low = 0;
    for (std::size_t i = 0; i < 32; ++i) {
        const int d = HexDigit(text[i]);
        if (d < 0)
            return false;
        std::uint64_t &half = i < 16 ? high : low;
        half = half << 4 | static_cast<std::uint64_t>(d);
    }
    return true;
}

} // namespace

// Reads the ten characters YYYY-MM-DD at fixed places and gives the days since 1970-01-01:
// "2024-02-29T08:00" becomes 19782. What follows the T is neither checked nor used, so the day is
// the one written, with no shift for a time zone.
std::optional<std::int32_t> DayOf(std::string_view iso) {
    if (iso.size() < 10 || iso[4] != '-' || iso[7] != '-' || (iso.size() > 10 && iso[10] != 'T'))
        return std::nullopt;
    int digits[8], n = 0;
    for (int i : {0, 1, 2, 3, 5, 6, 8, 9}) {
        if (iso[i] < '0' || iso[i] > '9')
            return std::nullopt;
        digits[n++] = iso[i] - '0';
    }
    using namespace std::chrono;
    const year_month_day date{year(digits[0] * 1000 + digits[1] * 100 + digits[2] * 10 + digits[3]),
                              month(static_cast<unsigned>(digits[4] * 10 + digits[5])),
                              day(static_cast<unsigned>(digits[6] * 10 + digits[7]))};
    // Digits alone do not make a date: 2023-02-29 and month 13 are refused here, before the
    // conversion to days.
    if (!date.ok())
        return std::nullopt;
    return static_cast<std::int32_t>(sys_days(date).time_since_epoch().count());
}

// The inverse of DayOf: 0 gives "1970-01-01" and 19782 gives "2024-02-29".
std::string DayText(std::int32_t dayCount) {
    using namespace std::chrono;
    const year_month_day date{sys_days(days(dayCount))};
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
    return text;
}

// An empty return means the line was accepted. After any other return, line may hold a part of the
// record and should not be used.
std::string ReadRecordLine(std::string_view text, RecordLine &line) {
    // Emptied rather than made anew: the texts keep their room from the line before.
    line.start.clear();
    line.port.clear();
    line.firmwarePath.clear();
    line.firmwareSha256.clear();
    line.station.clear();
    line.day = 0;
    line.result = RecordResult::Success;
    line.stage = 0;
    line.durationMs.reset();
    line.slot.reset();
    line.idHigh.reset();
    line.idLow.reset();
    Scanner s(text);
    // As nlohmann/json does: a byte order mark before the text is passed over (a file saved by an editor).
    if (text.size() >= 3 && std::memcmp(text.data(), "\xEF\xBB\xBF", 3) == 0)
        s.p += 3;
    const auto broken = [&s] { return s.cut ? "cut short" : "not JSON"; };
    s.Blanks();
    if (s.AtEnd())
        return "empty";
    // A line that is valid JSON but a text, number or array is told apart from a broken one, so
    // the value is walked to its end before the answer.
    if (*s.p != '{') {
        if (!s.Skip(0))
            return broken();
        s.Blanks();
        return s.AtEnd() ? "not an object" : "not JSON";
    }
    ++s.p;

    bool seen[KeyCount] = {};
    std::string problem; // the first wrong value; told only when the line is JSON
    std::string key, result;
    std::optional<std::int64_t> stage;
    std::optional<std::string> id;
    // Keeps the first complaint and lets the reading go on. A syntax error further along returns
    // at once and so takes precedence over it.
    const auto wrong = [&problem](int k, const char *what) {
        if (problem.empty())
            problem = std::string("\"") + KeyNames[k] + "\" " + what;
    };
    // A text, or null where null is allowed; any other value is checked as JSON and marked wrong.
    const auto text_ = [&](int k, std::string &out, bool nullable, bool *isNull = nullptr) {
        // Reads *s.p without a check; the loop below has made sure that a byte is there. String
        // appends, so out has to be empty beforehand.
        if (*s.p == '"')
            return s.String(&out);
        if (*s.p == 'n' && nullable) {
            if (isNull)
                *isNull = true;
            return s.Word("null");
        }
        wrong(k, nullable ? "is neither a text nor null" : "is not a text");
        return s.Skip(1);
    };
    const auto integer = [&](int k, std::optional<std::int64_t> &out, bool nullable) {
        if (*s.p == '-' || (*s.p >= '0' && *s.p <= '9')) {
            bool whole;
            if (!s.Number(whole, out))
                return false;
            // A number can be whole and still have no value when it does not fit in 64 bits; it
            // gets the same complaint as 1.5.
            if (!whole || !out)
                wrong(k, "is not a whole number");
            return true;
        }
        if (*s.p == 'n' && nullable)
            return s.Word("null");
        wrong(k, "is not a number");
        return s.Skip(1);
    };

    s.Blanks();
    if (!s.Take('}')) {
        for (;;) {
            s.Blanks();
            if (s.AtEnd())
                return broken();
            if (*s.p != '"')
                return "not JSON";
            // String appends, so the name before has to be cleared; the buffer is reused from
            // member to member.
            key.clear();
            if (!s.String(&key))
                return broken();
            s.Blanks();
            // Fail is called for its effect on the flag, and the comma operator then returns the
            // text chosen by it: a line ending after the name is "cut short", another character
            // there is "not JSON".
            if (!s.Take(':'))
                return s.Fail(), broken();
            s.Blanks();
            if (s.AtEnd())
                return broken();
            const Key k = KeyOf(key);
            // Unknown members may repeat freely. A repeated known one is still read, and may
            // append to the text already stored, but the line is refused at the end.
            if (k != KeyOther) {
                if (seen[k])
                    wrong(k, "is given twice");
                seen[k] = true;
            }
            bool ok = true, isNull = false;
            std::string scratch;
            switch (k) {
            case KeyStart:
                ok = text_(k, line.start, false);
                break;
            case KeyPort:
                ok = text_(k, line.port, false);
                break;
            case KeyFirmwarePath:
                ok = text_(k, line.firmwarePath, true);
                break;
            case KeyFirmwareSha256:
                ok = text_(k, line.firmwareSha256, true);
                break;
            case KeyResult:
                ok = text_(k, result, false);
                break;
            case KeyStage:
                ok = integer(k, stage, false);
                break;
            case KeyDurationMs:
                ok = integer(k, line.durationMs, true);
                break;
            case KeySlot:
                // A null leaves slot unset, as if the member were absent, while "" sets it to an
                // empty text; isNull carries the difference, since scratch is empty in both cases.
                ok = text_(k, scratch, true, &isNull);
                if (!isNull)
                    line.slot = std::move(scratch);
                break;
            case KeyStation:
                ok = text_(k, line.station, true);
                break;
            case KeyId:
                ok = text_(k, scratch, true, &isNull);
                if (!isNull)
                    id = std::move(scratch);
                break;
            default:
                ok = s.Skip(1);
                break;
            }
            if (!ok)
                return broken();
            s.Blanks();
            if (s.Take('}'))
                break;
            if (!s.Take(','))
                return s.Fail(), broken();
        }
    }
    s.Blanks();
    if (!s.AtEnd())
        return "not JSON"; // more after the object
    if (!problem.empty())
        return problem;

    // The members a record must have. A null duration_ms counts as present and leaves the duration
    // unset; firmware_path, firmware_sha256, slot, station and id may be left out.
    for (int k : {KeyStart, KeyPort, KeyResult, KeyStage, KeyDurationMs})
        if (!seen[k])
            return std::string("no \"") + KeyNames[k] + "\"";
    if (result == "success")
        line.result = RecordResult::Success;
    else if (result == "failed-check")
        line.result = RecordResult::FailedCheck;
    else if (result == "page-error")
        line.result = RecordResult::PageError;
    else if (result == "interrupted")
        line.result = RecordResult::Interrupted;
    else
        return "unknown result \"" + Shown(result) + "\"";
    // The value is compared as 64 bits before it is narrowed to int, so a huge number cannot wrap
    // into the range.
    if (!stage || *stage < 0 || *stage > 7)
        return "\"stage\" is not 0 to 7";
    line.stage = static_cast<int>(*stage);
    if (line.durationMs && *line.durationMs < 0)
        return "\"duration_ms\" is negative";
    const auto day = DayOf(line.start);
    if (!day)
        return "\"start\" is not a date";
    line.day = *day;
    if (id) {
        // Parsed into locals first, so the two halves in line are set together or not at all.
        std::uint64_t high, low;
        if (!HexId(*id, high, low))
            return "\"id\" is not 32 hexadecimal digits";
        line.idHigh = high;
        line.idLow = low;
    }
    return {};
}
