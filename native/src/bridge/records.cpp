// Readers of the records that commands take inside lists. RenamePlan and UpFile come as an
// object with their keys or as an array of their fields in declared order; MarkEntry only as an
// array.
#include "bridge/records.hpp"

namespace snapvale {

using bridge::field;
using bridge::Field;
using bridge::Json;
using bridge::Mismatch;
using bridge::read_record;
using bridge::RecordShape;

Mismatch read_bridge(const Json& v, MarkEntry& out) {
  Field fields[] = {field("rel_path", out.rel_path), field("size", out.size),
                    field("mtime_ms", out.mtime_ms), field("status", out.status)};
  return read_record(v, RecordShape{"an array of [rel_path, size, mtime_ms, status]", false, 4, 4},
                     fields);
}

Mismatch read_bridge(const Json& v, RenamePlan& out) {
  Field fields[] = {field("from", out.from), field("to", out.to)};
  return read_record(v, RecordShape{"struct RenamePlan", true, 2, 2}, fields);
}

Mismatch read_bridge(const Json& v, UpFile& out) {
  Field fields[] = {field("client_file_id", out.client_file_id),
                    field("path", out.path),
                    field("filename", out.filename),
                    field("content_type", out.content_type),
                    field("sha256", out.sha256),
                    field("size", out.size),
                    field("folder_path", out.folder_path),
                    field("upload_quality", out.upload_quality)};
  return read_record(v, RecordShape{"struct UpFile", true, 7, 8}, fields);
}

void to_json(bridge::OrderedJson& j, const RenamePlan& plan) {
  j = bridge::OrderedJson{{"from", plan.from}, {"to", plan.to}};
}

}  // namespace snapvale
