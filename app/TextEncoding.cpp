/*
 * Turns a file's bytes into UTF-8 and back, so that text can be edited in one form and written in
 * the encoding it came in. Decoding goes by a byte order mark first, then by whether the bytes are
 * well-formed UTF-8, and falls back to Windows-1251. Both directions step through UTF-8 with one
 * strict reader that moves on even over malformed bytes, so the loops end. What cannot be
 * represented becomes a substitute character, and the caller is told through a flag when decoding,
 * or through the result when a character does not fit Windows-1251.
 */
#include "TextEncoding.h"
#include "Utf8.h"

#include <array>
#include <cstdint>

namespace {

// Windows-1251 0x80 to 0xBF; 0xC0 to 0xFF are U+0410 to U+044F. 0x98 is unassigned.
constexpr std::array<char16_t, 64> Cp1251High = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, 0x20AC, 0x2030, 0x0409, 0x2039, 0x040A,
    0x040C, 0x040B, 0x040F, 0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0xFFFD, 0x2122,
    0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F, 0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6,
    0x00A7, 0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407, 0x00B0, 0x00B1, 0x0406, 0x0456,
    0x0491, 0x00B5, 0x00B6, 0x00B7, 0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457};

// Also the mark of the unassigned slot in the table above, so a table value equal to it means "no
// character".
constexpr char32_t Replacement = 0xFFFD;

// The next character of UTF-8 text at i; false, with i past one byte, where the text is malformed (an
// overlong form, a surrogate, beyond U+10FFFF, a cut sequence).
bool NextUtf8(std::string_view s, std::size_t &i, char32_t &c) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b = byte(i);
    int extra = 0;
    // The smallest code point a sequence of this length may carry; less is an overlong form. C0 80
    // would give 0, below 0x80, and is refused.
    char32_t min = 0;
    if (b < 0x80) {
        c = b;
        ++i;
        return true;
    } else if ((b & 0xE0) == 0xC0) {
        extra = 1, min = 0x80, c = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
        extra = 2, min = 0x800, c = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
        extra = 3, min = 0x10000, c = b & 0x07;
    } else {
        // A continuation byte with no lead before it, or F8 and above, which start no sequence.
        ++i;
        return false;
    }
    for (int k = 1; k <= extra; ++k) {
        // The size is tested before the byte is read, as a cut sequence may end the view.
        if (i + k >= s.size() || (byte(i + k) & 0xC0) != 0x80) {
            // Past the lead byte only, so that what follows is read afresh: in E2 41 the E2 is
            // malformed and the 41 is still "A".
            ++i;
            return false;
        }
        // Six bits from each further byte: E2 82 AC goes 0x2, 0x82, 0x20AC.
        c = (c << 6) | (byte(i + k) & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        ++i;
        return false;
    }
    i += static_cast<std::size_t>(extra) + 1;
    return true;
}

bool ValidUtf8(std::string_view s) {
    char32_t c;
    for (std::size_t i = 0; i < s.size();) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        if (!NextUtf8(s, i, c))
            return false;
    }
    return true;
}

// Takes the bytes after the mark.
DecodedText FromUtf16(std::string_view bytes, bool bigEndian) {
    DecodedText out;
    out.encoding = bigEndian ? TextEncoding::Utf16Be : TextEncoding::Utf16Le;
    const auto unit = [&](std::size_t k) -> char16_t {
        const auto a = static_cast<unsigned char>(bytes[k]), b = static_cast<unsigned char>(bytes[k + 1]);
        return static_cast<char16_t>(bigEndian ? (a << 8 | b) : (b << 8 | a));
    };
    const std::size_t units = bytes.size() / 2;
    for (std::size_t k = 0; k < units; ++k) {
        const char16_t u = unit(2 * k);
        // A high and a low surrogate make one character: D83D DE00 is 0x10000 + (0x3D << 10) +
        // 0x200 = 0x1F600.
        if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units) {
            const char16_t low = unit(2 * (k + 1));
            if (low >= 0xDC00 && low <= 0xDFFF) {
                PutUtf8(0x10000 + ((char32_t(u) - 0xD800) << 10) + (low - 0xDC00), out.utf8);
                ++k;
                continue;
            }
        }
        // A surrogate without its partner; the unit after it is not consumed and is read in its
        // turn.
        if (u >= 0xD800 && u <= 0xDFFF) {
            PutUtf8(Replacement, out.utf8);
            out.replaced = true;
        } else {
            PutUtf8(u, out.utf8);
        }
    }
    // An odd last byte is half a unit: shown as a replacement, not silently dropped.
    if (bytes.size() % 2 != 0) {
        PutUtf8(Replacement, out.utf8);
        out.replaced = true;
    }
    return out;
}

} // namespace

