// Readers of the records that commands take inside lists. RenamePlan and UpFile come as an
// object with their keys or as an array of their fields in declared order; MarkEntry only as an
// array.
#include "records.hpp"

#include <functional>
#include <span>

namespace snapvale {

namespace {

using bridge::Json;
using bridge::Mismatch;

struct Field {
  std::string_view name;
  bool required;
  std::function<Mismatch(const Json&)> read;
};

template <class T>
Field field(std::string_view name, T& target) {
  constexpr bool optional = bridge::IsOptional<T>::value;
  return Field{name, !optional, [&target](const Json& v) { return bridge::read_value(v, target); }};
}

struct Shape {
  std::string_view struct_name;
  bool object_form;
  size_t min_items;
  size_t max_items;
};

Mismatch read_struct(const Json& v, const Shape& shape, std::span<Field> fields) {
  auto with_field = [](std::string_view name, std::string m) {
    return fmt::format("field `{}`: {}", name, m);
  };
  if (shape.object_form && v.is_object()) {
    for (const Field& f : fields) {
      if (bridge::repeated_key(v, f.name)) return bridge::duplicate_field(f.name);
    }
    for (const Field& f : fields) {
      auto it = v.find(f.name);
      if (it == v.end()) {
        if (f.required) return bridge::missing_field(f.name);
        continue;
      }
      if (auto m = f.read(*it)) return with_field(f.name, *m);
    }
    return std::nullopt;
  }
  if (v.is_array()) {
    if (v.size() < shape.min_items || v.size() > shape.max_items) {
      std::string expected =
          shape.min_items == shape.max_items
              ? fmt::format("{} with {} elements", shape.struct_name, shape.max_items)
              : fmt::format("{} with {} to {} elements", shape.struct_name, shape.min_items,
                            shape.max_items);
      return bridge::invalid_length(v.size(), expected);
    }
    for (size_t i = 0; i < v.size(); ++i) {
      if (auto m = fields[i].read(v[i])) return with_field(fields[i].name, *m);
    }
    return std::nullopt;
  }
  return bridge::invalid_type(v, shape.struct_name);
}

}  // namespace

Mismatch read_bridge(const Json& v, MarkEntry& out) {
  Field fields[] = {field("rel_path", out.rel_path), field("size", out.size),
                    field("mtime_ms", out.mtime_ms), field("status", out.status)};
  return read_struct(v, Shape{"an array of [rel_path, size, mtime_ms, status]", false, 4, 4},
                     fields);
}

Mismatch read_bridge(const Json& v, RenamePlan& out) {
  Field fields[] = {field("from", out.from), field("to", out.to)};
  return read_struct(v, Shape{"struct RenamePlan", true, 2, 2}, fields);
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
  return read_struct(v, Shape{"struct UpFile", true, 7, 8}, fields);
}

void to_json(bridge::OrderedJson& j, const RenamePlan& plan) {
  j = bridge::OrderedJson{{"from", plan.from}, {"to", plan.to}};
}

}  // namespace snapvale
