// Upload sessions and the batch upload: sign, transfer by PUT, complete.
#include <gtest/gtest.h>

#include "support/support.hpp"
#include "support/uploader_stub.hpp"
#include "uploader.hpp"

namespace snapvale {
namespace {

using bridge::Json;
using bridge::OrderedJson;
using testing::RawListener;
using testing::ServiceStub;
using testing::TempDir;

// Expected in the Authorization header of the complete request and in no PUT, since the upload
// addresses are not to learn it.
constexpr const char* TOKEN = "tok-upload-secret";
// The event id is part of the path, so a stubbed reply is found only by calls made for "e1".
const std::string SIGN = "/events/e1/uploads/sign/batch";
const std::string COMPLETE = "/events/e1/uploads/complete/batch";

// ---- create_session ----

TEST(CreateSession, AnswersTheSessionIdOrItsRefusal) {
  // Refusal texts here come from the status alone: the 404 carries a code and a message and
  // neither shows up. A 401 is no special case either, unlike in the batch calls, and a session id
  // in its body is not taken.
  struct Case {
    int status;
    const char* body;
    bool ok;
    const char* text;
  } cases[] = {
      {201, R"({"session_id":"s1","id":"i1"})", true, "s1"},
      {200, R"({"session_id":"","id":"i2"})", true, "i2"},
      {200, R"({"id":5})", false, "no session id in response"},
      {200, "", false, "no session id in response"},
      {401, R"({"session_id":"s1"})", false, "create session failed (401 Unauthorized)"},
      {404, R"({"detail":{"code":"no_event","message":"gone"}})", false,
       "create session failed (404 Not Found)"},
      {509, "", false, "create session failed (509 <unknown status code>)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // A fresh stub per case keeps the count of received requests at one; a shared one would add up
    // the requests of the earlier cases.
    ServiceStub stub;
    stub.reply("POST", "/events/e1/uploads/session", c.status, c.body);
    auto r = create_session(stub.base(), TOKEN, "e1", 2, 1234);
    ASSERT_EQ(r.ok(), c.ok);
    EXPECT_EQ(r.ok() ? *r : r.error(), c.text);
    auto sent = stub.received();
    ASSERT_EQ(sent.size(), 1u);
    // The count is passed before the bytes (2, 1234), yet the body has total_bytes first, because
    // keys go out in alphabetical order. The exact text pins both the order and which number
    // belongs to which key.
    EXPECT_EQ(sent[0].body, R"({"total_bytes":1234,"total_files":2})");
  }
}

// ---- upload_files ----

class Batch : public ::testing::Test {
 protected:
  // A file on disk and its record.
  UpFile file(const std::string& id, const std::string& content,
              const std::string& content_type = "image/jpeg") {
    // The name on disk comes from a counter and not from the id, so two records with an equal id
    // still have separate contents. The test with two "same" files depends on this.
    auto path = dir_ / (std::to_string(next_++) + ".jpg");
    testing::write_file(path, content);
    // The hash is a made-up text, not a digest of the content, which lets the sign request be
    // checked by eye. The two empty values are folder_path and upload_quality.
    return UpFile{id,          path.string(),  id + ".jpg",  content_type,
                  "sha-" + id, content.size(), std::nullopt, std::nullopt};
  }

  // Has to run before upload(), which asks for the signing answer first. Only the "results" key is
  // filled, as the upload needs nothing else from it.
  void sign_answer(const OrderedJson& results) {
    stub_.reply("POST", SIGN, 200, OrderedJson{{"results", results}}.dump());
  }

  // A result that asks for the file's bytes at the stub's PUT address `put`.
  OrderedJson presigned(const std::string& id, const std::string& put) {
    // The upload id is derived from the address: "/p2" gives "u-p2". A complete request can
    // therefore be read back to the PUTs it stands for.
    return OrderedJson{{"client_file_id", id},
                       {"upload_url", stub_.url(put)},
                       {"upload_id", "u-" + put.substr(1)}};
  }

  Result<std::vector<UploadResult>> upload(std::vector<UpFile> files) {
    return upload_files(stub_.base(), TOKEN, "e1", "s1", std::move(files));
  }

  // Comparing as JSON text checks the four fields of each result, their order and the order of the
  // results at once, with empty optionals showing as null.
  std::string results_json(const std::vector<UploadResult>& results) {
    return OrderedJson(results).dump();
  }

  TempDir dir_;
  int next_ = 0;
  ServiceStub stub_;
};

// Optional values go out as null instead of being left out, and the keys are sorted. An empty
// result list is a success without results, and no complete request follows it.
TEST_F(Batch, SignRequestCarriesOneItemPerFileWithEveryKey) {
  UpFile a = file("a", "AAA");
  a.folder_path = "day 1/ceremony";
  a.upload_quality = "high_resolution";
  UpFile b = file("b", "BB", "image/png");
  // The file holds two bytes, so the size in the record is not checked against the disk while
  // signing. The number is the largest 64-bit unsigned value; passing through a signed integer or
  // a double would change it.
  b.size = 18446744073709551615ULL;  // passed on as given
  sign_answer(OrderedJson::array());
  auto r = upload({a, b});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->empty());
  auto sent = stub_.received("POST", SIGN);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(
      sent[0].body,
      R"({"files":[{"client_file_id":"a","content_type":"image/jpeg","filename":"a.jpg",)"
      R"("folder_path":"day 1/ceremony","sha256":"sha-a","size":3,"upload_quality":"high_resolution"},)"
      R"({"client_file_id":"b","content_type":"image/png","filename":"b.jpg","folder_path":null,)"
      R"("sha256":"sha-b","size":18446744073709551615,"upload_quality":null}],"session_id":"s1"})");
  EXPECT_TRUE(stub_.received("POST", COMPLETE).empty());
}

// One signing answer mixes the kinds of result the service can give, so that the handling of one
// is seen not to disturb its neighbours. Results follow the answer: twelve entries for nine files,
// with unknown ids reported as well.
TEST_F(Batch, EachResultIsHandledInTheServicesOrder) {
  std::vector<UpFile> files = {file("ok1", "one"),  file("dup", "d"),    file("already", "x"),
                               file("forbid", "f"), file("ok2", "two"),  file("nourl", "n"),
                               file("both", "b"),   file("strtrue", "s")};
  UpFile missing = file("gone", "g");
  // The file was created, but its record now points elsewhere, so the failure happens on reading
  // and no PUT is sent for "gone".
  missing.path = (dir_ / "no such file.jpg").string();
  files.push_back(missing);
  // No reply is set for "/both", "/stranger", "/anon" and "/gone", as no request may reach them;
  // the list of PUTs below confirms it.
  stub_.reply("PUT", "/p1", 200, "");
  stub_.reply("PUT", "/p2", 201, "ignored body");
  stub_.reply("PUT", "/forbidden", 403, "");
  stub_.reply("PUT", "/strtrue", 200, "");
  // "duplicate" counts when it is the boolean true, so the string "true" still leads to a
  // transfer. "already" counts by being present, even as null or false. Either one beats an upload
  // address, and both are honoured for ids not among the files. A media_id that is not a string,
  // like 9, becomes null.
  sign_answer(OrderedJson::array({
      presigned("ok2", "/p2"),  // the service's order, not the order of `files`
      {{"client_file_id", "dup"}, {"duplicate", true}, {"media_id", "m-dup"}},
      {{"client_file_id", "already"}, {"already", nullptr}, {"media_id", 9}},
      {{"client_file_id", "unknown-dup"}, {"already", false}},
      presigned("forbid", "/forbidden"),
      presigned("ok1", "/p1"),
      {{"client_file_id", "nourl"}, {"upload_id", "u-x"}},
      {{"client_file_id", "both"},
       {"duplicate", true},
       {"upload_url", stub_.url("/both")},
       {"upload_id", "u-both"}},
      {{"client_file_id", "strtrue"},
       {"duplicate", "true"},
       {"upload_url", stub_.url("/strtrue")},
       {"upload_id", "u-strtrue"}},
      presigned("stranger", "/stranger"),
      {{"upload_url", stub_.url("/anon")}, {"upload_id", "u-anon"}},
      presigned("gone", "/gone"),
  }));
  stub_.reply("POST", COMPLETE, 200, "{}");

  auto r = upload(files);
  ASSERT_TRUE(r.ok()) << r.error();
  // The text names the path that was tried and the system's own reason, without the "PUT" prefix
  // of a failed transfer.
  const std::string missing_text = "read " + missing.path + ": No such file or directory";
  const OrderedJson expected = OrderedJson::array({
      {{"client_file_id", "ok2"},
       {"status", "uploaded"},
       {"media_id", nullptr},
       {"error", nullptr}},
      {{"client_file_id", "dup"},
       {"status", "duplicate"},
       {"media_id", "m-dup"},
       {"error", nullptr}},
      {{"client_file_id", "already"},
       {"status", "duplicate"},
       {"media_id", nullptr},
       {"error", nullptr}},
      {{"client_file_id", "unknown-dup"},
       {"status", "duplicate"},
       {"media_id", nullptr},
       {"error", nullptr}},
      {{"client_file_id", "forbid"},
       {"status", "error"},
       {"media_id", nullptr},
       {"error", "PUT failed (403 Forbidden)"}},
      {{"client_file_id", "ok1"},
       {"status", "uploaded"},
       {"media_id", nullptr},
       {"error", nullptr}},
      {{"client_file_id", "nourl"},
       {"status", "error"},
       {"media_id", nullptr},
       {"error", "missing presign url"}},
      {{"client_file_id", "both"},
       {"status", "duplicate"},
       {"media_id", nullptr},
       {"error", nullptr}},
      {{"client_file_id", "strtrue"},
       {"status", "uploaded"},
       {"media_id", nullptr},
       {"error", nullptr}},
      {{"client_file_id", "stranger"},
       {"status", "error"},
       {"media_id", nullptr},
       {"error", "missing presign url"}},
      {{"client_file_id", ""},
       {"status", "error"},
       {"media_id", nullptr},
       {"error", "missing presign url"}},
      {{"client_file_id", "gone"},
       {"status", "error"},
       {"media_id", nullptr},
       {"error", missing_text}},
  });
  // "nourl", "stranger" and the result without an id share one text: an address is of no use
  // without a file, nor a file without an address. A result without an id is reported under "".
  EXPECT_EQ(results_json(*r), expected.dump());

  // Only the files asked for went out, each with its own bytes and content type and no token.
  std::vector<std::string> puts;
  for (const auto& req : stub_.received()) {
    if (req.method != "PUT") continue;
    puts.push_back(req.path);
    EXPECT_FALSE(req.has("Authorization"));
    EXPECT_EQ(req.header("Content-Type"), "image/jpeg");
    // A closed list of names, because presigned storage addresses may refuse a request with
    // headers they were not signed for. A new header in the PUT has to be added here on purpose.
    for (const auto& name : req.header_names()) {
      EXPECT_TRUE(name == "Host" || name == "Accept" || name == "Content-Length" ||
                  name == "Content-Type" || name == "Expect")
          << name;
    }
  }
  // The transfers run one after another in the order of the answer, and the 403 for "/forbidden"
  // does not stop the two behind it.
  EXPECT_EQ(puts, (std::vector<std::string>{"/p2", "/forbidden", "/p1", "/strtrue"}));
  EXPECT_EQ(stub_.received("PUT", "/p2")[0].body, "two");
  EXPECT_EQ(stub_.received("PUT", "/p1")[0].body, "one");

  // Complete names the finished transfers in the order they finished.
  auto complete = stub_.received("POST", COMPLETE);
  ASSERT_EQ(complete.size(), 1u);
  // "u-forbidden" was sent but refused, so its id is left out; naming it would ask the service to
  // complete bytes it does not have.
  EXPECT_EQ(complete[0].body, R"({"session_id":"s1","upload_ids":["u-p2","u-p1","u-strtrue"]})");
  EXPECT_EQ(complete[0].header("Authorization"), std::string("Bearer ") + TOKEN);
}

// A result is matched to the first file with its id, so the second file's bytes are never sent.
// Results are not merged either: two equal ones cause two PUTs and put "u-p" into the complete
// request twice.
TEST_F(Batch, TheFirstOfTwoEqualIdsIsTransferredAndARepeatedResultTwice) {
  std::vector<UpFile> files = {file("same", "first bytes"), file("same", "second bytes")};
  stub_.reply("PUT", "/p", 200, "");
  stub_.reply("POST", COMPLETE, 200, "");
  sign_answer(OrderedJson::array({presigned("same", "/p"), presigned("same", "/p")}));
  auto r = upload(files);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->size(), 2u);
  auto puts = stub_.received("PUT", "/p");
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[0].body, "first bytes");
  EXPECT_EQ(puts[1].body, "first bytes");
  EXPECT_EQ(stub_.received("POST", COMPLETE)[0].body,
            R"({"session_id":"s1","upload_ids":["u-p","u-p"]})");
}

