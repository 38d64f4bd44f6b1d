/*
 * Takes a call from its members to a handler's answer. read_call cuts out the name and the
 * argument text; dispatch_command looks the name up on the caller's thread, then leaves parsing,
 * running and responding to a pool task.
 */
#include "bridge/dispatch.hpp"

#include <exception>
#include <memory>

namespace snapvale::bridge {

std::string unknown_command_text(std::string_view name) {
  return fmt::format("command {} not found", short_prefix(name));
}

Result<CallText> read_call(const std::optional<Members>& members) {
  auto cmd = members ? find_member(*members, "cmd") : std::nullopt;
  // The member is raw JSON text, still quoted and escaped, so it is parsed to get the plain name.
  std::optional<Json> name = cmd ? parse_strict(*cmd) : std::nullopt;
  if (!name || !name->is_string()) return fail("bad call: expected {cmd, args}");
  CallText call{name->get<std::string>(), "{}"};
  if (auto args = find_member(*members, "args"); args && *args != "null") {
    if (!args->starts_with('{')) {
      return fail("bad call of {}: args must be an object", short_prefix(call.name));
    }
    call.args = *args;
  }
  return call;
}

std::string describe_commands(std::span<const Command> table) {
  std::string out;
  for (const Command& c : table) {
    // Starting from an array makes a command without keys print `[]` rather than null.
    OrderedJson keys = OrderedJson::array();
    for (const ArgKey& k : c.keys) {
      keys.push_back(OrderedJson{{"key", std::string(k.name)}, {"optional", k.optional}});
    }
    OrderedJson row = {{"name", std::string(c.name)}, {"keys", std::move(keys)}};
    out += dump_compact(row) + "\n";
  }
  return out;
}

bool dispatch_command(AppHandle& app, std::string_view name, std::string args_json,
                      Responder respond) {
  return dispatch_command(command_table(), app, name, std::move(args_json), std::move(respond));
}

bool dispatch_command(std::span<const Command> table, AppHandle& app, std::string_view name,
                      std::string args_json, Responder respond) {
  const Command* found = nullptr;
  for (const Command& c : table) {
    if (c.name == name) {
      found = &c;
      break;
    }
  }
  if (found == nullptr) return false;
  // The task holds a reference to the app and a pointer into the table, so both must outlive it;
  // the argument text and responder are moved in.
  app.spawn([&app, found, args_json = std::move(args_json), respond = std::move(respond)] {
    Answer answer;
    try {
      // Text that does not parse becomes an empty object, so a handler's required arguments are
      // then refused as missing.
      Json args = parse_arguments(args_json).value_or(Json::object());
      answer = found->run(app, args);
    } catch (const std::exception& e) {
      answer = Answer{false, fmt::format("{}: internal error: {}", found->name, e.what())};
    }
    // Outside the try, so an exception thrown by respond cannot cause a second answer.
    respond(std::move(answer));
  });
  return true;
}

}  // namespace snapvale::bridge
