#include "uploader.hpp"

#include "unbuilt.hpp"

namespace snapvale {

Status otp_request(std::string, std::string) { return not_built("otp_request"); }
Result<bridge::OrderedJson> otp_verify(std::string, std::string, std::string) {
  return not_built("otp_verify");
}
Result<bridge::OrderedJson> list_events(std::string, std::string) {
  return not_built("list_events");
}
Result<bridge::OrderedJson> create_event(std::string, std::string, std::string,
                                         std::optional<std::string>, std::optional<std::string>,
                                         std::optional<std::string>, std::optional<std::string>,
                                         std::optional<std::string>) {
  return not_built("create_event");
}
Result<bridge::OrderedJson> fetch_features(std::string, std::string) {
  return not_built("fetch_features");
}
Result<bridge::OrderedJson> fetch_rungs(std::string, std::string) {
  return not_built("fetch_rungs");
}
Result<std::string> create_session(std::string, std::string, std::string, uint32_t, uint64_t) {
  return not_built("create_session");
}
Result<bridge::OrderedJson> upload_files(std::string, std::string, std::string, std::string,
                                         std::vector<UpFile>) {
  return not_built("upload_files");
}
Result<bridge::OrderedJson> fetch_client_favorites(std::string, std::string, std::string) {
  return not_built("fetch_client_favorites");
}

}  // namespace snapvale
