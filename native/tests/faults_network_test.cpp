// Transfers that fail in the middle of a batch: a PUT answered 500, a PUT that never gets an
// answer (the low-speed time-out ends it), a PUT whose connection is closed under it and a PUT
// whose answer trickles in (its time limit ends it). Each failure stays with its own file; the
// other files of the batch are sent and completed. A transfer's answer body is never read.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "support/support.hpp"
#include "support/uploader_stub.hpp"
#include "uploader.hpp"

namespace snapvale {
namespace {

using bridge::OrderedJson;
using testing::RawListener;
using testing::ServiceStub;
using testing::SlowListener;

// Writes one 1 KiB file for each id and returns the entries in the order of `ids`, which the tests
// rely on when they index results and requests. An id must not be empty, because its first
// character fills the file. The files lie in `dir`, so the caller keeps that directory alive until
// the upload is over.
std::vector<UpFile> files_on_disk(const testing::TempDir& dir, std::vector<std::string> ids) {
  std::vector<UpFile> files;
  for (const auto& id : ids) {
    const std::string content(1 << 10, id[0]);
    auto path = dir / (id + ".jpg");
    testing::write_file(path, content);
    files.push_back(
        UpFile{id, path.string(), id + ".jpg", "image/jpeg", "sha", content.size(), {}, {}});
  }
  return files;
}

// Builds one entry of the sign answer. The upload id is the file id behind "u-", so "ok" gives
// "u-ok", and a test can tell from the body of the complete request which files were reported as
// sent.
OrderedJson presigned(const std::string& id, const std::string& url) {
  return OrderedJson{{"client_file_id", id}, {"upload_url", url}, {"upload_id", "u-" + id}};
}

TEST(FailingTransfers, EachFailureStaysWithItsFileAndTheRestIsCompleted) {
  http::Limits quick;
  // Ends the PUT to /hangs, which gets no answer, after about a second without progress.
  quick.low_speed_time = std::chrono::seconds(1);
  testing::ScopedLimits limits(quick);
  ServiceStub stub;
  RawListener closes("");  // reads the request's head and closes while the body comes
  testing::TempDir dir;

  stub.reply("PUT", "/fails", 500, "");
  stub.hang("PUT", "/hangs");
  stub.reply("PUT", "/ok", 200, "");
  stub.reply("POST", "/events/e1/uploads/complete/batch", 200, "{}");
  auto presigned = [](const std::string& id, const std::string& url) {
    return OrderedJson{{"client_file_id", id}, {"upload_url", url}, {"upload_id", "u-" + id}};
  };
  stub.reply(
      "POST", "/events/e1/uploads/sign/batch", 200,
      OrderedJson{
          {"results",
           {presigned("fails", stub.url("/fails")), presigned("hangs", stub.url("/hangs")),
            presigned("closed", closes.base() + "/closed"), presigned("ok", stub.url("/ok"))}}}
          .dump());

  // The order of the ids fixes the result indices used below: 0 is answered 500, 1 hangs, 2 is
  // closed and 3 succeeds.
  std::vector<UpFile> files;
  for (const char* id : {"fails", "hangs", "closed", "ok"}) {
    // With 1 MiB to send, the body is still under way when the listener closes the connection.
    const std::string content(1 << 20, id[0]);
    auto path = dir / (std::string(id) + ".jpg");
    testing::write_file(path, content);
    files.push_back(UpFile{id, path.string(), std::string(id) + ".jpg", "image/jpeg", "sha",
                           content.size(), std::nullopt, std::nullopt});
  }
  auto r = upload_files(stub.base(), "token", "e1", "s1", files);
  // Three failed files still leave the call as a whole successful, since their errors sit in the
  // single results. The assertion stops the test before `r` is dereferenced without a value.
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->size(), 4u);
  EXPECT_EQ((*r)[0].status, "error");
  EXPECT_EQ((*r)[0].error, "PUT failed (500 Internal Server Error)");
  // Neither of these two transfers got an HTTP status, so their error is a network one. Only its
  // prefix is compared: `rfind` with position 0 matches nowhere but at the start, and the text
  // behind it may vary.
  for (int i : {1, 2}) {
    SCOPED_TRACE((*r)[i].client_file_id);
    EXPECT_EQ((*r)[i].status, "error");
    EXPECT_EQ((*r)[i].error.value_or("").rfind("PUT network: ", 0), 0u) << *(*r)[i].error;
  }
  EXPECT_EQ((*r)[3].status, "uploaded");
  auto completed = stub.received("POST", "/events/e1/uploads/complete/batch");
  ASSERT_EQ(completed.size(), 1u);
  // The body is compared as text, so key order and spacing count as well as the ids.
  EXPECT_EQ(completed[0].body, R"({"session_id":"s1","upload_ids":["u-ok"]})");
}

// Answers at once, or two bytes a second, as the request's first line says.
SlowListener::Reply scripted(const std::string& request, const std::string& sign_answer) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  if (request.rfind("POST /events/e1/uploads/sign/batch ", 0) == 0) {
    return {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(sign_answer.size()) +
            "\r\n\r\n" + sign_answer};
  }
  if (request.rfind("PUT /ok ", 0) == 0) return {ok};
  return {ok, 2};  // the trickling PUT, and the complete request
}