// A 200 whose body is unreadable, or whose "results" is an object instead of an array, counts as
// an answer with no results and not as a failure. The last case has two results but nothing
// transferred: one duplicate and one without an address.
TEST_F(Batch, NoCompleteWhenNothingWasTransferred) {
  struct Case {
    const char* sign_body;
    size_t results;
  } cases[] = {
      {"not json", 0},
      {R"({"results":{"client_file_id":"a"}})", 0},
      {R"({"results":[{"client_file_id":"a","duplicate":true},{"client_file_id":"b"}]})", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sign_body);
    ServiceStub stub;
    stub.reply("POST", SIGN, 200, c.sign_body);
    auto r = upload_files(stub.base(), TOKEN, "e1", "s1", {file("a", "A"), file("b", "B")});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->size(), c.results);
    EXPECT_TRUE(stub.received("POST", COMPLETE).empty());
  }
}

// Code and message shape the text as in api_error_text, with "sign batch" as the operation. The
// whole call fails, so there are no results per file.
TEST_F(Batch, ASignRefusalEndsTheCallBeforeAnyFileIsRead) {
  struct Case {
    int status;
    const char* body;
    const char* text;
  } cases[] = {
      {401, R"({"detail":{"code":"quality_locked"}})",
       "unauthorized: session expired — sign in again in Settings"},
      {402, R"({"detail":{"code":"storage_full","message":"Storage is full."}})",
       "storage_full: Storage is full."},
      {403, R"({"detail":{"code":" quality_locked "}})",
       "quality_locked: sign batch failed (403 Forbidden)"},
      {403, R"({"detail":{"code":"upload_forbidden","message":"Uploads are closed."}})",
       "upload_forbidden: Uploads are closed."},
      {409, R"({"detail":{"code":"uploads_off"}})",
       "uploads_off: sign batch failed (409 Conflict)"},
      {500, "", "sign batch failed (500 Internal Server Error)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ServiceStub stub;
    stub.reply("POST", SIGN, c.status, c.body);
    auto r = upload_files(stub.base(), TOKEN, "e1", "s1", {file("a", "A")});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.text);
    // The sign request is the only one: neither a PUT nor a complete follows a refusal.
    EXPECT_EQ(stub.received().size(), 1u);
  }
}

