// The requests as sent (methods, addresses, headers, bodies), what counts as success, and how
// failures to send, hung services and oversized answers end a command.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>

#include "support/support.hpp"
#include "support/uploader_stub.hpp"
#include "uploader.hpp"

namespace snapvale {
namespace {

using testing::RawListener;
using testing::Received;
using testing::ScopedLimits;
using testing::ServiceStub;
using testing::SlowListener;

// Drives the service client over local sockets in both directions: what a command puts on the
// wire, and how statuses, bodies, broken connections and limits turn into its result.
// every_command() reduces the commands to functions of a base address that return an error text,
// so one loop can put them all through the same failure. Scripted answers come from ServiceStub,
// cut-off or slow ones from the raw listeners. Tests that need tighter limits install them through
// ScopedLimits before any request starts.
constexpr const char* TOKEN = "tok-SECRET-42";

// Runs one service command against `base` and gives its error text, or "" on success.
using Run = std::function<std::string(const std::string& base)>;

// Needs only ok() and error(), so it serves results of differing value types.
template <class R>
std::string error_of(const R& r) {
  return r.ok() ? std::string() : r.error();
}

// The name is also the key into the table of expected requests, so a command added to
// every_command() needs a row there, or at() throws.
struct Command {
  const char* name;
  Run run;
};

// Fixed arguments make each request predictable. The five empty arguments of create_event must
// leave nothing but the title in its body, and 5'000'000'000 does not fit in 32 bits, so a
// narrowed byte count would show.
std::vector<Command> every_command() {
  return {
      {"otp_request",
       [](const std::string& b) { return error_of(otp_request(b, "+919876543210")); }},
      {"otp_verify",
       [](const std::string& b) { return error_of(otp_verify(b, "a@b.co", "1234")); }},
      {"list_events", [](const std::string& b) { return error_of(list_events(b, TOKEN)); }},
      {"create_event",
       [](const std::string& b) {
         return error_of(create_event(b, TOKEN, "Wedding", {}, {}, {}, {}, {}));
       }},
      {"fetch_rungs", [](const std::string& b) { return error_of(fetch_rungs(b, TOKEN)); }},
      {"fetch_features", [](const std::string& b) { return error_of(fetch_features(b, TOKEN)); }},
      {"fetch_client_favorites",
       [](const std::string& b) { return error_of(fetch_client_favorites(b, TOKEN, "e1")); }},
      {"create_session",
       [](const std::string& b) {
         return error_of(create_session(b, TOKEN, "e1", 3, 5'000'000'000ULL));
       }},
      {"upload_files",
       [](const std::string& b) { return error_of(upload_files(b, TOKEN, "e1", "s1", {})); }},
  };
}

// The 404 ends each command after its first request, so exactly one must arrive. An empty file
// list still produces a signing request. Bodies are compared as text, which fixes the order of
// their keys as well.
TEST(ServiceRequests, MethodAddressHeadersAndBodyAsTheTableSays) {
  struct Expected {
    const char* method;
    const char* path;
    bool authorised;
    const char* body;  // nullptr: no body
  };
  const std::map<std::string, Expected> expected = {
      {"otp_request", {"POST", "/auth/otp/request", false, R"({"identifier":"+919876543210"})"}},
      {"otp_verify",
       {"POST", "/auth/otp/verify", false, R"({"code":"1234","identifier":"a@b.co"})"}},
      {"list_events", {"GET", "/events", true, nullptr}},
      {"create_event", {"POST", "/events", true, R"({"title":"Wedding"})"}},
      {"fetch_rungs", {"GET", "/me", true, nullptr}},
      {"fetch_features", {"GET", "/me", true, nullptr}},
      {"fetch_client_favorites", {"GET", "/events/e1/client-favorites", true, nullptr}},
      {"create_session",
       {"POST", "/events/e1/uploads/session", true,
        R"({"total_bytes":5000000000,"total_files":3})"}},
      {"upload_files",
       {"POST", "/events/e1/uploads/sign/batch", true, R"({"files":[],"session_id":"s1"})"}},
  };
  // Headers the HTTP library may add by itself. Apart from Authorization and Content-Type, a
  // header outside this set fails the test, so a new one has to be entered here on purpose.
  const std::set<std::string> client_own = {"Host", "Accept", "Content-Length", "Expect"};
  for (const auto& command : every_command()) {
    SCOPED_TRACE(command.name);
    ServiceStub stub;  // answers 404 to everything
    (void)command.run(stub.base());
    auto got = stub.received();
    ASSERT_EQ(got.size(), 1u);
    const Received& r = got[0];
    const Expected& e = expected.at(command.name);
    EXPECT_EQ(r.method, e.method);
    EXPECT_EQ(r.path, e.path);
    EXPECT_EQ(r.has("Authorization"), e.authorised);
    if (e.authorised) {
      EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + TOKEN);
    }
    if (e.body != nullptr) {
      EXPECT_EQ(r.body, e.body);
      EXPECT_EQ(r.header("Content-Type"), "application/json");
    } else {
      EXPECT_EQ(r.body, "");
      EXPECT_FALSE(r.has("Content-Type"));
    }
    for (const auto& name : r.header_names()) {
      if (name == "Authorization" || name == "Content-Type") continue;
      EXPECT_TRUE(client_own.count(name)) << "unexpected header " << name;
    }
  }
}

// Base and path are joined as plain text: a base ending in "/" followed by "/events" gives
// "//events".
TEST(ServiceRequests, BaseIsUsedAsGivenSoATrailingSlashDoublesIt) {
  ServiceStub stub;
  stub.reply("GET", "//events", 200, R"({"items":[{"id":"e1"}]})");
  auto events = list_events(stub.base() + "/", TOKEN);
  ASSERT_TRUE(events.ok()) << events.error();
  EXPECT_EQ(events->size(), 1u);
  ASSERT_EQ(stub.received().size(), 1u);
  EXPECT_EQ(stub.received()[0].path, "//events");
}

// The id is percent-encoded so that a slash, question mark or hash in it cannot change the path.
// Letters, digits and - . _ ~ pass unchanged, and é is encoded byte by byte as %C3%A9. An id of
// exactly "." or ".." has its dots encoded too, since path normalisation would otherwise remove
// such a segment; "..." is an ordinary name and stays.
TEST(ServiceRequests, TheEventIdIsOnePathSegmentWhateverItHolds) {
  struct Case {
    const char* id;
    const char* segment;  // as it is sent
  } cases[] = {
      {"evt_01H-a.b~Z9", "evt_01H-a.b~Z9"},  // what the service's ids hold goes unchanged
      {"../../me?x=", "..%2F..%2Fme%3Fx%3D"},
      {"\xC3\xA9/../x", "%C3%A9%2F..%2Fx"},
      {"a b", "a%20b"},
      {"50%#frag", "50%25%23frag"},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"...", "..."},
      {"", ""},
  };
  // One real file is needed, because upload_files has to pass signing and the PUT before it sends
  // the completing request that is checked below.
  testing::TempDir dir;
  const auto photo = dir / "a.jpg";
  testing::write_file(photo, "A");
  const std::vector<UpFile> files = {
      UpFile{"a", photo.string(), "a.jpg", "image/jpeg", "sha", 1, std::nullopt, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    ServiceStub stub;
    const std::string events = std::string("/events/") + c.id;  // as the stub decodes it
    stub.reply(
        "POST", events + "/uploads/sign/batch", 200,
        bridge::OrderedJson{
            {"results",
             {{{"client_file_id", "a"}, {"upload_url", stub.url("/put")}, {"upload_id", "u1"}}}}}
            .dump());
    stub.reply("PUT", "/put", 200, "");
    stub.reply("POST", events + "/uploads/complete/batch", 200, "{}");
    (void)fetch_client_favorites(stub.base(), TOKEN, c.id);
    (void)create_session(stub.base(), TOKEN, c.id, 1, 1);
    auto uploaded = upload_files(stub.base(), TOKEN, c.id, "s1", files);
    EXPECT_TRUE(uploaded.ok()) << uploaded.error();
    std::vector<std::string> targets;
    // The target is the address still encoded; the decoded path would hide a wrong encoding. The
    // list also fixes the order of the five requests.
    for (const auto& r : stub.received()) targets.push_back(r.target);
    const std::string sent = std::string("/events/") + c.segment;
    EXPECT_EQ(targets,
              (std::vector<std::string>{sent + "/client-favorites", sent + "/uploads/session",
                                        sent + "/uploads/sign/batch", "/put",
                                        sent + "/uploads/complete/batch"}));
  }
}

TEST(ServiceRequests, EmptyTokenIsSentAsItIs) {
  ServiceStub stub;
  (void)fetch_rungs(stub.base(), "");
  ASSERT_EQ(stub.received().size(), 1u);
  // A reader drops the blank that ends the value.
  EXPECT_EQ(stub.received()[0].header("Authorization"), "Bearer");
}

// Every row offers the same session_id, so the status decides: a 400 carrying a usable id must
// still fail. The edge lies between 299 and 300.
TEST(ServiceAnswers, SuccessIsTwoHundredToTwoNinetyNine) {
  struct Case {
    int status;
    bool success;
  } cases[] = {{200, true}, {201, true}, {299, true}, {300, false}, {304, false}, {400, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    ServiceStub stub;
    stub.reply("POST", "/events/e1/uploads/session", c.status, R"({"session_id":"s9"})");
    auto r = create_session(stub.base(), TOKEN, "e1", 0, 0);
    if (c.success) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, "s9");
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), "create session failed (" + status_text(c.status) + ")");
    }
  }
}

