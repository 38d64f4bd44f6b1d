// Result<T>: a value or a failure text. Handlers answer through it; no exception crosses the
// command bridge.
#pragma once

#include <fmt/format.h>

#include <cassert>
#include <concepts>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace snapvale {

struct Failure {
  std::string text;
};

inline Failure fail(std::string text) { return Failure{std::move(text)}; }

// The format string is checked against the arguments at compile time. A lone std::string goes to
// the overload above instead, so braces in a ready-made message stay as they are.
template <class... Args>
Failure fail(fmt::format_string<Args...> format, Args&&... args) {
  return Failure{fmt::format(format, std::forward<Args>(args)...)};
}

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  // Accepts anything T can be built from, such as a unique_ptr to a derived class for a unique_ptr
  // to its base. T and Failure themselves are excluded so that they reach their own constructors.
  template <class U>
    requires(std::constructible_from<T, U &&> && !std::same_as<std::decay_t<U>, T> &&
             !std::same_as<std::decay_t<U>, Failure>)
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}
  Result(Failure failure) : v_(std::in_place_index<1>, std::move(failure)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Check ok() first: on a failure, std::get throws std::bad_variant_access, as error() does on a
  // value.
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const std::string& error() const { return std::get<1>(v_).text; }
  Failure failure() const { return std::get<1>(v_); }

 private:
  std::variant<T, Failure> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Failure failure) : failure_(std::move(failure)) {}

  bool ok() const { return !failure_; }
  explicit operator bool() const { return ok(); }
  // Only valid after ok() answered false, since reading an empty optional is undefined and does
  // not throw.
  const std::string& error() const { return failure_->text; }
  Failure failure() const { return *failure_; }

 private:
  // Empty means success, so `return {};` in a Status function reports success.
  std::optional<Failure> failure_;
};

using Status = Result<void>;

}  // namespace snapvale