// The file has been transferred by the time complete is refused, yet the caller gets the error in
// place of the results and cannot tell from it which files went through.
TEST_F(Batch, ACompleteRefusalFailsTheWholeCall) {
  struct Case {
    int status;
    const char* body;
    const char* text;
  } cases[] = {
      {507, R"({"detail":{"code":"storage_full","message":"  Storage is full. "}})",
       "storage_full: Storage is full."},
      {402, R"({"detail":{"code":"storage_full"}})",
       "storage_full: complete batch failed (402 Payment Required)"},
      {401, "", "unauthorized: session expired — sign in again in Settings"},
      {500, "", "complete batch failed (500 Internal Server Error)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ServiceStub stub;
    stub.reply("PUT", "/p", 200, "");
    // The addresses must belong to this case's own stub, which is why presigned() is not used: it
    // builds them from the fixture's stub. One brace level is the results array, the next the
    // single result, the innermost its pairs.
    stub.reply(
        "POST", SIGN, 200,
        OrderedJson{
            {"results",
             {{{"client_file_id", "a"}, {"upload_url", stub.url("/p")}, {"upload_id", "u1"}}}}}
            .dump());
    stub.reply("POST", COMPLETE, c.status, c.body);
    auto r = upload_files(stub.base(), TOKEN, "e1", "s1", {file("a", "A")});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.text);
    // A refused complete does not send the file again.
    EXPECT_EQ(stub.received("PUT", "/p").size(), 1u);
  }
}

