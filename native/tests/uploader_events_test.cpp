// Events (list_events, create_event) and the account gates (fetch_rungs, fetch_features).
#include <gtest/gtest.h>

#include "support/support.hpp"
#include "support/uploader_stub.hpp"
#include "uploader.hpp"

namespace snapvale {
namespace {

using bridge::Json;
using bridge::OrderedJson;
using testing::ServiceStub;

constexpr const char* TOKEN = "tok";

class ServiceCommand : public testing::AppFixture {
 protected:
  // Members of extra win over the base and token set here, because update overwrites equal keys.
  Json args(Json extra = Json::object()) {
    Json a{{"base", stub_.base()}, {"token", TOKEN}};
    a.update(extra);
    return a;
  }
  ServiceStub stub_;
};

// ---- events ----

TEST(ParseEvent, ReadsEachMemberByItsRule) {
  // An event needs a non-empty string id, which is kept untrimmed (" e2 "). The title is trimmed,
  // and a blank or non-string one becomes "Untitled event". An empty date stays "", while a number
  // gives null, as does the text "true" for free_mark. The role comes from my_role; a member
  // called role is ignored.
  struct Case {
    const char* value;
    const char* summary;  // compact JSON, or nullptr for none
  } cases[] = {
      {R"({"id":"e1"})",
       R"({"id":"e1","title":"Untitled event","date":null,"status":null,"role":null,"free_mark":null})"},
      {R"({"id":" e2 ","title":"  Wedding  ","date":"","status":"live","my_role":"host","free_mark":false,"role":"x"})",
       R"({"id":" e2 ","title":"Wedding","date":"","status":"live","role":"host","free_mark":false})"},
      {R"({"id":"e3","title":"   ","date":20240101,"free_mark":"true"})",
       R"({"id":"e3","title":"Untitled event","date":null,"status":null,"role":null,"free_mark":null})"},
      {R"({"id":"e4","title":7})",
       R"({"id":"e4","title":"Untitled event","date":null,"status":null,"role":null,"free_mark":null})"},
      {R"({"id":""})", nullptr},
      {R"({"id":5})", nullptr},
      {R"(["e1"])", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto e = parse_event(OrderedJson::parse(c.value));
    ASSERT_EQ(e.has_value(), c.summary != nullptr);
    if (e) {
      // OrderedJson keeps insertion order, so this text comparison also fixes the order of the
      // members.
      EXPECT_EQ(OrderedJson(*e).dump(), c.summary);
    }
  }
}

TEST_F(ServiceCommand, ListEventsKeepsUsableEventsInTheServicesOrder) {
  // The empty and the numeric id are dropped without failing the list. With e9 ahead of e1,
  // sorting by id would show up in the result.
  stub_.reply("GET", "/events", 200,
              R"({"items":[{"id":""},{"id":3},{"id":"e9","title":"B"},{"id":"e1"}]})");
  auto r = call("list_events", args());
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_EQ(
      r.body,
      R"([{"id":"e9","title":"B","date":null,"status":null,"role":null,"free_mark":null},)"
      R"({"id":"e1","title":"Untitled event","date":null,"status":null,"role":null,"free_mark":null}])");
}

// A success whose body holds no usable list counts as zero events, not as an error. A 401 gives
// the session text even though its body lists an event, and the other refusals name the status and
// leave out the service's detail.
TEST(ListEvents, AnswersByStatus) {
  struct Case {
    int status;
    const char* body;
    bool ok;
    const char* text;  // error text, or the number of events
  } cases[] = {
      {200, "not json", true, "0"},
      {200, R"({"items":{"id":"e1"}})", true, "0"},
      {204, "", true, "0"},
      {401, R"({"items":[{"id":"e1"}]})", false, "session expired — sign in again in Settings"},
      {403, "", false, "could not load events (403 Forbidden)"},
      {500, R"({"detail":"down"})", false, "could not load events (500 Internal Server Error)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    ServiceStub stub;
    stub.reply("GET", "/events", c.status, c.body);
    auto r = list_events(stub.base(), TOKEN);
    // Has to be an ASSERT, since the branch below reads the value or the error according to it.
    ASSERT_EQ(r.ok(), c.ok);
    if (r.ok()) {
      EXPECT_EQ(std::to_string(r->size()), c.text);
    } else {
      EXPECT_EQ(r.error(), c.text);
    }
  }
}

// Values are trimmed and blank ones left out, but not otherwise checked: "not a date" goes
// through. The custom type is sent only when the trimmed type is exactly "Other", so " Other "
// with " Sangeet " sends both, while "other" or a missing type drops it.
TEST(BuildEventBody, TrimsAndLeavesOutBlanks) {
  using O = std::optional<std::string>;
  struct Case {
    const char* title;
    O date, venue, type, custom, access;
    const char* body;
  } cases[] = {
      {" T ", {}, {}, {}, {}, {}, R"({"title":"T"})"},
      {"T", O(""), O("  "), O("\t"), O("x"), O(" "), R"({"title":"T"})"},
      {"T", O(" 2024-05-01 "), O(" Hall "), O(" Other "), O(" Sangeet "), O(" private "),
       R"({"access_mode":"private","custom_type":"Sangeet","date":"2024-05-01","title":"T","type":"Other","venue":"Hall"})"},
      {"T", {}, {}, O("other"), O("Sangeet"), {}, R"({"title":"T","type":"other"})"},
      {"T", {}, {}, O("Other"), O("   "), {}, R"({"title":"T","type":"Other"})"},
      {"T", {}, {}, {}, O("Sangeet"), {}, R"({"title":"T"})"},
      {"T", O("not a date"), {}, {}, {}, {}, R"({"date":"not a date","title":"T"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(bridge::dump_compact(
                  build_event_body(c.title, c.date, c.venue, c.type, c.custom, c.access)),
              c.body);
  }
}

TEST_F(ServiceCommand, CreateEventSendsTheBodyAndAnswersTheEvent) {
  stub_.reply("POST", "/events", 201, R"({"id":"e7","title":"Sangeet night","free_mark":true})");
  // The null date must be missing from the sent body. The command's eventType and customType
  // arrive at the service as type and custom_type.
  auto r = call("create_event", args({{"title", " Sangeet night "},
                                      {"date", nullptr},
                                      {"eventType", " Other "},
                                      {"customType", " Sangeet "}}));
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_EQ(
      r.body,
      R"({"id":"e7","title":"Sangeet night","date":null,"status":null,"role":null,"free_mark":true})");
  auto sent = stub_.received("POST", "/events");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"custom_type":"Sangeet","title":"Sangeet night","type":"Other"})");
}

TEST(CreateEvent, ABlankTitleSendsNothing) {
  ServiceStub stub;
  // The title mixes a space, a tab and the ideographic space U+3000, so trimming has to know more
  // than ASCII blanks. The empty request list below shows that the refusal comes before any
  // traffic.
  auto r = create_event(stub.base(), TOKEN, " \u3000\t", {}, {}, {}, {}, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "give the event a name");
  EXPECT_TRUE(stub.received().empty());
}

// Even a 2xx status is an error when the answer has no id. For refusals other than 401, a trimmed
// detail.message is used first, and a top-level message serves when there is no detail. A
// detail.message of only blanks leads to the status text, not to the top-level "top".
TEST(CreateEvent, AnswersByStatus) {
  struct Case {
    int status;
    const char* body;
    const char* text;
  } cases[] = {
      {200, R"({"title":"no id"})", "the server created the event but returned no id"},
      {201, "", "the server created the event but returned no id"},
      {401, R"({"detail":{"message":"x"}})", "session expired — sign in again in Settings"},
      {422, R"({"detail":{"code":"bad","message":"  Date is in the past. "}})",
       "Date is in the past."},
      {422, R"({"detail":{"message":"  "},"message":"top"})",
       "could not create the event (422 Unprocessable Entity)"},
      {400, R"({"message":"Title too long"})", "Title too long"},
      {503, "busy", "could not create the event (503 Service Unavailable)"},
  };
  for (const auto& c : cases) {
    // Traced by body, because 422 occurs twice.
    SCOPED_TRACE(c.body);
    ServiceStub stub;
    stub.reply("POST", "/events", c.status, c.body);
    auto r = create_event(stub.base(), TOKEN, "T", {}, {}, {}, {}, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.text);
  }
}

// ---- account gates ----

TEST_F(ServiceCommand, GatesReadTheirSectionOfMe) {
  // One answer feeds both gates, which differ in their rules. Among the rungs the 3 is dropped
  // from locked but "" stays, and an empty min_plan becomes null. Among the features the repeated
  // "a" stays, a locked that is no list becomes empty, and a min_plan of two blanks is kept.
  // Messages lose the numeric entry and come out in byte order, so "Beta" precedes "alpha".
  stub_.reply("GET", "/me", 200, R"({
    "upload_rungs": {"allowed": ["standard", "high"], "locked": ["maximum", 3, "", "original"],
                     "min_plan": "", "message": "Upgrade for more."},
    "features": {"allowed": ["a", "a"], "locked": "watched_folder_sync", "min_plan": "  ",
                 "messages": {"zeta": "Z", "alpha": "", "num": 5, "Beta": "B"}}})");
  auto rungs = call("fetch_rungs", args());
  ASSERT_TRUE(rungs.ok) << rungs.body;
  EXPECT_EQ(
      rungs.body,
      R"({"allowed":["standard","high"],"locked":["maximum","","original"],"min_plan":null,"message":"Upgrade for more."})");
  auto features = call("fetch_features", args());
  ASSERT_TRUE(features.ok) << features.body;
  EXPECT_EQ(
      features.body,
      R"({"allowed":["a","a"],"locked":[],"min_plan":"  ","messages":{"Beta":"B","alpha":"","zeta":"Z"}})");
  EXPECT_EQ(stub_.received("GET", "/me").size(), 2u);  // one request each
}

