// JSON as it crosses the bridge and as stored files are read. The strict reader keeps a mark in
// every object that held a key twice, so record readers can refuse such records.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace snapvale::bridge {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// The deepest nesting of arrays and objects that any reader takes, counted from the outermost
// value of a text. Far above what this program or the service writes, and low enough that
// copying or writing a value (which the JSON library does recursively) stays well inside a
// worker's stack.
inline constexpr size_t MAX_DEPTH = 512;

// "nests deeper than 512 levels", for texts about a value that was refused so.
std::string too_deep_text();

// Key under which the strict reader lists every key that an object held more than once (the
// later value is kept under the key itself). An input key equal to the mark is dropped.
inline const std::string DUPLICATE_KEY_MARK = std::string("\0dup", 4);
// Key under which `parse_arguments` lists the members that nested too deep.
inline const std::string TOO_DEEP_MARK = std::string("\0deep", 5);

// Parses one JSON text with nothing but white space around it; nullopt when it does not parse
// as a whole (a zero byte anywhere included) or nests deeper than MAX_DEPTH.
std::optional<Json> parse_strict(std::string_view text);

// Like parse_strict for a command's argument object, except that a member nesting too deep does
// not spoil the others: its value is dropped (left null) and its key listed under TOO_DEEP_MARK,
// so that only reading that argument is refused.
std::optional<Json> parse_arguments(std::string_view text);

// True when the value under the key was dropped by `parse_arguments` for nesting too deep.
bool too_deep(const Json& object, std::string_view key);

// True when an array or object in the text nests deeper than MAX_DEPTH; reads no further than
// that and builds nothing. Text that is not JSON counts by what was read up to its fault.
bool nests_too_deep(std::string_view text);

// The members of a JSON text that is one object, in their order, each value as its own text
// (a view into `text`); nullopt when the text is not exactly one JSON object.
using Members = std::vector<std::pair<std::string, std::string_view>>;
std::optional<Members> object_members(std::string_view text);
// The text of the last member named `key`, if any.
std::optional<std::string_view> find_member(const Members& members, std::string_view key);

// The first key that an object held twice, if any.
std::optional<std::string> duplicate_key(const Json& object);
// True when the object held the key more than once.
bool repeated_key(const Json& object, std::string_view key);

// Compact JSON text; invalid UTF-8 in strings becomes U+FFFD.
std::string dump_compact(const OrderedJson& value);
std::string dump_compact(const Json& value);

// At most the first 64 bytes of a text, cut between characters, with "…" when something was cut:
// for quoting values of any size in messages.
std::string short_prefix(std::string_view text);

}  // namespace snapvale::bridge
