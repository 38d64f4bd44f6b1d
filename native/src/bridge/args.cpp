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
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", v.dump());
    case Json::value_t::string: {
      const auto& text = v.get_ref<const std::string&>();
      std::string prefix = short_prefix(text);
      std::string quoted = fmt::format("string {}", dump_compact(Json(prefix)));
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

}  // namespace snapvale::bridge