TEST(ServiceAnswers, InterimStatusIsNeverASuccess) {
  // A 1xx answer is informational: the client waits for a final one, which never comes.
  RawListener raw("HTTP/1.1 199 Odd\r\n\r\n");
  auto r = create_session(raw.base(), TOKEN, "e1", 0, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("network: ", 0), 0u) << r.error();
}

// A null body is no error in itself; each command decides what it means. otp_request needs nothing
// from it, otp_verify misses its token and fails, and list_events gives an empty list.
TEST(ServiceAnswers, NoContentAndNonJsonBodiesGiveANullBody) {
  ServiceStub stub;
  stub.reply("POST", "/auth/otp/request", 204, "");
  stub.reply("POST", "/auth/otp/verify", 200, "<html>ok</html>");
  stub.reply("GET", "/events", 200, "not json");
  EXPECT_TRUE(otp_request(stub.base(), "x").ok());
  auto verify = otp_verify(stub.base(), "x", "1");
  ASSERT_FALSE(verify.ok());
  EXPECT_EQ(verify.error(), "no session_token in response");
  auto events = list_events(stub.base(), TOKEN);
  ASSERT_TRUE(events.ok());
  EXPECT_TRUE(events->empty());
}

// Content-Length promises 100 bytes and 18 follow. The result is still not a network error: the
// 201 fails for want of an id, the 503 is reported by its status.
TEST(ServiceAnswers, BodyCutShortAfterTheHeadersKeepsTheStatus) {
  // The status arrived; the body did not arrive whole, so it counts as null.
  RawListener cut("HTTP/1.1 201 Created\r\nContent-Length: 100\r\n\r\n{\"session_id\":\"s1\"");
  auto r = create_session(cut.base(), TOKEN, "e1", 0, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "no session id in response");

  RawListener refused("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 50\r\n\r\n{");
  auto s = create_session(refused.base(), TOKEN, "e1", 0, 0);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "create session failed (503 Service Unavailable)");
}