TEST(TricklingService, ATransferAndACompleteEndWithinTheirTimeLimits) {
  http::Limits quick;
  // This limit ends the complete request, while `transfer_time` ends the slow PUT; the test needs
  // both to be short.
  quick.request_time = std::chrono::seconds(1);
  quick.transfer_time = std::chrono::seconds(1);
  testing::ScopedLimits limits(quick);
  testing::TempDir dir;
  // The handler has to put the service's own address into the sign answer, but that address exists
  // only once the service has been constructed with the handler. The promise bridges this gap. It
  // and the future are declared before the service, so they outlive the handler that refers to
  // them.
  std::promise<std::string> base;
  // Shared, because the handler calls `get()` for every request and a plain future allows that
  // only once.
  std::shared_future<std::string> known_base = base.get_future().share();
  SlowListener service([&](const std::string& request) {
    const std::string b = known_base.get();
    const std::string sign =
        OrderedJson{{"results", {presigned("slow", b + "/slow"), presigned("ok", b + "/ok")}}}
            .dump();
    return scripted(request, sign);
  });
  // Must come before the upload starts, or the handler would block in `get()` and no request would
  // be answered.
  base.set_value(service.base());

  // The answer, 38 bytes at two a second, would take some twenty seconds.
  const auto started = std::chrono::steady_clock::now();
  auto r = upload_files(service.base(), "token", "e1", "s1", files_on_disk(dir, {"slow", "ok"}));
  // One full answer takes 38 / 2 = 19 seconds, so staying under 12 shows that the limits ended
  // both slow requests, with room left for a busy machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(12));
  // Unlike a failed transfer, a failed complete request fails the whole call, so there are no
  // results for single files.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("complete batch: ", 0), 0u) << r.error();
  EXPECT_NE(r.error().find("timed out"), std::string::npos) << r.error();
  auto requests = service.requests();
  // One sign, two PUTs and one complete. A repeated attempt after a time-out would raise the
  // count.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[1].rfind("PUT /slow ", 0), 0u);
  EXPECT_EQ(requests[2].rfind("PUT /ok ", 0), 0u);
  EXPECT_EQ(requests[3].rfind("POST /events/e1/uploads/complete/batch ", 0), 0u);
  // Only the transfer that was answered is completed.
  EXPECT_NE(requests[3].find(R"({"session_id":"s1","upload_ids":["u-ok"]})"), std::string::npos);
}

TEST(TricklingService, ATricklingTransferIsThatFilesError) {
  http::Limits quick;
  quick.transfer_time = std::chrono::seconds(1);
  testing::ScopedLimits limits(quick);
  testing::TempDir dir;
  ServiceStub stub;
  // Only the slow PUT goes to this listener. Signing, the other PUT and the complete request use
  // the stub, so here the call itself succeeds.
  SlowListener trickle("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 2);
  stub.reply("PUT", "/ok", 200, "");
  stub.reply("POST", "/events/e1/uploads/complete/batch", 200, "{}");
  stub.reply(
      "POST", "/events/e1/uploads/sign/batch", 200,
      OrderedJson{{"results",
                   {presigned("slow", trickle.base() + "/slow"), presigned("ok", stub.url("/ok"))}}}
          .dump());
  const auto started = std::chrono::steady_clock::now();
  auto r = upload_files(stub.base(), "token", "e1", "s1", files_on_disk(dir, {"slow", "ok"}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(12));
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].status, "error");
  // About two bytes arrive before the limit, too few for a status line, so the file gets a network
  // error although the listener was sending a 200.
  EXPECT_EQ((*r)[0].error.value_or("").rfind("PUT network: ", 0), 0u) << *(*r)[0].error;
  EXPECT_EQ((*r)[1].status, "uploaded");
  auto completed = stub.received("POST", "/events/e1/uploads/complete/batch");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].body, R"({"session_id":"s1","upload_ids":["u-ok"]})");
}

TEST(TransferAnswers, OnlyTheStatusIsReadNotTheBody) {
  const std::string ok_head = "HTTP/1.1 200 OK\r\nContent-Length: ";
  // 65 MiB, or 68157440 bytes, which the listener really sends, in contrast to the stalling case,
  // where 1000000 bytes are announced and three follow.
  const size_t big = (size_t{65} << 20);
  struct Case {
    const char* name;
    std::string answer;
  } cases[] = {
      {"a body over the answer limit",
       ok_head + std::to_string(big) + "\r\n\r\n" + std::string(big, 'x')},
      // Reading it would wait until the low-speed abort, a minute later.
      {"a body that stalls", ok_head + "1000000\r\n\r\nabc"},
  };
  // A lambda, so that a failed assertion ends only its own case.
  auto check = [](const Case& c) {
    // Directory, stub and listener are new for each case, so the single complete request expected
    // below can't come from the case before.
    testing::TempDir dir;
    ServiceStub stub;
    SlowListener put(c.answer);
    stub.reply("POST", "/events/e1/uploads/complete/batch", 200, "{}");
    stub.reply("POST", "/events/e1/uploads/sign/batch", 200,
               OrderedJson{{"results", {presigned("a", put.base() + "/a")}}}.dump());
    const auto started = std::chrono::steady_clock::now();
    auto r = upload_files(stub.base(), "token", "e1", "s1", files_on_disk(dir, {"a"}));
    // No limits are shortened here. A client that waited for the stalled body would need about a
    // minute, so 30 seconds tells the two behaviours apart.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(r->size(), 1u);
    // The 200 alone decides: the file counts as uploaded even though its answer's body was too
    // large or never arrived in full.
    EXPECT_EQ((*r)[0].status, "uploaded") << (*r)[0].error.value_or("");
    auto completed = stub.received("POST", "/events/e1/uploads/complete/batch");
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(completed[0].body, R"({"session_id":"s1","upload_ids":["u-a"]})");
  };
  for (const auto& c : cases) {
    // Adds the case's name to the failures reported from inside `check`, whose line numbers are
    // the same for both cases.
    SCOPED_TRACE(c.name);
    check(c);
  }
}

}  // namespace
}  // namespace snapvale
