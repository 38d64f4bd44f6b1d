// The favourites CSV reader and the folder-name cleaner on arbitrary text: no crash, and no name
// comes out empty.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "favorites.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const std::string& name : snapvale::parse_csv_names(text)) {
    if (name.empty()) std::abort();
  }
  (void)snapvale::sanitize_folder_name(text);
  return 0;
}