// Three ways to get no answer: a port without a listener, a connection closed without a reply, and
// an address without a scheme. Each must give a description after the prefix, and the token must
// not appear in it.
TEST(SendFailures, EveryCommandReportsTheClientsDescription) {
  int port = 0;
  {
    RawListener closed("");  // take a free port, then let it go
    // rfind picks the colon before the port, not the one after "http".
    port = std::stoi(closed.base().substr(closed.base().rfind(':') + 1));
  }
  const std::string nobody = "http://127.0.0.1:" + std::to_string(port);
  RawListener silent("");  // accepts, reads the request, closes without a word
  for (const auto& command : every_command()) {
    SCOPED_TRACE(command.name);
    for (const std::string& base : {nobody, silent.base(), std::string("no scheme at all")}) {
      std::string error = command.run(base);
      EXPECT_EQ(error.rfind("network: ", 0), 0u) << error;
      EXPECT_GT(error.size(), std::string("network: ").size());
      EXPECT_EQ(error.find(TOKEN), std::string::npos);
    }
  }
}

TEST(SendFailures, OnlyHttpAndHttpsAddressesAreReached) {
  std::string error = error_of(list_events("file:///etc", TOKEN));
  EXPECT_EQ(error.rfind("network: ", 0), 0u) << error;
}

