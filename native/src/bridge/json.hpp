// JSON as it crosses the bridge and as stored files are read. The strict reader keeps a mark in
// every object that held a key twice, so record readers can refuse such records.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace snapvale::bridge {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Key under which the strict reader lists every key that an object held more than once (the
// later value is kept under the key itself). An input key equal to the mark is dropped.
inline const std::string DUPLICATE_KEY_MARK = std::string("\0dup", 4);

// Parses one JSON text with nothing but white space around it; nullopt when it does not parse.
std::optional<Json> parse_strict(std::string_view text);

// The first key that an object held twice, if any.
std::optional<std::string> duplicate_key(const Json& object);
// True when the object held the key more than once.
bool repeated_key(const Json& object, std::string_view key);

// Compact JSON text; invalid UTF-8 in strings becomes U+FFFD.
std::string dump_compact(const OrderedJson& value);
std::string dump_compact(const Json& value);

}  // namespace snapvale::bridge