// Two ways for complete to go wrong: an answer whose body breaks off, which still counts by its
// status, and no answer at all, which fails the call.
TEST_F(Batch, ACompleteIsJudgedByItsStatusAndAFailureToSendHasItsOwnPrefix) {
  auto sign_body = [this] {
    return OrderedJson{
        {"results",
         {{{"client_file_id", "a"}, {"upload_url", stub_.url("/p")}, {"upload_id", "u1"}}}}}
        .dump();
  };
  stub_.reply("PUT", "/p", 200, "");
  stub_.reply("POST", SIGN, 200, sign_body());
  // The status arrived and the body was cut short: only the status counts.
  stub_.on("POST", COMPLETE, [](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    // Promises 10 bytes and delivers none: returning false makes the server drop the connection
    // after the headers. The client then holds status 200 and an unfinished body.
    res.set_content_provider(10, "application/json",
                             [](size_t, size_t, httplib::DataSink&) { return false; });
  });
  auto cut = upload({file("a", "A")});
  ASSERT_TRUE(cut.ok()) << cut.error();

  http::Limits quick;
  // Shortens the time a stalled request is given, so that the hanging one ends in seconds. The
  // limits object has to stay in scope until that upload returns.
  quick.low_speed_time = std::chrono::seconds(2);
  testing::ScopedLimits limits(quick);
  stub_.hang("POST", COMPLETE);
  auto hung = upload({file("a", "A")});
  ASSERT_FALSE(hung.ok());
  // Searching backwards from position 0 is a test for "starts with". The colon marks a request
  // that got no answer; a refusal would read "complete batch failed (...)".
  EXPECT_EQ(hung.error().rfind("complete batch: ", 0), 0u) << hung.error();
  // The word "network" belongs to failed transfers, whose text starts with "PUT network: "; the
  // two must stay distinguishable.
  EXPECT_EQ(hung.error().find("network"), std::string::npos) << hung.error();
}