DecodedText DecodeText(std::string_view bytes) {
    if (bytes.starts_with("\xFF\xFE"))
        return FromUtf16(bytes.substr(2), false);
    if (bytes.starts_with("\xFE\xFF"))
        return FromUtf16(bytes.substr(2), true);
    DecodedText out;
    if (bytes.starts_with("\xEF\xBB\xBF")) {
        out.encoding = TextEncoding::Utf8Bom;
        bytes.remove_prefix(3);
        // The mark settles the encoding: malformed bytes are replaced one by one, and Windows-1251
        // is not tried.
        if (ValidUtf8(bytes)) {
            out.utf8.assign(bytes);
            return out;
        }
        char32_t c;
        for (std::size_t i = 0; i < bytes.size();) {
            const std::size_t at = i;
            if (NextUtf8(bytes, i, c)) {
                out.utf8.append(bytes.substr(at, i - at));
            } else {
                out.utf8.append(ReplacementCharacter);
                out.replaced = true;
            }
        }
        return out;
    }
    // Must come before Windows-1251, which takes any bytes and would turn valid UTF-8 into wrong
    // letters.
    if (ValidUtf8(bytes)) {
        out.utf8.assign(bytes);
        return out;
    }
    out.encoding = TextEncoding::Windows1251;
    for (const char ch : bytes) {
        const auto b = static_cast<unsigned char>(ch);
        // 0xE0 gives 0x0410 + 0x20 = U+0430; 0xB9 is entry 57 of the table, U+2116.
        char32_t c = b < 0x80 ? b : b < 0xC0 ? Cp1251High[b - 0x80] : char32_t(0x0410 + (b - 0xC0));
        if (c == Replacement)
            out.replaced = true;
        PutUtf8(c, out.utf8);
    }
    return out;
}

// False only when Windows-1251 lacks a character; the output is complete even then. The text must
// not be a view of bytes, which is cleared first.
bool EncodeText(std::string_view utf8, TextEncoding encoding, std::string &bytes) {
    bytes.clear();
    // The common case, a settings file as the program writes it: its text goes as it is.
    if ((encoding == TextEncoding::Utf8 || encoding == TextEncoding::Utf8Bom) && ValidUtf8(utf8)) {
        bytes.reserve(utf8.size() + 3);
        if (encoding == TextEncoding::Utf8Bom)
            bytes = "\xEF\xBB\xBF";
        bytes.append(utf8);
        return true;
    }
    bool fits = true;
    const auto unit = [&](char16_t u) {
        const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
        if (encoding == TextEncoding::Utf16Be)
            bytes += hi, bytes += lo;
        else
            bytes += lo, bytes += hi;
    };
    switch (encoding) {
    case TextEncoding::Utf8Bom:
        bytes = "\xEF\xBB\xBF";
        break;
    case TextEncoding::Utf16Le:
        bytes = "\xFF\xFE";
        break;
    case TextEncoding::Utf16Be:
        bytes = "\xFE\xFF";
        break;
    default:
        break;
    }
    char32_t c;
    for (std::size_t i = 0; i < utf8.size();) {
        const std::size_t at = i;
        if (!NextUtf8(utf8, i, c))
            c = Replacement;
        switch (encoding) {
        case TextEncoding::Utf8:
        case TextEncoding::Utf8Bom:
            // Malformed input moved i by one byte, a genuine U+FFFD by three.
            if (c == Replacement && i - at == 1)
                bytes.append(ReplacementCharacter);
            else
                bytes.append(utf8.substr(at, i - at));
            break;
        case TextEncoding::Utf16Le:
        case TextEncoding::Utf16Be:
            // The reverse of the pairing in FromUtf16: 0x1F600 gives D83D, then DE00.
            if (c >= 0x10000) {
                unit(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
                unit(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
            } else {
                unit(static_cast<char16_t>(c));
            }
            break;
        case TextEncoding::Windows1251: {
            if (c < 0x80) {
                bytes += static_cast<char>(c);
            } else if (c >= 0x0410 && c <= 0x044F) {
                bytes += static_cast<char>(0xC0 + (c - 0x0410));
            } else {
                std::size_t k = 0;
                // Without the second test U+FFFD would match the unassigned slot and be written as
                // 0x98.
                while (k < Cp1251High.size() && (Cp1251High[k] != c || c == Replacement))
                    ++k;
                if (k < Cp1251High.size()) {
                    bytes += static_cast<char>(0x80 + k);
                } else {
                    bytes += '?';
                    fits = false;
                }
            }
            break;
        }
        }
    }
    return fits;
}

const char *EncodingName(TextEncoding encoding) {
    switch (encoding) {
    case TextEncoding::Utf8:
        return "UTF-8";
    case TextEncoding::Utf8Bom:
        return "UTF-8 with a byte order mark";
    case TextEncoding::Utf16Le:
        return "UTF-16 LE";
    case TextEncoding::Utf16Be:
        return "UTF-16 BE";
    case TextEncoding::Windows1251:
        return "Windows-1251";
    }
    return "";
}
