// Transfers that fail in the middle of a batch: a PUT answered 500, a PUT that never gets an
// answer (the low-speed time-out ends it) and a PUT whose connection is closed under it. Each
// failure stays with its own file; the other files of the batch are sent and completed.
#include <gtest/gtest.h>

#include <chrono>

#include "support/support.hpp"
#include "uploader.hpp"
#include "uploader_stub.hpp"

namespace snapvale {
namespace {

using bridge::OrderedJson;
using testing::RawListener;
using testing::ServiceStub;

TEST(FailingTransfers, EachFailureStaysWithItsFileAndTheRestIsCompleted) {
  http::Limits quick;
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

  std::vector<UpFile> files;
  for (const char* id : {"fails", "hangs", "closed", "ok"}) {
    const std::string content(1 << 20, id[0]);
    auto path = dir / (std::string(id) + ".jpg");
    testing::write_file(path, content);
    files.push_back(UpFile{id, path.string(), std::string(id) + ".jpg", "image/jpeg", "sha",
                           content.size(), std::nullopt, std::nullopt});
  }
  auto r = upload_files(stub.base(), "token", "e1", "s1", files);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->size(), 4u);
  EXPECT_EQ((*r)[0].status, "error");
  EXPECT_EQ((*r)[0].error, "PUT failed (500 Internal Server Error)");
  for (int i : {1, 2}) {
    SCOPED_TRACE((*r)[i].client_file_id);
    EXPECT_EQ((*r)[i].status, "error");
    EXPECT_EQ((*r)[i].error.value_or("").rfind("PUT network: ", 0), 0u) << *(*r)[i].error;
  }
  EXPECT_EQ((*r)[3].status, "uploaded");
  auto completed = stub.received("POST", "/events/e1/uploads/complete/batch");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].body, R"({"session_id":"s1","upload_ids":["u-ok"]})");
}

}  // namespace
}  // namespace snapvale
