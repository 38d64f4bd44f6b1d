// upload_files against a local server whose sign answer is the fuzz input: every result the
// service lists is handled without a crash, and the answer can be written as JSON. Every address
// but 127.0.0.1 is sent to a proxy that refuses at once, so no request leaves this machine.
#include <httplib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "bridge/dispatch.hpp"
#include "platform/http.hpp"
#include "uploader.hpp"

namespace {

std::mutex answer_mutex;
std::string sign_answer;
int port = 0;
std::string photo_path;

void start_server() {
  static httplib::Server server;
  server.Post(R"(/events/[^/]+/uploads/sign/batch)", [](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(answer_mutex);
    res.set_content(sign_answer, "application/json");
  });
  server.Post(R"(/events/[^/]+/uploads/complete/batch)",
              [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  server.Put(R"(/put/.*)", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  port = server.bind_to_any_port("127.0.0.1");
  std::thread([] { server.listen_after_bind(); }).detach();
  while (!server.is_running()) std::this_thread::yield();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("ALL_PROXY", "http://127.0.0.1:9", 1);
  ::setenv("all_proxy", "http://127.0.0.1:9", 1);
  ::setenv("NO_PROXY", "127.0.0.1", 1);
  ::setenv("no_proxy", "127.0.0.1", 1);
  snapvale::http::Limits limits = snapvale::http::limits();
  limits.connect_timeout = std::chrono::milliseconds(500);
  limits.low_speed_time = std::chrono::seconds(2);
  snapvale::http::set_limits(limits);
  photo_path = (std::filesystem::temp_directory_path() / "snapvale-fuzz-photo.jpg").string();
  std::ofstream(photo_path) << "not really a photo";
  start_server();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::lock_guard lock(answer_mutex);
    sign_answer.assign(reinterpret_cast<const char*>(data), size);
  }
  std::vector<snapvale::UpFile> files(2);
  for (size_t i = 0; i < files.size(); ++i) {
    files[i].client_file_id = "c" + std::to_string(i);
    files[i].path = photo_path;
    files[i].filename = "a.jpg";
    files[i].content_type = "image/jpeg";
    files[i].sha256 = "00";
    files[i].size = 18;
  }
  auto base = "http://127.0.0.1:" + std::to_string(port);
  auto results = snapvale::upload_files(base, "token", "ev", "s", files);
  if (results.ok()) (void)snapvale::bridge::write_answer(*results);
  return 0;
}