TEST(SendFailures, AHungServiceEndsWithANetworkText) {
  http::Limits quick;
  // Only the stall limit is shortened here; the trickle tests below shorten request_time instead,
  // so each exercises its own limit.
  quick.low_speed_time = std::chrono::seconds(2);
  ScopedLimits limits(quick);
  ServiceStub stub;
  stub.hang("GET", "/events");
  auto started = std::chrono::steady_clock::now();
  auto r = list_events(stub.base(), TOKEN);
  auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("network: ", 0), 0u) << r.error();
  EXPECT_LT(waited, std::chrono::seconds(60));  // well before any hang would end by itself
}

TEST(SendFailures, ATricklingServiceEndsWithinTheTimeLimit) {
  http::Limits quick;
  quick.request_time = std::chrono::seconds(1);
  ScopedLimits limits(quick);
  // Two bytes a second, never slow enough for the low-speed abort: the whole answer would take
  // about twenty seconds.
  SlowListener trickle("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", 2);
  const auto started = std::chrono::steady_clock::now();
  // Declared after the limits and the listener so that it is destroyed first: the destructor of a
  // future from std::async waits for its thread, which still uses both.
  std::vector<std::pair<const char*, std::future<std::string>>> runs;
  for (const auto& command : every_command()) {
    // The async policy forces a thread for each command. A deferred run would start only at get(),
    // and the one-second waits would then add up instead of overlapping.
    runs.emplace_back(command.name, std::async(std::launch::async, command.run, trickle.base()));
  }
  for (auto& [name, run] : runs) {
    SCOPED_TRACE(name);
    std::string error = run.get();
    EXPECT_EQ(error.rfind("network: ", 0), 0u) << error;
    // Tells the time limit apart from a dropped connection, which carries the same prefix.
    EXPECT_NE(error.find("timed out"), std::string::npos) << error;
  }
  // Less than the twenty seconds a complete answer takes, so a client that merely waited for the
  // end would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
}

// The 19-byte body at two bytes a second would need about nine and a half seconds, so an end
// within seven shows the limit at work. As the 201 had already arrived, the outcome is a missing
// id and not a network text.
TEST(SendFailures, ABodyTricklingAfterTheStatusEndsWithinTheTimeLimitAndKeepsTheStatus) {
  http::Limits quick;
  quick.request_time = std::chrono::seconds(1);
  ScopedLimits limits(quick);
  const std::string head = "HTTP/1.1 201 Created\r\nContent-Length: 19\r\n\r\n";
  // The last argument exempts the head from the trickle. At two bytes a second its 44 bytes would
  // take 22 seconds, and the one-second limit would strike before there was a status to keep.
  SlowListener trickle(head + R"({"session_id":"s1"})", 2, head.size());
  const auto started = std::chrono::steady_clock::now();
  auto r = create_session(trickle.base(), TOKEN, "e1", 0, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "no session id in response");  // the body counts as null
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(7));
}

