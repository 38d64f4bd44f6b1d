/*
 * Keeps a JSON file of handled photos for each link and compares a folder tree with it to list the
 * photos still to be worked. A streaming reader fills the map from the file's text, and an encoder
 * turns it back. Marking takes the file's lock before loading and holds it until the new text is
 * written, so two marks on one link cannot lose each other's entries. The scan loads the ledger
 * without that lock and keeps files that are new, changed or recorded as errors. Both identify a
 * file by its relative path.
 */
#include "ledger.hpp"

#include <algorithm>
#include <charconv>
#include <system_error>

#include "files.hpp"
#include "lib.hpp"
#include "links.hpp"
#include "platform/fs.hpp"
#include "store.hpp"
#include "text.hpp"
#include "tree_walk.hpp"
#include "watcher_photo.hpp"

namespace snapvale {

using bridge::Json;

namespace {

// Reads a ledger straight into the map: a ledger holds tens of thousands of entries and is read
// on every mark and scan, so no JSON tree is built for it.
class LedgerReader : public nlohmann::json_sax<Json> {
 public:
  Ledger ledger;

  bool null() override { return scalar(Kind::other); }
  bool boolean(bool) override { return scalar(Kind::other); }
  bool number_integer(number_integer_t) override { return scalar(Kind::other); }
  // The value waits in number_ because scalar is told just its kind. A negative number, a fraction
  // or one too large for 64 bits arrives through another callback as Kind::other, and refuses the
  // ledger if size or mtime_ms was due.
  bool number_unsigned(number_unsigned_t v) override {
    number_ = v;
    return scalar(Kind::unsigned_number);
  }
  bool number_float(number_float_t, const string_t&) override { return scalar(Kind::other); }
  // The pointer is good for this call alone: take moves the text out before the parser reuses its
  // string.
  bool string(string_t& v) override {
    text_ = &v;
    return scalar(Kind::text);
  }
  bool binary(binary_t&) override { return false; }

  // An opening brace starts the ledger, an entry, or a value to skip under an unknown key,
  // depending on the state. In place of a known field it ends the parse.
  bool start_object(std::size_t) override {
    switch (state_) {
      case State::start:
        state_ = State::top;
        return true;
      case State::top:
        state_ = State::entry_object;
        seen_ = 0;
        return true;
      case State::entry_object:
        if (field_ >= 0) return false;
        return skip_into();
      case State::skip:
        return skip_deeper();
      default:
        return false;
    }
  }
  bool start_array(std::size_t) override {
    switch (state_) {
      case State::top:
        state_ = State::entry_array;
        item_ = 0;
        return true;
      case State::entry_object:
        if (field_ >= 0) return false;
        return skip_into();
      case State::skip:
        return skip_deeper();
      default:
        return false;
    }
  }
  bool end_object() override {
    switch (state_) {
      case State::top:
        state_ = State::done;
        return true;
      case State::entry_object:
        // One bit per field: an entry with size and status alone leaves 0b101, and the whole
        // ledger is refused.
        if (seen_ != 0b111) return false;
        // Reusing entry_ lets nothing through from the entry before, since all three fields have
        // just been set. A path given twice keeps its last entry.
        ledger.insert_or_assign(std::move(key_), entry_);
        state_ = State::top;
        return true;
      case State::skip:
        return skip_out();
      default:
        return false;
    }
  }
  bool end_array() override {
    switch (state_) {
      case State::entry_array:
        if (item_ != 3) return false;
        ledger.insert_or_assign(std::move(key_), entry_);
        state_ = State::top;
        return true;
      case State::skip:
        return skip_out();
      default:
        return false;
    }
  }
  bool key(string_t& k) override {
    switch (state_) {
      case State::top:
        key_ = std::move(k);
        return true;
      case State::entry_object: {
        // An unknown key gives -1 and its value is dropped, so an entry with extra keys still
        // loads.
        field_ = k == "size" ? 0 : k == "mtime_ms" ? 1 : k == "status" ? 2 : -1;
        if (field_ < 0) return true;
        unsigned bit = 1u << field_;
        if (seen_ & bit) return false;  // a key given twice
        seen_ |= bit;
        return true;
      }
      case State::skip:
        return true;
      default:
        return false;
    }
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // A ledger runs from start to top, into an entry state and back to top for each entry, and ends
  // at done. skip is entered from an entry object and returns to it.
  enum class State { start, top, entry_object, entry_array, skip, done };
  enum class Kind { unsigned_number, text, other };

  bool scalar(Kind kind) {
    switch (state_) {
      case State::entry_object:
        if (field_ < 0) return true;  // the value of an unknown key
        return take(field_, kind);
      case State::entry_array:
        if (item_ > 2) return false;
        return take(item_++, kind);
      case State::skip:
        return true;
      default:
        return false;
    }
  }
  bool take(int field, Kind kind) {
    if (field < 2) {
      if (kind != Kind::unsigned_number) return false;
      (field == 0 ? entry_.size : entry_.mtime_ms) = number_;
      return true;
    }
    if (kind != Kind::text) return false;
    entry_.status = std::move(*text_);
    return true;
  }
  bool skip_into() {
    state_ = State::skip;
    // Counts the open containers of the skipped value: for [[1]] it goes 1, 2, 1, 0, and at 0 the
    // entry goes on.
    skip_depth_ = 1;
    return true;
  }
  // Below the ledger's object and an entry's object: a file nested deeper than any reader takes
  // was not written by this program and is refused like any other unreadable one.
  bool skip_deeper() { return ++skip_depth_ + 2 <= bridge::MAX_DEPTH; }
  bool skip_out() {
    if (--skip_depth_ == 0) {
      state_ = State::entry_object;
      field_ = -1;
    }
    return true;
  }

  State state_ = State::start;
  std::string key_;
  Entry entry_;
  unsigned seen_ = 0;
  int field_ = -1;
  int item_ = 0;
  size_t skip_depth_ = 0;
  uint64_t number_ = 0;
  string_t* text_ = nullptr;
};

// JSON string content as the JSON writer escapes it: the quotation mark, the backslash and
// control characters only.
void append_escaped(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  size_t plain_from = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and pass for control
    // characters without this cast.
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(plain_from, i - plain_from));
    plain_from = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 15];
    }
  }
  out.append(text.substr(plain_from));
}

