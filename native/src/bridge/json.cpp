#include "json.hpp"

#include <algorithm>
#include <deque>
#include <vector>

namespace snapvale::bridge {

namespace {

class MarkingBuilder : public nlohmann::json_sax<Json> {
 public:
  Json root;

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t& v) override { return put(Json::binary(std::move(v))); }
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    Json& object = *stack_.back();
    if (k == DUPLICATE_KEY_MARK) {
      // Kept, it would pass for the mark; no reader knows the key, so its value is dropped.
      slot_ = &dropped_.emplace_back();
      return true;
    }
    auto it = object.find(k);
    if (it != object.end()) {
      Json& repeated = object[DUPLICATE_KEY_MARK];
      if (!repeated.is_array()) repeated = Json::array();
      if (std::find(repeated.begin(), repeated.end(), k) == repeated.end()) repeated.push_back(k);
      *it = nullptr;  // the later value wins
      slot_ = &*it;
    } else {
      slot_ = &object[k];
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  Json* place(Json value) {
    if (stack_.empty()) {
      root = std::move(value);
      return &root;
    }
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    *slot_ = std::move(value);
    return slot_;
  }
  bool put(Json value) {
    place(std::move(value));
    return true;
  }
  bool open(Json value) {
    stack_.push_back(place(std::move(value)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  std::vector<Json*> stack_;
  Json* slot_ = nullptr;
  std::deque<Json> dropped_;  // a deque keeps the places of earlier values while it grows
};

}  // namespace

std::optional<Json> parse_strict(std::string_view text) {
  MarkingBuilder builder;
  bool ok = Json::sax_parse(text.begin(), text.end(), &builder,
                            nlohmann::json::input_format_t::json, true);
  if (!ok) return std::nullopt;
  return std::move(builder.root);
}

std::optional<std::string> duplicate_key(const Json& object) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(DUPLICATE_KEY_MARK);
  if (it == object.end() || !it->is_array() || it->empty() || !it->front().is_string()) {
    return std::nullopt;
  }
  return it->front().get<std::string>();
}

bool repeated_key(const Json& object, std::string_view key) {
  if (!object.is_object()) return false;
  auto it = object.find(DUPLICATE_KEY_MARK);
  if (it == object.end() || !it->is_array()) return false;
  return std::any_of(it->begin(), it->end(), [&](const Json& k) {
    return k.is_string() && k.get_ref<const std::string&>() == key;
  });
}

std::string dump_compact(const OrderedJson& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump_compact(const Json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace snapvale::bridge