// Two transfers fail before reaching any service and the third succeeds, so the call as a whole is
// a success and complete names the one good upload.
TEST_F(Batch, TransferFailuresStayWithTheirFile) {
  int closed_port = 0;
  {
    // The listener takes a free port and gives it up at the end of the block, leaving an address
    // where a connection is refused. The port is what follows the last colon of its base address.
    RawListener gone("");
    closed_port = std::stoi(gone.base().substr(gone.base().rfind(':') + 1));
  }
  auto target = dir_ / "written-by-put";
  stub_.reply("PUT", "/ok", 200, "");
  stub_.reply("POST", COMPLETE, 200, "");
  sign_answer(OrderedJson::array({
      {{"client_file_id", "refused"},
       {"upload_url", "http://127.0.0.1:" + std::to_string(closed_port) + "/x"},
       {"upload_id", "u-r"}},
      {{"client_file_id", "local"},
       {"upload_url", "file://" + target.string()},
       {"upload_id", "u-l"}},
      presigned("ok", "/ok"),
  }));
  auto r = upload({file("refused", "R"), file("local", "L"), file("ok", "O")});
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->size(), 3u);
  for (int i : {0, 1}) {
    EXPECT_EQ((*r)[i].status, "error");
    EXPECT_EQ((*r)[i].error.value_or("").rfind("PUT network: ", 0), 0u) << *(*r)[i].error;
  }
  EXPECT_EQ((*r)[2].status, "uploaded");
  EXPECT_FALSE(std::filesystem::exists(target));  // a presigned address never writes a local file
  EXPECT_EQ(stub_.received("POST", COMPLETE)[0].body,
            R"({"session_id":"s1","upload_ids":["u-ok"]})");
}

