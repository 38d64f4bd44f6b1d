// Random JSON argument objects against every command's argument table: reading must never crash
// and must either accept or refuse with the bridge's text naming the command. The same text as a
// call: every member that the call reader cuts out is one JSON value under a key of the object.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "bridge/dispatch.hpp"
#include "bridge/json.hpp"

namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "bridge args: %s\n", what);
  std::abort();
}

void check_members(std::string_view text) {
  auto members = snapvale::bridge::object_members(text);
  auto whole = snapvale::bridge::parse_strict(text);
  if (whole && whole->is_object() != members.has_value()) fault("members of no object");
  if (!members) return;
  for (const auto& [key, value] : *members) {
    if (!snapvale::bridge::parse_strict(value) && !snapvale::bridge::nests_too_deep(value)) {
      fault("a member's text is no JSON value");
    }
    const bool mark =
        key == snapvale::bridge::DUPLICATE_KEY_MARK || key == snapvale::bridge::TOO_DEEP_MARK;
    if (whole && !mark && !whole->contains(key)) fault("a member's key is not the object's");
  }
  (void)snapvale::bridge::read_call(members);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check_members(text);
  auto args = snapvale::bridge::parse_arguments(text);
  if (!args) return 0;
  for (const auto& command : snapvale::bridge::command_table()) {
    auto refused = command.check(*args);
    if (refused && refused->find(command.name) == std::string::npos) {
      std::fprintf(stderr, "refusal does not name %.*s: %s\n", int(command.name.size()),
                   command.name.data(), refused->c_str());
      std::abort();
    }
  }
  return 0;
}
