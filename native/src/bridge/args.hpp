// Readers for command arguments and for the records that commands take inside lists. A reader
// answers nothing when the value fits, else the description of the mismatch.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/json.hpp"
#include "result.hpp"

namespace snapvale::bridge {

using Mismatch = std::optional<std::string>;

// How a JSON value is named in mismatch texts: "string \"x\"", "integer `-1`", "null", ...; a
// long string by its first characters and its size.
std::string describe(const Json& value);
std::string invalid_type(const Json& value, std::string_view expected);
std::string invalid_value(const Json& value, std::string_view expected);

template <class T>
struct Reader;

// A record type gets its reader from a function `read_bridge(const Json&, T&) -> Mismatch` found
// next to the type.
template <class T>
concept BridgeRecord = requires(const Json& v, T& out) {
  { read_bridge(v, out) } -> std::same_as<Mismatch>;
};

template <class T>
Mismatch read_value(const Json& value, T& out) {
  return Reader<T>::read(value, out);
}

template <>
struct Reader<std::string> {
  static Mismatch read(const Json& v, std::string& out) {
    if (!v.is_string()) return invalid_type(v, "a string");
    out = v.get_ref<const std::string&>();
    return std::nullopt;
  }
};

template <>
struct Reader<bool> {
  static Mismatch read(const Json& v, bool& out) {
    if (!v.is_boolean()) return invalid_type(v, "a boolean");
    out = v.get<bool>();
    return std::nullopt;
  }
};

template <class U>
requires(std::same_as<U, uint32_t> || std::same_as<U, uint64_t>) struct Reader<U> {
  static constexpr std::string_view EXPECTED =
      std::same_as<U, uint32_t> ? "an unsigned 32-bit integer" : "an unsigned 64-bit integer";
  static Mismatch read(const Json& v, U& out) {
    if (v.is_number_unsigned()) {
      auto n = v.get<uint64_t>();
      if (n > std::numeric_limits<U>::max()) return invalid_value(v, EXPECTED);
      out = static_cast<U>(n);
      return std::nullopt;
    }
    if (v.is_number_integer()) {
      auto n = v.get<int64_t>();
      if (n < 0) return invalid_value(v, EXPECTED);
      out = static_cast<U>(n);
      return std::nullopt;
    }
    return invalid_type(v, EXPECTED);
  }
};

template <class T>
struct Reader<std::optional<T>> {
  static Mismatch read(const Json& v, std::optional<T>& out) {
    if (v.is_null()) {
      out.reset();
      return std::nullopt;
    }
    T value{};
    if (auto m = Reader<T>::read(v, value)) return m;
    out = std::move(value);
    return std::nullopt;
  }
};

template <class T>
struct Reader<std::vector<T>> {
  static Mismatch read(const Json& v, std::vector<T>& out) {
    if (!v.is_array()) return invalid_type(v, "a sequence");
    out.clear();
    out.reserve(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
      T item{};
      if (auto m = Reader<T>::read(v[i], item)) return "item " + std::to_string(i) + ": " + *m;
      out.push_back(std::move(item));
    }
    return std::nullopt;
  }
};

template <BridgeRecord T>
struct Reader<T> {
  static Mismatch read(const Json& v, T& out) { return read_bridge(v, out); }
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// The bridge's own text for a refused argument.
std::string refused_argument(std::string_view command, std::string_view key,
                             std::string_view detail);

// Reads one argument from the call's argument object by the rules of its type: a missing key
// and null are "absent" for optional types and refused for all others.
template <class T>
Result<T> read_arg(const Json& args, std::string_view command, std::string_view key) {
  if (too_deep(args, key)) return fail(refused_argument(command, key, too_deep_text()));
  const Json* value = nullptr;
  if (args.is_object()) {
    auto it = args.find(key);
    if (it != args.end()) value = &*it;
  }
  if (value == nullptr) {
    if constexpr (IsOptional<T>::value) {
      return T{};
    } else {
      return fail(refused_argument(command, key, fmt::format("missing required key `{}`", key)));
    }
  }
  T out{};
  if (auto m = Reader<T>::read(*value, out)) return fail(refused_argument(command, key, *m));
  return out;
}

// Helpers for record readers: the texts of the usual record mismatches.
std::string missing_field(std::string_view field);
std::string duplicate_field(std::string_view field);
std::string invalid_length(size_t got, std::string_view expected);

// ---- records ----

// One field of a record: its key, whether a record without it is refused, and how its value is
// read into the record.
struct Field {
  std::string_view name;
  bool required;
  std::function<Mismatch(const Json&)> read;
};

// A field that must be there unless its type is optional.
template <class T>
Field field(std::string_view name, T& target) {
  return Field{name, !IsOptional<T>::value,
               [&target](const Json& v) { return read_value(v, target); }};
}

// A field that may be left out, keeping the value `target` has.
template <class T>
Field field_or_default(std::string_view name, T& target) {
  return Field{name, false, [&target](const Json& v) { return read_value(v, target); }};
}

struct RecordShape {
  std::string_view struct_name;  // as mismatch texts name the record
  bool object_form;              // whether an object with the fields' keys is read too
  size_t min_items;              // the array form's bounds
  size_t max_items;
};

// Reads a record given as an object with its fields' keys (unknown keys skipped, a known key
// twice refused; `value` must come from parse_strict, which marks repeated keys) or as an array
// of its first fields' values in declared order.
Mismatch read_record(const Json& value, const RecordShape& shape, std::span<const Field> fields);

}  // namespace snapvale::bridge
