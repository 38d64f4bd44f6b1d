// Ledger files of arbitrary content: the streaming reader agrees with a plain reader built on the
// JSON library's own parser, the file loader gives the same, and what was read is encoded and
// read back unchanged. The same bytes as a link id never name a file outside the ledger folder.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/json.hpp"
#include "ledger.hpp"

namespace {

using snapvale::Entry;
using snapvale::Ledger;
using Json = snapvale::bridge::Json;

std::filesystem::path dir;

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "ledger reader: %s\n", what);
  std::abort();
}

bool is_entry_key(const std::string& key) {
  return key == "size" || key == "mtime_ms" || key == "status";
}

bool read_entry(const Json& v, bool repeated_key, Entry& out) {
  if (v.is_array()) {
    if (v.size() != 3 || !v[0].is_number_unsigned() || !v[1].is_number_unsigned() ||
        !v[2].is_string()) {
      return false;
    }
    out = Entry{v[0].get<uint64_t>(), v[1].get<uint64_t>(), v[2].get<std::string>()};
    return true;
  }
  if (!v.is_object() || repeated_key) return false;
  auto size = v.find("size");
  auto mtime = v.find("mtime_ms");
  auto status = v.find("status");
  if (size == v.end() || mtime == v.end() || status == v.end()) return false;
  if (!size->is_number_unsigned() || !mtime->is_number_unsigned() || !status->is_string()) {
    return false;
  }
  out = Entry{size->get<uint64_t>(), mtime->get<uint64_t>(), status->get<std::string>()};
  return true;
}

// The ledger rules over the library's parse events: one object at the top; every value an entry
// object (its three keys once each, other keys ignored) or a three-item array; a path given twice
// keeps its later entry, but every entry must be readable.
std::optional<Ledger> plain_reader(std::string_view text) {
  // A zero byte is no JSON, though the library ends its input there.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  Ledger ledger;
  bool bad = false;
  std::string path;
  std::vector<std::set<std::string>> keys;  // of each open object
  std::vector<bool> repeated;               // a known key given twice, per open object
  auto events = [&](int depth, Json::parse_event_t event, Json& parsed) {
    // No reader takes a file nested deeper than the limit.
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= static_cast<int>(snapvale::bridge::MAX_DEPTH)) {
      bad = true;
    }
    switch (event) {
      case Json::parse_event_t::object_start:
        keys.emplace_back();
        repeated.push_back(false);
        break;
      case Json::parse_event_t::key: {
        const auto& k = parsed.get_ref<const std::string&>();
        if (depth == 1) path = k;
        if (!keys.back().insert(k).second && depth == 2 && is_entry_key(k)) {
          repeated.back() = true;
        }
        break;
      }
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        if (depth == 1) {
          Entry entry;
          if (read_entry(parsed, event == Json::parse_event_t::object_end && repeated.back(),
                         entry)) {
            ledger.insert_or_assign(path, entry);
          } else {
            bad = true;
          }
        }
        if (event == Json::parse_event_t::object_end) {
          keys.pop_back();
          repeated.pop_back();
        }
        break;
      case Json::parse_event_t::array_start:
        if (depth == 0) bad = true;
        break;
      case Json::parse_event_t::value:
        if (depth <= 1) bad = true;
        break;
    }
    return true;
  };
  Json whole = Json::parse(text.begin(), text.end(), events, false);
  if (whole.is_discarded() || bad) return std::nullopt;
  return ledger;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string pattern = (std::filesystem::temp_directory_path() / "snapvale-fuzz-ledger-XXXXXX");
  if (::mkdtemp(pattern.data()) == nullptr) fault("no temporary folder");
  dir = pattern;
  std::filesystem::create_directories(dir / "ledger");
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = snapvale::parse_ledger(text);
  if (parsed != plain_reader(text)) fault("the streaming reader differs from the plain reader");

  {
    std::FILE* f = std::fopen((dir / "ledger" / "link.json").c_str(), "wb");
    if (f == nullptr) fault("cannot write the ledger file");
    if (size > 0 && std::fwrite(data, 1, size, f) != size) fault("short write");
    std::fclose(f);
  }
  if (snapvale::load_ledger(dir, "link") != parsed.value_or(Ledger{})) {
    fault("load_ledger differs from parse_ledger");
  }

  if (parsed) {
    auto encoded = snapvale::encode_ledger(*parsed);
    if (!encoded) fault("a read ledger cannot be encoded");
    if (snapvale::parse_ledger(*encoded) != parsed) fault("encoded ledger reads back otherwise");
  }

  // The operating system sees a path up to its first zero byte.
  if (auto path = snapvale::ledger_path(dir, text)) {
    const std::filesystem::path seen(path->native().c_str());
    if (seen.parent_path() != dir / "ledger" || seen.filename().empty() || seen.filename() == "." ||
        seen.filename() == "..") {
      fault("a link id names a file outside the ledger folder");
    }
  }
  return 0;
}
