// Client favourites read from the service.
#include <gtest/gtest.h>

#include "support/support.hpp"
#include "support/uploader_stub.hpp"
#include "uploader.hpp"

namespace snapvale {
namespace {

using bridge::Json;
using bridge::OrderedJson;
using testing::ServiceStub;

// Checks how the service's per-client selections become groups plus one combined list of file
// names. The first test goes through the command bridge and compares the serialized answer; the
// second calls fetch_client_favorites directly with a status and body per row. Both register their
// answer under this path, so the calls must keep the event id e1.
const std::string PATH = "/events/e1/client-favorites";

class FavoritesCommand : public testing::AppFixture {};

// Groups keep repeated names, while "all" holds the first spelling of each, compared without
// regard to case and beyond ASCII: été.jpg falls under ÉTÉ.JPG. Of Ravi's six media entries two
// remain, because a blank name, a number, an object without filename and a bare string are
// dropped.
TEST_F(FavoritesCommand, GroupsByClientAndListsEachNameOnce) {
  ServiceStub stub;
  stub.reply("GET", PATH, 200, R"({"items":[
    {"user":{"name":"Asha"},"media":[{"filename":"IMG_7.JPG"},{"filename":"IMG_9.JPG"},{"filename":"IMG_7.JPG"}]},
    {"user":{"name":"  Ravi  "},"media":[{"filename":"img_7.jpg"},{"filename":"   "},{"filename":3},{"name":"x.jpg"},"y.jpg",{"filename":" spaced.jpg "}]},
    {"user":{"name":"  "},"media":[{"filename":"ÉTÉ.JPG"}]},
    {"user":{"name":5}},
    {"media":[{"filename":"été.jpg"}]},
    "not an item"
  ]})");
  auto r = call("fetch_client_favorites",
                Json{{"base", stub.base()}, {"token", "t"}, {"eventId", "e1"}});
  ASSERT_TRUE(r.ok) << r.body;
  const OrderedJson expected{
      {"groups",
       {{{"client", "Asha"}, {"count", 3}, {"filenames", {"IMG_7.JPG", "IMG_9.JPG", "IMG_7.JPG"}}},
        {{"client", "  Ravi  "}, {"count", 2}, {"filenames", {"img_7.jpg", " spaced.jpg "}}},
        {{"client", "Client"}, {"count", 1}, {"filenames", {"ÉTÉ.JPG"}}},
        {{"client", "Client"}, {"count", 0}, {"filenames", Json::array()}},
        {{"client", "Client"}, {"count", 1}, {"filenames", {"été.jpg"}}},
        {{"client", "Client"}, {"count", 0}, {"filenames", Json::array()}}}},
      {"all", {"IMG_7.JPG", "IMG_9.JPG", " spaced.jpg ", "ÉTÉ.JPG"}}};
  // Comparing the dumps also pins the key order, hence the OrderedJson.
  EXPECT_EQ(r.body, expected.dump());
}

// On success an unreadable body, or items that is no array, gives empty lists. A 402 passes the
// service's message on untrimmed unless it is missing, blank or not text; a 403 ignores it.
TEST(FetchClientFavorites, AnswersByStatus) {
  struct Case {
    int status;
    const char* body;
    bool ok;
    const char* text;  // error text, or the answer as JSON
  } cases[] = {
      {200, "not json", true, R"({"groups":[],"all":[]})"},
      {204, "", true, R"({"groups":[],"all":[]})"},
      {200, R"({"items":{"user":{}}})", true, R"({"groups":[],"all":[]})"},
      {401, "", false, "session expired — sign in again in Settings"},
      {402, R"({"error":{"message":" Selections need the Pro plan. "}})", false,
       " Selections need the Pro plan. "},
      {402, "", false, "Album selection is on paid plans."},
      {402, R"({"error":{"message":7}})", false, "Album selection is on paid plans."},
      {402, R"({"error":{"message":""}})", false, "Album selection is on paid plans."},
      {402, R"({"error":{"message":"  "}})", false, "Album selection is on paid plans."},
      {403, R"({"error":{"message":"no"}})", false,
       "only the event's owner or host can read client favourites"},
      {404, "", false, "could not load favourites (404 Not Found)"},
      {302, "", false, "could not load favourites (302 Found)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ServiceStub stub;
    stub.reply("GET", PATH, c.status, c.body);
    auto r = fetch_client_favorites(stub.base(), "t", "e1");
    ASSERT_EQ(r.ok(), c.ok);
    EXPECT_EQ(r.ok() ? OrderedJson(*r).dump() : r.error(), c.text);
  }
}

}  // namespace
}  // namespace snapvale
