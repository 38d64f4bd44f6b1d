// The command bridge: one table of named commands, each a plain function of typed arguments.
// The dispatcher reads the arguments from the call's JSON object by the table and runs the
// handler on the worker pool; the call is answered exactly once.
#pragma once

#include <array>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "app.hpp"
#include "bridge/args.hpp"
#include "bridge/json.hpp"
#include "result.hpp"

namespace snapvale::bridge {

// One answer: a JSON text on success, else the error text.
struct Answer {
  bool ok = false;
  std::string body;
};

using Responder = std::function<void(Answer)>;

// One key of a command's argument object; an optional one may be missing or null.
struct ArgKey {
  std::string_view name;
  bool optional = false;
};

struct Command {
  std::string_view name;
  // The page-sent arguments in the order the handler takes them.
  std::vector<ArgKey> keys;
  std::function<Answer(AppHandle&, const Json& args)> run;
  // Reads the arguments without running the handler: the refusal text, or nothing.
  std::function<std::optional<std::string>(const Json& args)> check;
};

template <class T>
std::string write_answer(const T& value) {
  OrderedJson j = value;
  return dump_compact(j);
}

template <class... Keys>
constexpr std::array<std::string_view, sizeof...(Keys)> keys(Keys... k) {
  return {std::string_view(k)...};
}

namespace detail {

template <class P>
constexpr bool injected = std::is_lvalue_reference_v<P>;

// Storage for one handler parameter: a pointer for what the shell supplies (the application
// handle or a registered state object), the value itself for what the page sends.
template <class P>
using Slot = std::conditional_t<injected<P>, std::remove_reference_t<P>*, std::decay_t<P>>;

template <class P>
std::remove_reference_t<P>* inject(AppHandle& app) {
  using T = std::remove_cvref_t<P>;
  if constexpr (std::is_same_v<T, AppHandle>) {
    return &app;
  } else {
    return &app.state<T>();
  }
}

template <class R>
Answer to_answer(R&& result) {
  if (!result.ok()) return Answer{false, result.error()};
  if constexpr (std::is_same_v<std::remove_cvref_t<R>, Result<void>>) {
    return Answer{true, "null"};
  } else {
    return Answer{true, write_answer(result.value())};
  }
}

// Reads the page-sent arguments in table order into their slots; the first refusal ends the
// reading. Injected parameters are filled only when an application handle is given.
template <class... P, size_t N, size_t... I>
std::optional<std::string> read_slots(std::tuple<Slot<P>...>& slots, std::string_view name,
                                      const std::array<std::string_view, N>& names, AppHandle* app,
                                      const Json& args, std::index_sequence<I...>) {
  std::optional<std::string> refused;
  size_t next_key = 0;
  auto fill = [&]<size_t K>() {
    using Param = std::tuple_element_t<K, std::tuple<P...>>;
    if (refused) return;
    if constexpr (injected<Param>) {
      if (app) std::get<K>(slots) = inject<Param>(*app);
    } else {
      auto value = read_arg<std::decay_t<Param>>(args, name, names[next_key++]);
      if (!value) {
        refused = value.error();
      } else {
        std::get<K>(slots) = std::move(value).value();
      }
    }
  };
  (fill.template operator()<I>(), ...);
  (void)fill;  // handlers without arguments
  return refused;
}

template <class R, class... P, size_t N, size_t... I>
Answer invoke(R (*fn)(P...), std::string_view name, const std::array<std::string_view, N>& names,
              AppHandle& app, const Json& args, std::index_sequence<I...> seq) {
  std::tuple<Slot<P>...> slots;
  if (auto refused = read_slots<P...>(slots, name, names, &app, args, seq)) {
    return Answer{false, *refused};
  }
  auto unwrap = [](auto& slot) -> decltype(auto) {
    if constexpr (std::is_pointer_v<std::remove_reference_t<decltype(slot)>>) {
      return *slot;
    } else {
      return std::move(slot);
    }
  };
  (void)unwrap;
  return to_answer(fn(unwrap(std::get<I>(slots))...));
}

}  // namespace detail

// A table row: the command's name, its handler, and the JSON keys of the page-sent arguments in
// the order of the handler's value parameters.
template <class R, class... P, size_t N>
Command command(std::string_view name, R (*fn)(P...), std::array<std::string_view, N> names) {
  static_assert(N == (0 + ... + (detail::injected<P> ? 0 : 1)),
                "one key per argument that the page sends");
  std::vector<ArgKey> arg_keys;
  size_t next_key = 0;
  auto add_key = [&]<class Param>() {
    if constexpr (!detail::injected<Param>) {
      arg_keys.push_back({names[next_key++], IsOptional<std::decay_t<Param>>::value});
    }
  };
  (add_key.template operator()<P>(), ...);
  (void)add_key;
  return Command{name, std::move(arg_keys),
                 [name, fn, names](AppHandle& app, const Json& args) {
                   return detail::invoke(fn, name, names, app, args,
                                         std::index_sequence_for<P...>{});
                 },
                 [name, names](const Json& args) {
                   std::tuple<detail::Slot<P>...> slots;
                   return detail::read_slots<P...>(slots, name, names, nullptr, args,
                                                   std::index_sequence_for<P...>{});
                 }};
}

// The 30 commands.
std::span<const Command> command_table();

// The table as one JSON line per command, `{"name": ..., "keys": [{"key": ..., "optional": ...}]}`:
// what the page's wrappers are checked against.
std::string describe_commands(std::span<const Command> table);

// The shell's text for a name that is none of the commands.
std::string unknown_command_text(std::string_view name);

// One call as a shell receives it, the members of {"cmd": name, "args": {...}}: the name, and the
// argument object's own text cut out untouched (a key given twice stays marked for the readers),
// "{}" when it is missing or null. Both shells read their calls through this, so they answer alike.
struct CallText {
  std::string name;
  std::string_view args;  // into the text of the members
};
// `members` is nullopt when the call's text was not one JSON object.
Result<CallText> read_call(const std::optional<Members>& members);

// Matches the name byte for byte. An unknown name is given back (false) without answering; a
// known one is answered once, from a worker, through `respond`.
bool dispatch_command(AppHandle& app, std::string_view name, std::string args_json,
                      Responder respond);
// The same over another table (tests).
bool dispatch_command(std::span<const Command> table, AppHandle& app, std::string_view name,
                      std::string args_json, Responder respond);

}  // namespace snapvale::bridge
