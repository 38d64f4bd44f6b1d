/*
 * Puts into words why a JSON value does not fit, and reads records by a list of fields. The
 * invalid-type and invalid-value texts embed the wording from describe. read_record accepts an
 * object or an array, runs each field's reader in list order and returns the first mismatch, so
 * targets filled before it keep their new values.
 */
#include "bridge/args.hpp"

namespace snapvale::bridge {

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<uint64_t>());
    // dump keeps the JSON spelling, so 1.0 is shown as `1.0`, and the -0.0 that parse_arguments
    // makes of -0 as `-0.0`.
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", v.dump());
    case Json::value_t::string: {
      const auto& text = v.get_ref<const std::string&>();
      std::string prefix = short_prefix(text);
      std::string quoted = fmt::format("string {}", dump_compact(Json(prefix)));
      // The size is that of the whole text and is added only when the prefix dropped or changed
      // something.
      if (prefix != text) {
        quoted += fmt::format(" ({} bytes)", text.size());
      }
      return quoted;
    }
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string invalid_type(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

std::string invalid_value(const Json& v, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe(v), expected);
}

std::string refused_argument(std::string_view command, std::string_view key,
                             std::string_view detail) {
  return fmt::format("command {}: invalid argument `{}`: {}", command, key, detail);
}

std::string missing_field(std::string_view field) {
  return fmt::format("missing field `{}`", field);
}

std::string duplicate_field(std::string_view field) {
  return fmt::format("duplicate field `{}`", field);
}

std::string invalid_length(size_t got, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", got, expected);
}

Mismatch read_record(const Json& v, const RecordShape& shape, std::span<const Field> fields) {
  auto with_field = [](std::string_view name, std::string m) {
    return fmt::format("field `{}`: {}", name, m);
  };
  if (shape.object_form && v.is_object()) {
    // Repeats are looked for in all fields before any is read, so a duplicate is reported ahead of
    // a missing or mistyped field and leaves every target untouched.
    for (const Field& f : fields) {
      if (repeated_key(v, f.name)) return duplicate_field(f.name);
    }
    for (const Field& f : fields) {
      auto it = v.find(f.name);
      if (it == v.end()) {
        if (f.required) return missing_field(f.name);
        continue;
      }
      if (auto m = f.read(*it)) return with_field(f.name, *m);
    }
    return std::nullopt;
  }
  // The array form is matched by position, so max_items must not exceed the number of fields. With
  // bounds 2 and 3, two items fill fields[0] and fields[1] and leave fields[2] as it was;
  // `required` is not consulted here.
  if (v.is_array()) {
    if (v.size() < shape.min_items || v.size() > shape.max_items) {
      std::string expected =
          shape.min_items == shape.max_items
              ? fmt::format("{} with {} elements", shape.struct_name, shape.max_items)
              : fmt::format("{} with {} to {} elements", shape.struct_name, shape.min_items,
                            shape.max_items);
      return invalid_length(v.size(), expected);
    }
    for (size_t i = 0; i < v.size(); ++i) {
      if (auto m = fields[i].read(v[i])) return with_field(fields[i].name, *m);
    }
    return std::nullopt;
  }
  // An object also ends here when the shape has no object form.
  return invalid_type(v, shape.struct_name);
}

}  // namespace snapvale::bridge