class UploadCommand : public testing::AppFixture {};

// Goes through the command by name, with JSON arguments, to cover how file records are read. In an
// array the values stand in a fixed order, with the folder seventh and the quality eighth.
TEST_F(UploadCommand, FilesComeAsObjectsOrSevenAndEightValueArrays) {
  ServiceStub stub;
  auto photo = work_ / "p.jpg";
  testing::write_file(photo, "JPEG");
  stub.reply("PUT", "/p", 200, "");
  stub.reply("POST", COMPLETE, 200, "");
  // The answer has nothing for "eight", so the result list ends up with two entries for three
  // files. What became of its eighth value is seen in the sign request instead.
  stub.reply(
      "POST", SIGN, 200,
      OrderedJson{
          {"results",
           {{{"client_file_id", "obj"}, {"duplicate", true}, {"media_id", "m1"}},
            {{"client_file_id", "seven"}, {"upload_url", stub.url("/p")}, {"upload_id", "u7"}}}}}
          .dump());
  // An unknown key like "extra" is accepted and dropped. The local path is needed for reading the
  // file but does not go to the service.
  Json files = Json::array(
      {Json{{"client_file_id", "obj"},
            {"path", photo.string()},
            {"filename", "p.jpg"},
            {"content_type", "image/jpeg"},
            {"sha256", "h"},
            {"size", 4},
            {"extra", 1}},
       Json::array({"seven", photo.string(), "p.jpg", "image/jpeg", "h", 4, "sub"}),
       Json::array({"eight", photo.string(), "p.jpg", "image/jpeg", "h", 4, nullptr, "maximum"})});
  auto r = call("upload_files", Json{{"base", stub.base()},
                                     {"token", TOKEN},
                                     {"eventId", "e1"},
                                     {"sessionId", "s1"},
                                     {"files", files}});
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_EQ(r.body,
            R"([{"client_file_id":"obj","status":"duplicate","media_id":"m1","error":null},)"
            R"({"client_file_id":"seven","status":"uploaded","media_id":null,"error":null}])");
  auto sign = stub.received("POST", SIGN)[0].json();
  EXPECT_EQ(sign["files"][1]["folder_path"], "sub");
  // Seven values leave the quality out, which is sent as null just like an explicit one.
  EXPECT_EQ(sign["files"][1]["upload_quality"], nullptr);
  EXPECT_EQ(sign["files"][2]["upload_quality"], "maximum");
  EXPECT_FALSE(sign["files"][0].contains("path"));
  EXPECT_FALSE(sign["files"][0].contains("extra"));

  // Six values are one too few: in an array the folder may be null but not left out. The refusal
  // names the record type it could not read.
  auto refused = call("upload_files",
                      Json{{"base", stub.base()},
                           {"token", TOKEN},
                           {"eventId", "e1"},
                           {"sessionId", "s1"},
                           {"files", Json::array({Json::array({"a", "/p", "f", "t", "s", 1})})}});
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.body.find("struct UpFile"), std::string::npos) << refused.body;
  EXPECT_EQ(stub.received("POST", SIGN).size(), 1u);  // the refused call sent nothing
}

}  // namespace
}  // namespace snapvale
