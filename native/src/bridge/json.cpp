#include "bridge/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <vector>

#include "text.hpp"

namespace snapvale::bridge {

namespace {

// Builds the value iteratively from the parser's events, so that no nesting reaches the stack.
class MarkingBuilder : public nlohmann::json_sax<Json> {
 public:
  // `arguments`: a member of the outer object that nests too deep is dropped and listed instead
  // of failing the whole text, and -0 is kept apart from 0.
  explicit MarkingBuilder(bool arguments) : arguments_(arguments) {}

  Json root;

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override {
    // The parser gives only numbers written with a minus sign as signed; as -0.0 a "-0" stays
    // refused wherever an unsigned number is read.
    if (arguments_ && v == 0) return put(Json(-0.0));
    return put(Json(v));
  }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t& v) override { return put(Json::binary(std::move(v))); }
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    if (skipping_ > 0) return true;
    Json& object = *stack_.back();
    const bool outer = stack_.size() == 1;
    if (k == DUPLICATE_KEY_MARK || k == TOO_DEEP_MARK) {
      // Kept, it would pass for the mark; no reader knows the key, so its value is dropped.
      slot_ = &dropped_.emplace_back();
      if (outer) {
        member_.reset();
        member_slot_ = slot_;
      }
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
    if (outer) {
      member_ = std::move(k);
      member_slot_ = slot_;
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
    if (skipping_ == 0) place(std::move(value));
    return true;
  }
  bool open(Json value) {
    if (skipping_ > 0) {
      ++skipping_;
      return true;
    }
    if (stack_.size() >= MAX_DEPTH) return drop_deep_member();
    stack_.push_back(place(std::move(value)));
    return true;
  }
  bool close() {
    if (skipping_ > 0) {
      --skipping_;
      return true;
    }
    stack_.pop_back();
    return true;
  }
  // Leaves the rest of the outer object's current member unread, counting only its nesting.
  bool drop_deep_member() {
    if (!arguments_ || !root.is_object()) return false;
    // The one being opened and every level open below the outer object.
    skipping_ = stack_.size();
    stack_.erase(stack_.begin() + 1, stack_.end());
    if (member_) {
      Json& listed = root[TOO_DEEP_MARK];
      if (!listed.is_array()) listed = Json::array();
      if (std::find(listed.begin(), listed.end(), *member_) == listed.end()) {
        listed.push_back(*member_);
      }
    }
    *member_slot_ = nullptr;
    return true;
  }

  bool arguments_;
  std::vector<Json*> stack_;
  Json* slot_ = nullptr;
  std::optional<std::string> member_;  // the outer object's member being read
  Json* member_slot_ = nullptr;        // and its place
  size_t skipping_ = 0;                // levels still open in a dropped member
  std::deque<Json> dropped_;           // a deque keeps the places of earlier values while it grows
};

// Counts nesting only.
class DepthGauge : public nlohmann::json_sax<Json> {
 public:
  bool too_deep = false;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return open(); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool key(string_t&) override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool open() {
    if (++depth_ > MAX_DEPTH) {
      too_deep = true;
      return false;
    }
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  size_t depth_ = 0;
};

bool has_zero_byte(std::string_view text) {
  // The JSON library takes a zero byte for the end of its input; in JSON it is never valid.
  return text.find('\0') != std::string_view::npos;
}

std::optional<Json> build(std::string_view text, bool arguments) {
  if (has_zero_byte(text)) return std::nullopt;
  MarkingBuilder builder(arguments);
  bool ok = Json::sax_parse(text.begin(), text.end(), &builder,
                            nlohmann::json::input_format_t::json, true);
  if (!ok) return std::nullopt;
  return std::move(builder.root);
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skip_blanks(std::string_view text, size_t i) {
  while (i < text.size() && is_blank(text[i])) ++i;
  return i;
}

// The ends of values in text already known to be JSON.
size_t string_end(std::string_view text, size_t i) {
  for (size_t j = i + 1;; ++j) {
    if (text[j] == '\\') {
      ++j;
    } else if (text[j] == '"') {
      return j + 1;
    }
  }
}

size_t value_end(std::string_view text, size_t i) {
  const char c = text[i];
  if (c == '"') return string_end(text, i);
  if (c == '{' || c == '[') {
    size_t depth = 0;
    for (size_t j = i;; ++j) {
      const char d = text[j];
      if (d == '"') {
        j = string_end(text, j) - 1;
      } else if (d == '{' || d == '[') {
        ++depth;
      } else if ((d == '}' || d == ']') && --depth == 0) {
        return j + 1;
      }
    }
  }
  size_t j = i;
  while (j < text.size() && text[j] != ',' && text[j] != '}' && text[j] != ']' &&
         !is_blank(text[j])) {
    ++j;
  }
  return j;
}

}  // namespace

std::string too_deep_text() { return fmt::format("nests deeper than {} levels", MAX_DEPTH); }

std::optional<Json> parse_strict(std::string_view text) { return build(text, false); }

std::optional<Json> parse_arguments(std::string_view text) { return build(text, true); }

bool too_deep(const Json& object, std::string_view key) {
  if (!object.is_object()) return false;
  auto it = object.find(TOO_DEEP_MARK);
  if (it == object.end() || !it->is_array()) return false;
  return std::any_of(it->begin(), it->end(), [&](const Json& k) {
    return k.is_string() && k.get_ref<const std::string&>() == key;
  });
}

bool nests_too_deep(std::string_view text) {
  DepthGauge gauge;
  (void)Json::sax_parse(text.begin(), text.end(), &gauge, nlohmann::json::input_format_t::json,
                        false);
  return gauge.too_deep;
}

std::optional<Members> object_members(std::string_view text) {
  // Checked whole first (iteratively, building nothing), so that the cuts below can trust it.
  if (has_zero_byte(text) || !Json::accept(text)) return std::nullopt;
  size_t i = skip_blanks(text, 0);
  if (text[i] != '{') return std::nullopt;
  Members members;
  i = skip_blanks(text, i + 1);
  if (text[i] == '}') return members;
  for (;;) {
    const size_t key_end = string_end(text, i);
    Json key = Json::parse(text.substr(i, key_end - i), nullptr, false);
    i = skip_blanks(text, skip_blanks(text, key_end) + 1);  // past the colon
    const size_t end = value_end(text, i);
    members.emplace_back(key.get<std::string>(), text.substr(i, end - i));
    i = skip_blanks(text, end);
    if (text[i] == '}') return members;
    i = skip_blanks(text, i + 1);  // past the comma
  }
}

std::optional<std::string_view> find_member(const Members& members, std::string_view key) {
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->first == key) return it->second;
  }
  return std::nullopt;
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

std::string short_prefix(std::string_view text) { return shown_value(text); }

}  // namespace snapvale::bridge