TEST(Gates, RefusalsOtherThan401GiveTheEmptyGate) {
  const char* empty_rungs = R"({"allowed":[],"locked":[],"min_plan":null,"message":null})";
  const char* empty_features = R"({"allowed":[],"locked":[],"min_plan":null,"messages":{}})";
  struct Case {
    // The 500 body carries a locked rung that must not reach the result, so a refusal's body does
    // not count. The last two rows are successes whose text or sections have the wrong form; they
    // give the same empty gates.
    int status;
    const char* body;
  } cases[] = {{500, R"({"upload_rungs":{"locked":["standard"]}})"},
               {403, ""},
               {404, "{}"},
               {200, "not json"},
               {200, R"({"upload_rungs":[],"features":"x"})"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    ServiceStub stub;
    stub.reply("GET", "/me", c.status, c.body);
    auto rungs = fetch_rungs(stub.base(), TOKEN);
    auto features = fetch_features(stub.base(), TOKEN);
    ASSERT_TRUE(rungs.ok() && features.ok());
    EXPECT_EQ(OrderedJson(*rungs).dump(), empty_rungs);
    EXPECT_EQ(OrderedJson(*features).dump(), empty_features);
  }
  // Only an expired session is reported as an error, so it is checked apart from the table.
  ServiceStub expired;
  expired.reply("GET", "/me", 401, "");
  EXPECT_EQ(fetch_rungs(expired.base(), TOKEN).error(),
            "session expired — sign in again in Settings");
  EXPECT_EQ(fetch_features(expired.base(), TOKEN).error(),
            "session expired — sign in again in Settings");
}

}  // namespace
}  // namespace snapvale
