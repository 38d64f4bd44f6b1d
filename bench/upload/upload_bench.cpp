// Drives one round of the batch-upload benchmark against the stand-in service:
//   snapvale-bench-upload upload BASE DIR    signs in, opens a session and times one
//                                            upload_files call of every file in DIR
//   snapvale-bench-upload presign BASE DIR   signs in, opens a session, signs every file in DIR
//                                            and prints the presigned addresses, one a line
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "bridge/json.hpp"
#include "files.hpp"
#include "platform/http.hpp"
#include "uploader.hpp"

using namespace snapvale;
namespace fs = std::filesystem;

namespace {

// Prepares a signed-in upload session and then either times the application's batch upload or
// prints signed addresses that another client can use. The files are read and hashed first,
// because the session is opened with their exact number and total size. open_session then chains
// the service calls, each needing the result of the one before, and returns the token and ids that
// both modes use. Only results go to standard output; errors go to standard error and end the
// program with 1.
const std::string IDENTIFIER = "+919876543210";

[[noreturn]] void die(const std::string& what) {
  std::cerr << "snapvale-bench-upload: " << what << "\n";
  std::exit(1);
}

// What the later calls need: the token authorises them, and the event and session ids say where
// the files belong.
struct Account {
  std::string token, event, session;
};

Account open_session(const std::string& base, uint32_t files, uint64_t bytes) {
  if (auto r = otp_request(base, IDENTIFIER); !r) die(r.error());
  // The service reveals the codes it issued at this control address, so no message has to be
  // received. otp_request must come first, as it is what asks for a code.
  auto codes = http::send(http::Request{"GET", base + "/_control/codes", {}, {}, true});
  if (!codes || !codes->body) die("no codes from the stand-in");
  // The answer maps identifiers to codes; without an entry for this one, the code is empty and
  // goes to otp_verify as it is.
  std::string code = bridge::Json::parse(*codes->body).value(IDENTIFIER, "");
  auto signed_in = otp_verify(base, IDENTIFIER, code);
  if (!signed_in) die(signed_in.error());
  Account a;
  a.token = signed_in->token;
  auto event = create_event(base, a.token, "Benchmark", {}, {}, {}, {}, {});
  if (!event) die(event.error());
  a.event = event->id;
  auto session = create_session(base, a.token, a.event, files, bytes);
  if (!session) die(session.error());
  a.session = *session;
  return a;
}

// Lists the regular files directly in `dir`, without descending into subfolders, and sets `total`
// to the sum of their sizes, whatever it held before.
std::vector<UpFile> files_of(const fs::path& dir, uint64_t& total) {
  std::vector<fs::path> paths;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.is_regular_file()) paths.push_back(e.path());
  }
  // Directory order is unspecified; sorting gives every round the same sequence.
  std::sort(paths.begin(), paths.end());
  std::vector<UpFile> files;
  total = 0;
  for (const auto& p : paths) {
    std::error_code ec;
    // Reads the whole file for its hash and size and drops it before the next one, so one file's
    // bytes are held at a time.
    auto bytes = read_file(p, ec);
    if (!bytes) die("read " + p.string());
    total += bytes->size();
    // The file name doubles as the client id, which is unique because all files come from one
    // folder. Every file is declared as image/jpeg, whatever its extension.
    files.push_back(UpFile{p.filename().string(), p.string(), p.filename().string(), "image/jpeg",
                           sha256_hex(*bytes), bytes->size(), std::nullopt, "standard"});
  }
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) die("usage: snapvale-bench-upload upload|presign BASE DIR");
  const std::string mode = argv[1], base = argv[2];
  uint64_t total = 0;
  auto files = files_of(argv[3], total);
  Account a = open_session(base, static_cast<uint32_t>(files.size()), total);

  if (mode == "upload") {
    // Hashing, sign-in and opening the session are already done, so the interval covers
    // upload_files alone.
    auto started = std::chrono::steady_clock::now();
    auto results = upload_files(base, a.token, a.event, a.session, files);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!results) die(results.error());
    for (const auto& r : *results) {
      // One file with any other status fails the round, so a time is printed only for a complete
      // upload.
      if (r.status != "uploaded") die(r.client_file_id + ": " + r.status);
    }
    // Catches files that have no result at all, which the loop above cannot see.
    if (results->size() != files.size()) die("not every file was uploaded");
    std::printf("%.4f\n", seconds);
    return 0;
  }
  if (mode == "presign") {
    bridge::Json items = bridge::Json::array();
    for (const auto& f : files) {
      // Describes the file with the hash and size computed earlier; the folder is null because the
      // files come from a flat directory.
      items.push_back({{"client_file_id", f.client_file_id},
                       {"content_type", f.content_type},
                       {"filename", f.filename},
                       {"folder_path", nullptr},
                       {"sha256", f.sha256},
                       {"size", f.size},
                       {"upload_quality", "standard"}});
    }
    std::string body =
        bridge::dump_compact(bridge::Json{{"files", items}, {"session_id", a.session}});
    auto answer = http::send(http::Request{
        "POST",
        base + "/events/" + a.event + "/uploads/sign/batch",
        {{"Authorization", "Bearer " + a.token}, {"Content-Type", "application/json"}},
        body,
        true});
    if (!answer || !answer->body) die("sign batch failed");
    const bridge::Json signed_batch = bridge::Json::parse(*answer->body);
    for (const auto& r : signed_batch["results"]) {
      // Prints one line per result, in the order of the answer; a result without the key gives an
      // empty line.
      std::printf("%s\n", r.value("upload_url", "").c_str());
    }
    return 0;
  }
  die("unknown mode " + mode);
}
