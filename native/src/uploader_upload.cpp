// Upload sessions and the batch upload: sign the batch, transfer each file the service asks for
// to its presigned address, complete the finished transfers.
#include <unordered_map>

#include "files.hpp"
#include "platform/http.hpp"
#include "text.hpp"
#include "uploader.hpp"
#include "uploader_service.hpp"

namespace snapvale {

using bridge::Json;
using bridge::OrderedJson;
using service::member;
using service::string_member;

// An absent media id or error is written as null, so a reader finds the same four keys in each
// result whatever its status.
void to_json(OrderedJson& j, const UploadResult& r) {
  j = OrderedJson{{"client_file_id", r.client_file_id},
                  {"status", r.status},
                  {"media_id", r.media_id ? OrderedJson(*r.media_id) : OrderedJson(nullptr)},
                  {"error", r.error ? OrderedJson(*r.error) : OrderedJson(nullptr)}};
}

// A failed send, a status outside 200 to 299 and an answer without a session id each end in a
// failure text of their own, so the caller can tell the three apart.
Result<std::string> create_session(std::string base, std::string token, std::string event_id,
                                   uint32_t total_files, uint64_t total_bytes) {
  Json body{{"total_bytes", total_bytes}, {"total_files", total_files}};
  auto answer = service::send_request(
      "POST", service::event_address(base, event_id, "/uploads/session"), &token, &body);
  if (!answer) return service::network_failure(answer.failure());
  if (!service::is_success(answer->status)) {
    return fail("create session failed ({})", status_text(answer->status));
  }
  if (auto id = extract_session_id(answer->body)) return std::move(*id);
  return fail("no session id in response");
}

namespace {

// The local path is left out of the item; the answer is matched back to the file by
// `client_file_id` alone. Unset options are sent as null.
Json sign_item(const UpFile& f) {
  auto or_null = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  return Json{{"client_file_id", f.client_file_id},
              {"content_type", f.content_type},
              {"filename", f.filename},
              {"folder_path", or_null(f.folder_path)},
              {"sha256", f.sha256},
              {"size", f.size},
              {"upload_quality", or_null(f.upload_quality)}};
}

// Turns the failure of one file into an ordinary result, so that the rest of the batch goes on.
UploadResult file_error(std::string id, std::string text) {
  return UploadResult{std::move(id), "error", std::nullopt, std::move(text)};
}

// Reads the file, PUTs it to its presigned address and answers the file's result; a finished
// transfer adds its upload id.
UploadResult transfer(const std::string& id, const UpFile& file, const std::string& url,
                      const std::string& upload_id, std::vector<std::string>& upload_ids) {
  // Each early return leaves `upload_ids` untouched, which keeps a failed file out of the
  // completing request.
  std::error_code ec;
  auto bytes = read_file(file.path, ec);
  if (!bytes)
    return file_error(id, fmt::format("read {}: {}", path_text(file.path), os_error_text(ec)));
  http::Request put;
  put.method = "PUT";
  put.url = url;
  // The same content type that `sign_item` sent for signing; a presigned address may be bound to
  // it. The session token isn't sent here, since the address carries its own permission.
  put.headers.emplace_back("Content-Type", file.content_type);
  put.body = *bytes;
  put.keep_body = false;  // only the status counts
  put.transfer = true;
  auto answer = http::send(put);
  if (!answer) return file_error(id, fmt::format("PUT network: {}", answer.error()));
  if (!service::is_success(answer->status)) {
    return file_error(id, fmt::format("PUT failed ({})", status_text(answer->status)));
  }
  upload_ids.push_back(upload_id);
  return UploadResult{id, "uploaded", std::nullopt, std::nullopt};
}

}  // namespace

// Fails as a whole only when signing or completing fails; trouble with a single file is reported
// in that file's result.
Result<std::vector<UploadResult>> upload_files(std::string base, std::string token,
                                               std::string event_id, std::string session_id,
                                               std::vector<UpFile> files) {
  Json items = Json::array();
  for (const UpFile& f : files) items.push_back(sign_item(f));
  Json sign_body{{"files", std::move(items)}, {"session_id", session_id}};
  auto signed_batch = service::send_request(
      "POST", service::event_address(base, event_id, "/uploads/sign/batch"), &token, &sign_body);
  if (!signed_batch) return service::network_failure(signed_batch.failure());
  if (!service::is_success(signed_batch->status)) {
    return fail(api_error_text("sign batch", signed_batch->status, signed_batch->body));
  }

  // The first file of each id is the one transferred.
  std::unordered_map<std::string_view, const UpFile*> by_id;
  // The keys are views into the strings of `files` and the values point at its elements, so
  // `files` must not change while the map is in use.
  for (const UpFile& f : files) by_id.try_emplace(f.client_file_id, &f);

  std::vector<UploadResult> results;
  std::vector<std::string> upload_ids;
  const OrderedJson* listed = member(signed_batch->body, "results");
  // Results follow the service's list, not `files`: a file it doesn't list gets no result, and an
  // answer without the array gives an empty vector.
  if (listed != nullptr && listed->is_array()) {
    for (const OrderedJson& r : *listed) {
      const std::string* id_text = string_member(r, "client_file_id");
      std::string id = id_text != nullptr ? *id_text : std::string();
      // An id that is not in the batch leaves `file` null, which ends below as an error result
      // unless the entry is a duplicate.
      auto found = by_id.find(id);
      const UpFile* file = found != by_id.end() ? found->second : nullptr;

      const OrderedJson* duplicate = member(r, "duplicate");
      // `duplicate` counts only as a boolean true, and its type is tested before `get<bool>`,
      // which throws on another type. `already` counts by being present, whatever it holds.
      if ((duplicate != nullptr && duplicate->is_boolean() && duplicate->get<bool>()) ||
          member(r, "already") != nullptr) {
        const std::string* media_id = string_member(r, "media_id");
        results.push_back(UploadResult{
            id, "duplicate", media_id ? std::optional<std::string>(*media_id) : std::nullopt,
            std::nullopt});
        continue;
      }
      const std::string* url = string_member(r, "upload_url");
      const std::string* upload_id = string_member(r, "upload_id");
      if (url == nullptr || upload_id == nullptr || file == nullptr) {
        results.push_back(file_error(id, "missing presign url"));
        continue;
      }
      // Files are transferred one after another, each held in memory only during its own transfer.
      results.push_back(transfer(id, *file, *url, *upload_id, upload_ids));
    }
  }

  // With one file uploaded, one duplicate and one failed, the request names a single upload id;
  // with nothing uploaded it is not sent at all.
  if (!upload_ids.empty()) {
    Json complete_body{{"session_id", session_id}, {"upload_ids", upload_ids}};
    auto completed = service::send_request(
        "POST", service::event_address(base, event_id, "/uploads/complete/batch"), &token,
        &complete_body);
    // A failure here replaces the results gathered so far, although the bytes have already been
    // transferred.
    if (!completed) return fail("complete batch: {}", completed.error());
    if (!service::is_success(completed->status)) {
      return fail(api_error_text("complete batch", completed->status, completed->body));
    }
  }
  return results;
}

}  // namespace snapvale
