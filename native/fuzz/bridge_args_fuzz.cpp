// Random JSON argument objects against every command's argument table: reading must never crash
// and must either accept or refuse with the bridge's text naming the command.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "bridge/dispatch.hpp"
#include "bridge/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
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
