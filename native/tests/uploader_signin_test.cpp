// Sign-in by one-time code: otp_request and otp_verify.
#include <gtest/gtest.h>

#include "support/support.hpp"
#include "support/uploader_stub.hpp"
#include "uploader.hpp"

namespace snapvale {
namespace {

using bridge::Json;
using testing::ServiceStub;

// Puts both sign-in calls through refusals and accepted answers, and checks that what the user
// typed is sent unchanged. Each refusal is served on both paths, because the two calls read an
// error body alike and differ in their fallback text. The VerifyCommand tests go through the
// command bridge instead, where the token and user become the JSON answer.
struct Refusal {
  int status;
  // A std::string, since one row holds a NUL in the middle, where a C string would end.
  std::string body;
  const char* request_text;  // what otp_request answers
  const char* verify_text;   // what otp_verify answers
};

// no_account is passed on as it is, from detail or from error.code, and wins over a message beside
// it. Other texts are trimmed and given a capital: "  wrong code, try again" becomes "Wrong code,
// try again". A blank error.message leads to the fallback text, not to detail.
TEST(SignIn, RefusalsBecomeTexts) {
  const Refusal cases[] = {
      {404, R"({"detail":"no_account"})", "no_account", "no_account"},
      {403, R"({"error":{"code":"no_account","message":"No such user"}})", "no_account",
       "no_account"},
      {400, R"({"error":{"code":"bad_code","message":"  wrong code, try again"}})",
       "Wrong code, try again", "Wrong code, try again"},
      {400, R"({"error":{"message":"   "},"detail":"ignored"})",
       "OTP request failed (400 Bad Request)", "login failed (400 Bad Request)"},
      {429, R"({"detail":"slow down"})", "Slow down", "Slow down"},
      {500, "<html>oops</html>", "OTP request failed (500 Internal Server Error)",
       "login failed (500 Internal Server Error)"},
      {401, "", "OTP request failed (401 Unauthorized)", "login failed (401 Unauthorized)"},
      {302, "", "OTP request failed (302 Found)", "login failed (302 Found)"},
      {404, std::string(R"({"detail":"no_account"})") + '\0' + "x",
       "OTP request failed (404 Not Found)", "login failed (404 Not Found)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ServiceStub stub;
    stub.reply("POST", "/auth/otp/request", c.status, c.body);
    stub.reply("POST", "/auth/otp/verify", c.status, c.body);
    auto requested = otp_request(stub.base(), "+919876543210");
    ASSERT_FALSE(requested.ok());
    EXPECT_EQ(requested.error(), c.request_text);
    auto verified = otp_verify(stub.base(), "+919876543210", "123456");
    ASSERT_FALSE(verified.ok());
    EXPECT_EQ(verified.error(), c.verify_text);
  }
}

// The status alone decides: even a 202 whose body names no_account counts as accepted.
TEST(SignIn, AcceptedRequestIgnoresTheBody) {
  for (const char* body : {"", R"({"error":{"code":"no_account"}})", "not json"}) {
    ServiceStub stub;
    stub.reply("POST", "/auth/otp/request", 202, body);
    EXPECT_TRUE(otp_request(stub.base(), "a@b.co").ok()) << body;
  }
}

// The code travels as text, so its blanks and leading zeros survive; read as a number, " 0012 "
// would become 12.
TEST(SignIn, IdentifierAndCodeAreSentUntouched) {
  ServiceStub stub;
  (void)otp_verify(stub.base(), " A@B.co ", " 0012 ");
  ASSERT_EQ(stub.received().size(), 1u);
  EXPECT_EQ(stub.received()[0].body, R"({"code":" 0012 ","identifier":" A@B.co "})");
}

class VerifyCommand : public testing::AppFixture {};

// The token must be text but may be empty. The user is passed on whatever its type, as null when
// absent, and its keys keep the order in which they came.
TEST_F(VerifyCommand, AnswersTheTokenAndTheUserAsTheyCame) {
  struct Case {
    const char* body;
    bool ok;
    const char* answer;  // the command's JSON answer, or its error text
  } cases[] = {
      {R"({"session_token":"abc","user":{"name":"Asha","id":7,"a":null}})", true,
       R"({"token":"abc","user":{"name":"Asha","id":7,"a":null}})"},
      {R"({"session_token":""})", true, R"({"token":"","user":null})"},
      {R"({"session_token":"t","user":"just text"})", true, R"({"token":"t","user":"just text"})"},
      {R"({"session_token":42,"user":{}})", false, "no session_token in response"},
      {R"({"token":"t"})", false, "no session_token in response"},
      {"", false, "no session_token in response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ServiceStub stub;
    stub.reply("POST", "/auth/otp/verify", 200, c.body);
    auto r = call("otp_verify", Json{{"base", stub.base()}, {"identifier", "x"}, {"code", "1"}});
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.body, c.answer);
  }
}

// The answer's own object counts as one level, so 511 arrays inside it reach exactly 512 and pass,
// while 512 arrays make 513. A check that recursed once per level could run out of stack on the
// row with a million.
TEST_F(VerifyCommand, UserNestedPastTheLimitIsRefused) {
  auto nested = [](size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  struct Case {
    size_t levels;  // of the user inside the answer's object
    bool ok;
  } cases[] = {{511, true}, {512, false}, {1000000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.levels);
    ServiceStub stub;
    const std::string user = nested(c.levels);
    stub.reply("POST", "/auth/otp/verify", 200, R"({"session_token":"t","user":)" + user + "}");
    auto r = call("otp_verify", Json{{"base", stub.base()}, {"identifier", "x"}, {"code", "1"}});
    EXPECT_EQ(r.ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(r.body, R"({"token":"t","user":)" + user + "}");
    } else {
      EXPECT_EQ(r.body, "network: the service's answer nests deeper than 512 levels");
    }
  }
}

// There is nothing to return, so success is the JSON value null and not an empty text.
TEST_F(VerifyCommand, OtpRequestAnswersNull) {
  ServiceStub stub;
  stub.reply("POST", "/auth/otp/request", 200, "{}");
  auto r = call("otp_request", Json{{"base", stub.base()}, {"identifier", "x"}});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.body, "null");
}

}  // namespace
}  // namespace snapvale
