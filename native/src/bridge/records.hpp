// Records that commands take inside lists, shared by the bridge readers and the modules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "bridge/args.hpp"

namespace snapvale {

// One ledger entry as the page hands it over: [rel_path, size, mtime_ms, status].
struct MarkEntry {
  std::string rel_path;
  uint64_t size = 0;
  uint64_t mtime_ms = 0;
  std::string status;
};

// One rename step: the photo's full path now and the full path it is to have.
struct RenamePlan {
  std::string from;
  std::string to;
};

// One file to upload.
struct UpFile {
  std::string client_file_id;
  std::string path;
  std::string filename;
  std::string content_type;
  std::string sha256;
  uint64_t size = 0;
  std::optional<std::string> folder_path;
  std::optional<std::string> upload_quality;
};

bridge::Mismatch read_bridge(const bridge::Json& value, MarkEntry& out);
bridge::Mismatch read_bridge(const bridge::Json& value, RenamePlan& out);
bridge::Mismatch read_bridge(const bridge::Json& value, UpFile& out);

void to_json(bridge::OrderedJson& j, const RenamePlan& plan);

}  // namespace snapvale
