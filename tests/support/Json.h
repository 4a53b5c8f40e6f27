// Reading back what the program writes as JSON, through nlohmann/json's strict parser, into a small
// value the tests compare field by field.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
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

inline Value From(const nlohmann::json &j) {
    Value v;
    switch (j.type()) {
    case nlohmann::json::value_t::boolean:
        v.kind = Value::Kind::Bool;
        v.boolean = j.get<bool>();
        break;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
        v.kind = Value::Kind::Number;
        v.number = j.get<double>();
        break;
    case nlohmann::json::value_t::string:
        v.kind = Value::Kind::String;
        v.text = j.get<std::string>();
        break;
    case nlohmann::json::value_t::array:
        v.kind = Value::Kind::Array;
        for (const auto &item : j)
            v.items.push_back(From(item));
        break;
    case nlohmann::json::value_t::object:
        v.kind = Value::Kind::Object;
        for (const auto &[name, item] : j.items())
            v.fields[name] = From(item);
        break;
    default:
        break;
    }
    return v;
}

// The value, when the whole text is exactly one JSON value (blanks around it allowed). A key given twice
// is not what the program writes: such a text is refused too.
inline std::optional<Value> Parse(const std::string &text) {
    bool twice = false;
    std::vector<std::vector<std::string>> keys;
    const auto seen = [&](int, nlohmann::json::parse_event_t event, nlohmann::json &parsed) {
        if (event == nlohmann::json::parse_event_t::object_start)
            keys.emplace_back();
        else if (event == nlohmann::json::parse_event_t::object_end)
            keys.pop_back();
        else if (event == nlohmann::json::parse_event_t::key) {
            const std::string name = parsed.get<std::string>();
            for (const std::string &k : keys.back())
                twice = twice || k == name;
            keys.back().push_back(name);
        }
        return true;
    };
    const nlohmann::json j = nlohmann::json::parse(text, seen, false);
    if (j.is_discarded() || twice)
        return std::nullopt;
    return From(j);
}

} // namespace json