void append_number(std::string& out, uint64_t n) {
  // The largest 64-bit value has 20 digits, so the conversion cannot run out of room and its error
  // code needs no check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

std::filesystem::path ledger_folder(const std::filesystem::path& dir) { return dir / "ledger"; }

}  // namespace

// The length 4 is given so that the zero byte counts as one of the forbidden characters; a view
// made from the literal alone would end at the colon. On Windows a colon would name a drive or a
// stream.
bool is_plain_name(std::string_view id) {
  // A zero byte ends the name where the system reads it: "..\0" would name the folder above.
  return !id.empty() && id != "." && id != ".." &&
         id.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

std::optional<std::filesystem::path> ledger_path(const std::filesystem::path& dir,
                                                 std::string_view link_id) {
  if (!is_plain_name(link_id)) return std::nullopt;
  return ledger_folder(dir) / (std::string(link_id) + ".json");
}

std::optional<Ledger> parse_ledger(std::string_view text) {
  // The JSON library takes a zero byte for the end of its input; in JSON it is never valid.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  LedgerReader reader;
  // The last argument makes the parse strict: text after the closing brace fails it. A callback
  // that returns false ends it the same way, and the part already read is dropped.
  bool ok = Json::sax_parse(text.data(), text.data() + text.size(), &reader,
                            nlohmann::json::input_format_t::json, true);
  if (!ok) return std::nullopt;
  return std::move(reader.ledger);
}

Result<std::string> encode_ledger(const Ledger& ledger) {
  std::string out;
  out.reserve(2 + ledger.size() * 96);
  out += '{';
  bool first = true;
  for (const auto& [rel, entry] : ledger) {
    if (!is_valid_utf8(rel)) return fail("encode ledger: invalid UTF-8 in key {}", lossy_utf8(rel));
    if (!is_valid_utf8(entry.status)) {
      return fail("encode ledger: invalid UTF-8 in the status of {}", rel);
    }
    if (!first) out += ',';
    first = false;
    out += '"';
    append_escaped(out, rel);
    out += "\":{\"size\":";
    append_number(out, entry.size);
    out += ",\"mtime_ms\":";
    append_number(out, entry.mtime_ms);
    out += ",\"status\":\"";
    append_escaped(out, entry.status);
    out += "\"}";
  }
  out += '}';
  return out;
}

// Takes no lock itself; ledger_mark calls it with the lock already held. An empty result makes a
// scan list the photos as new.
Ledger load_ledger(const std::filesystem::path& dir, std::string_view link_id) {
  auto path = ledger_path(dir, link_id);
  if (!path) return {};
  std::error_code ec;
  auto text = read_file(*path, ec);
  if (!text) return {};
  return parse_ledger(*text).value_or(Ledger{});
}

namespace {

Status save_ledger_locked(const StoredFileLock& held, const std::filesystem::path& dir,
                          const std::filesystem::path& path, const Ledger& ledger) {
  std::filesystem::path folder = ledger_folder(dir);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail("mkdir {}: {}", path_text(folder), os_error_text(ec));
  // The text is complete before the file is touched, so an entry that cannot be encoded leaves the
  // old ledger in place.
  auto text = encode_ledger(ledger);
  if (!text) return text.failure();
  return write_stored_file(held, path, *text, "ledger");
}

}  // namespace

Status save_ledger(const std::filesystem::path& dir, std::string_view link_id,
                   const Ledger& ledger) {
  auto path = ledger_path(dir, link_id);
  if (!path) return fail("invalid link id: {}", shown_value(link_id));
  auto lock = lock_stored_file(*path);
  return save_ledger_locked(lock, dir, *path, ledger);
}

void delete_ledger(const std::filesystem::path& dir, std::string_view link_id) {
  auto path = ledger_path(dir, link_id);
  if (!path) return;
  auto lock = lock_stored_file(*path);
  std::error_code ec;
  std::filesystem::remove(*path, ec);
  lock.remove_lock_file();
}

Result<uint64_t> ledger_mark(AppHandle& app, std::string link_id, std::vector<MarkEntry> entries) {
  auto dir = config_dir(app);
  if (!dir) return dir.failure();
  auto path = ledger_path(*dir, link_id);
  if (!path) return fail("invalid link id: {}", shown_value(link_id));
  auto lock = lock_stored_file(*path);
  Ledger ledger = load_ledger(*dir, link_id);
  for (MarkEntry& e : entries) {
    // A newer outcome replaces the old one, also when one call names a path twice. The path is
    // stored as given, so it must match the rel_path of the scan.
    ledger.insert_or_assign(std::move(e.rel_path), Entry{e.size, e.mtime_ms, std::move(e.status)});
  }
  if (auto saved = save_ledger_locked(lock, *dir, *path, ledger); !saved) return saved.failure();
  // The size of the whole ledger, not of this batch: 10 entries and 3 marks, one of them for a
  // known path, give 12.
  return static_cast<uint64_t>(ledger.size());
}

Status ledger_reset(AppHandle& app, std::string link_id) {
  auto dir = config_dir(app);
  if (!dir) return dir.failure();
  // With the entries gone, the next scan offers the folder's photos again as new. An id that is
  // not a plain name deletes nothing and still succeeds.
  delete_ledger(*dir, link_id);
  return {};
}

// ---- the folder scan ----

void to_json(bridge::OrderedJson& j, const ScannedFile& file) {
  // A scan can answer tens of thousands of these: fill the object's key list directly instead of
  // looking each key up.
  j = bridge::OrderedJson::object();
  auto& object = j.get_ref<bridge::OrderedJson::object_t&>();
  object.reserve(5);
  object.emplace_back("path", file.path);
  object.emplace_back("rel_path", file.rel_path);
  object.emplace_back("size", file.size);
  object.emplace_back("mtime_ms", file.mtime_ms);
  object.emplace_back("retry", file.retry);
}

std::vector<ScannedFile> find_unhandled(const std::filesystem::path& root, const Ledger& ledger) {
  std::vector<ScannedFile> out;
  walk_tree(root.native(), {}, [&](const std::string& full, size_t rel_start) {
    if (!is_ingestible_photo(full)) return;
    auto st = stat_path(full);
    // A FIFO or a device named like a photo could block its reader for ever.
    if (!st || !st->regular) return;
    std::string rel = lossy_utf8(std::string_view(full).substr(rel_start));
    // A name that is not valid text reaches the page as a path that names no file, so its upload
    // can only fail: it is offered until the ledger holds an outcome for it (the failure tells
    // the user to rename it), never again after that, and never when the text names another file.
    const bool text_name = is_valid_utf8(full);
    std::string path = text_name ? full : lossy_utf8(full);
    std::replace(rel.begin(), rel.end(), '\\', '/');
    bool retry = false;
    if (auto it = ledger.find(rel); it != ledger.end()) {
      if (!text_name) return;
      const Entry& e = it->second;
      // Size and time must both match for a file to count as done. With 100 bytes at 5000 in the
      // ledger, the same file is left out and one of 120 bytes is listed with retry set; status
      // "error" lists it even when unchanged.
      if (e.status != "error" && e.size == st->size && e.mtime_ms == st->mtime_ms) return;
      retry = true;
    } else if (!text_name) {
      if (platform::file_info(path, platform::Follow::no)) return;
    }
    out.push_back(ScannedFile{std::move(path), std::move(rel), st->size, st->mtime_ms, retry});
  });
  // Two names can become one rel_path, such as a\b.jpg and a/b.jpg where a backslash is an
  // ordinary character; the stable sort leaves them in the order of the walk.
  std::stable_sort(out.begin(), out.end(), [](const ScannedFile& a, const ScannedFile& b) {
    return a.rel_path < b.rel_path;
  });
  return out;
}

Result<std::vector<ScannedFile>> scan_folder(AppHandle& app, std::string link_id) {
  auto dir = config_dir(app);
  if (!dir) return dir.failure();
  std::vector<FolderLink> links = load_links(*dir);
  auto it = std::find_if(links.begin(), links.end(),
                         [&](const FolderLink& l) { return l.id == link_id; });
  if (it == links.end()) return fail("no watched folder {}", shown_value(link_id));
  // Checked before the walk, so that an unplugged drive gets a message of its own and is not taken
  // for a folder with nothing left to do.
  auto st = stat_path(it->path);
  if (!st || !st->directory) {
    return fail("folder is not reachable: {} \u2014 is the drive plugged in?", it->path);
  }
  Ledger ledger = load_ledger(*dir, link_id);
  return find_unhandled(it->path, ledger);
}

}  // namespace snapvale
