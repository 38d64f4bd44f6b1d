// "folders.json" of arbitrary content: reading never crashes and gives exactly the records that
// the record reader takes from every item (or nothing when one item is unreadable); what was read
// is written back and read again unchanged, in the stored and in the answer form; and every
// link's own folder is refused beside the links by the folder rules.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/json.hpp"
#include "links.hpp"

namespace {

using Json = snapvale::bridge::Json;

std::filesystem::path dir;

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "links reader: %s\n", what);
  std::abort();
}

constexpr std::string_view FIELDS[] = {"id",           "path",    "event_id",       "event_title",
                                       "quality",      "active",  "file_originals", "uploaded",
                                       "last_sync_ms", "bookmark"};

// Whether a record of the list holds one of its keys twice, told by the JSON library's own parse
// events rather than by the strict reader's marks.
bool record_repeats_a_key(std::string_view text) {
  bool repeated = false;
  std::vector<std::set<std::string>> keys;  // of each open object
  auto events = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::object_start) keys.emplace_back();
    if (event == Json::parse_event_t::object_end) keys.pop_back();
    if (event == Json::parse_event_t::key) {
      const auto& k = parsed.get_ref<const std::string&>();
      bool known = std::find(std::begin(FIELDS), std::end(FIELDS), k) != std::end(FIELDS);
      if (!keys.back().insert(k).second && depth == 2 && known) repeated = true;
    }
    return true;
  };
  Json whole = Json::parse(text.begin(), text.end(), events, false);
  return !whole.is_discarded() && repeated;
}

// What "folders.json" holds when every item is read with the record reader on its own.
std::vector<snapvale::FolderLink> expected_links(std::string_view text) {
  if (record_repeats_a_key(text)) return {};
  auto parsed = snapvale::bridge::parse_strict(text);
  if (!parsed || !parsed->is_array()) return {};
  std::vector<snapvale::FolderLink> links;
  for (const auto& item : *parsed) {
    auto link = snapvale::read_folder_link(item);
    if (!link) return {};
    links.push_back(std::move(*link));
  }
  return links;
}

std::vector<snapvale::FolderLink> read_list(std::string_view text) {
  auto parsed = snapvale::bridge::parse_strict(text);
  if (!parsed || !parsed->is_array()) fault("written links do not parse as an array");
  std::vector<snapvale::FolderLink> links;
  for (const auto& item : *parsed) {
    auto link = snapvale::read_folder_link(item);
    if (!link) fault("a written link cannot be read back");
    links.push_back(std::move(*link));
  }
  return links;
}

bool is_link_id(std::string_view id) {
  if (id.size() != 12) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string pattern = (std::filesystem::temp_directory_path() / "snapvale-fuzz-links-XXXXXX");
  if (::mkdtemp(pattern.data()) == nullptr) fault("no temporary folder");
  dir = pattern;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  {
    std::FILE* f = std::fopen((dir / "folders.json").c_str(), "wb");
    if (f == nullptr) fault("cannot write folders.json");
    if (size > 0 && std::fwrite(data, 1, size, f) != size) fault("short write");
    std::fclose(f);
  }
  const std::vector<snapvale::FolderLink> links = snapvale::load_links(dir);
  if (links != expected_links(text)) fault("load_links differs from the record reader");

  auto stored = snapvale::encode_links(links);
  if (!stored) fault("read links cannot be encoded");
  if (read_list(*stored) != links) fault("stored form does not read back unchanged");

  for (const auto& link : links) {
    snapvale::bridge::OrderedJson answer = link;
    auto again = snapvale::bridge::parse_strict(snapvale::bridge::dump_compact(answer));
    if (!again || snapvale::read_folder_link(*again) != link) {
      fault("answer form does not read back unchanged");
    }
    if (!snapvale::check_link_rules(links, link.path)) fault("a linked folder may be linked again");
    if (!is_link_id(snapvale::make_link_id(link.path))) fault("link id is not 12 hex digits");
    (void)snapvale::tier_word(snapvale::parse_tier(link.quality));
  }
  return 0;
}
