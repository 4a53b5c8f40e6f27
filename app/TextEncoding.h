// The encodings a settings file comes in on these PCs, and the way back: Windows' own programs write
// UTF-16 with a byte order mark (its profile functions, Notepad's "Unicode"), Notepad on a Russian Windows
// the ANSI code page Windows-1251, and newer editors UTF-8, with or without a mark. The program's text is
// UTF-8 throughout.
#pragma once

#include <string>
#include <string_view>

enum class TextEncoding { Utf8, Utf8Bom, Utf16Le, Utf16Be, Windows1251 };

struct DecodedText {
    std::string utf8;
    TextEncoding encoding = TextEncoding::Utf8;
    // Bytes that are no text in the encoding found (a lone surrogate, an odd last byte, Windows-1251's
    // unassigned 0x98, malformed UTF-8 after a mark) are U+FFFD in utf8; false when there was none.
    bool replaced = false;
};

// A mark says UTF-8 or UTF-16 LE/BE; without one, valid UTF-8 is UTF-8 and anything else Windows-1251.
DecodedText DecodeText(std::string_view bytes);

// The UTF-8 text in the encoding, mark included; false when a character has no place in it (only
// Windows-1251 lacks any: it is then written as '?'). Malformed UTF-8 is written as U+FFFD.
bool EncodeText(std::string_view utf8, TextEncoding encoding, std::string &bytes);

// "UTF-8", "UTF-16 LE", "Windows-1251", for messages.
const char *EncodingName(TextEncoding encoding);

// The replacement character, as UTF-8.
inline constexpr std::string_view ReplacementCharacter = "\xEF\xBF\xBD";