// A transfer gets transfer_time plus its size divided by transfer_min_rate, other requests the
// flat request_time. At 1000 bytes a second each byte adds a millisecond: one byte gives 10'001
// ms, and 5'000'500 bytes give 5'010'500 ms, so the half second is not rounded away. Nothing is
// sent; only the calculation is checked.
TEST(SendFailures, ATransfersTimeLimitGrowsWithItsSize) {
  http::Limits l;
  l.request_time = std::chrono::seconds(100);
  l.transfer_time = std::chrono::seconds(10);
  l.transfer_min_rate = 1000;
  const std::string big(5'000'500, 'x');
  struct Case {
    const char* method;
    size_t bytes;
    bool transfer;
    std::chrono::milliseconds limit;
  } cases[] = {
      {"GET", 0, false, std::chrono::seconds(100)},
      {"POST", big.size(), false, std::chrono::seconds(100)},  // a service request does not grow
      {"PUT", 0, true, std::chrono::seconds(10)},
      {"PUT", 1, true, std::chrono::milliseconds(10'001)},
      {"PUT", big.size(), true, std::chrono::milliseconds(10'000 + 5'000'500)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.bytes));
    http::Request request{
        c.method, "http://127.0.0.1/", {}, std::string_view(big).substr(0, c.bytes)};
    request.transfer = c.transfer;
    EXPECT_EQ(http::time_limit(request, l), c.limit);
  }
}

// The limit is inclusive: 1'048'576 blanks pass and one more is refused. The blank body that
// passes is not JSON, yet fetch_rungs still succeeds with it.
TEST(SendFailures, AnswerBodiesOverTheLimitAreRefused) {
  http::Limits small;
  small.max_body = 1 << 20;
  ScopedLimits limits(small);
  ServiceStub stub;
  stub.reply("GET", "/events", 200, std::string((1 << 20) + 1, ' '));
  stub.reply("GET", "/me", 200, std::string(1 << 20, ' '));  // exactly the limit is fine
  auto r = list_events(stub.base(), TOKEN);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "network: answer body larger than 1 MiB refused");
  EXPECT_TRUE(fetch_rungs(stub.base(), TOKEN).ok());
}

TEST(SendFailures, DefaultLimitRefusesMoreThanSixtyFourMiB) {
  EXPECT_EQ(http::limits().max_body, size_t{64} << 20);
  ServiceStub stub;
  stub.on("GET", "/me", [](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    const size_t total = (size_t{64} << 20) + 1;
    res.set_content_provider(total, "application/json",
                             [](size_t offset, size_t length, httplib::DataSink& sink) {
                               // Static because the server calls the provider after the handler
                               // has returned, when a local of the handler would be gone.
                               static const std::string chunk(1 << 16, ' ');
                               (void)offset;
                               // The body goes out in pieces of 64 KiB instead of being built
                               // whole. After 1024 full pieces one byte is left, and min() keeps
                               // the last write to that.
                               return sink.write(chunk.data(), std::min(length, chunk.size()));
                             });
  });
  auto r = fetch_features(stub.base(), TOKEN);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "network: answer body larger than 64 MiB refused");
}

// A line break would end the header and let the rest of the token pass as a second one. The check
// comes before sending, so the stub sees no request, and the error names the header without its
// value.
TEST(SendFailures, ALineBreakInTheTokenIsNeverSent) {
  ServiceStub stub;
  auto r = list_events(stub.base(), std::string(TOKEN) + "\r\nX-Injected: 1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "network: header Authorization holds a line break");
  EXPECT_TRUE(stub.received().empty());
}

}  // namespace
}  // namespace snapvale
