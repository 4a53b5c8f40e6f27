// A small strict JSON reader for checking what the program writes: objects, arrays, strings, numbers,
// true, false and null. Enough to prove a line is JSON and to read its fields back.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace json {

struct Value {
    enum class Kind { Null, Bool, Number, String, Array, Object } kind = Kind::Null;
    bool boolean = false;
    double number = 0;
    std::string text;
    std::vector<Value> items;
    std::map<std::string, Value> fields;

    bool Has(const std::string &name) const { return fields.count(name) != 0; }
    const Value &operator[](const std::string &name) const { return fields.at(name); }
};

class Reader {
public:
    explicit Reader(const std::string &text) : s_(text) {}
    // The value, when the whole text is exactly one JSON value (blanks around it allowed).
    std::optional<Value> Read() {
        Value v;
        Blank();
        if (!ReadValue(v))
            return std::nullopt;
        Blank();
        if (i_ != s_.size())
            return std::nullopt;
        return v;
    }

private:
    void Blank() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
            ++i_;
    }
    bool Word(const char *w) {
        const std::string word(w);
        if (s_.compare(i_, word.size(), word) != 0)
            return false;
        i_ += word.size();
        return true;
    }
    bool ReadValue(Value &v) {
        if (i_ >= s_.size())
            return false;
        const char c = s_[i_];
        if (c == '{')
            return ReadObject(v);
        if (c == '[')
            return ReadArray(v);
        if (c == '"') {
            v.kind = Value::Kind::String;
            return ReadString(v.text);
        }
        if (Word("true")) {
            v.kind = Value::Kind::Bool;
            v.boolean = true;
            return true;
        }
        if (Word("false")) {
            v.kind = Value::Kind::Bool;
            return true;
        }
        if (Word("null"))
            return true;
        return ReadNumber(v);
    }
    bool ReadObject(Value &v) {
        v.kind = Value::Kind::Object;
        ++i_;
        Blank();
        if (i_ < s_.size() && s_[i_] == '}')
            return ++i_, true;
        for (;;) {
            std::string name;
            Blank();
            if (i_ >= s_.size() || s_[i_] != '"' || !ReadString(name) || v.fields.count(name))
                return false;
            Blank();
            if (i_ >= s_.size() || s_[i_++] != ':')
                return false;
            Blank();
            if (!ReadValue(v.fields[name]))
                return false;
            Blank();
            if (i_ >= s_.size())
                return false;
            if (s_[i_] == '}')
                return ++i_, true;
            if (s_[i_++] != ',')
                return false;
        }
    }
    bool ReadArray(Value &v) {
        v.kind = Value::Kind::Array;
        ++i_;
        Blank();
        if (i_ < s_.size() && s_[i_] == ']')
            return ++i_, true;
        for (;;) {
            Blank();
            v.items.emplace_back();
            if (!ReadValue(v.items.back()))
                return false;
            Blank();
            if (i_ >= s_.size())
                return false;
            if (s_[i_] == ']')
                return ++i_, true;
            if (s_[i_++] != ',')
                return false;
        }
    }
    static void PutUtf8(std::string &out, std::uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | cp >> 6);
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | cp >> 12);
            out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | cp >> 18);
            out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
            out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    bool ReadString(std::string &out) {
        ++i_;  // the opening quote
        while (i_ < s_.size()) {
            const unsigned char c = static_cast<unsigned char>(s_[i_++]);
            if (c == '"')
                return true;
            if (c < 0x20)
                return false;
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            if (i_ >= s_.size())
                return false;
            const char e = s_[i_++];
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                if (i_ + 4 > s_.size())
                    return false;
                std::uint32_t cp = 0;
                for (int k = 0; k < 4; ++k) {
                    const char h = s_[i_++];
                    cp <<= 4;
                    if (h >= '0' && h <= '9')
                        cp |= static_cast<std::uint32_t>(h - '0');
                    else if (h >= 'a' && h <= 'f')
                        cp |= static_cast<std::uint32_t>(h - 'a' + 10);
                    else if (h >= 'A' && h <= 'F')
                        cp |= static_cast<std::uint32_t>(h - 'A' + 10);
                    else
                        return false;
                }
                PutUtf8(out, cp);
                break;
            }
            default:
                return false;
            }
        }
        return false;
    }
    bool ReadNumber(Value &v) {
        const std::size_t start = i_;
        if (i_ < s_.size() && s_[i_] == '-')
            ++i_;
        const std::size_t digits = i_;
        while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9')
            ++i_;
        if (i_ == digits || (s_[digits] == '0' && i_ - digits > 1))
            return false;
        if (i_ < s_.size() && s_[i_] == '.') {
            const std::size_t frac = ++i_;
            while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9')
                ++i_;
            if (i_ == frac)
                return false;
        }
        v.kind = Value::Kind::Number;
        v.number = std::stod(s_.substr(start, i_ - start));
        return true;
    }

    const std::string &s_;
    std::size_t i_ = 0;
};

inline std::optional<Value> Parse(const std::string &text) { return Reader(text).Read(); }

} // namespace json
