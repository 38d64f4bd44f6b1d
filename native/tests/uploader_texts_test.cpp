// How service answers are read and how refusals become texts.
#include <gtest/gtest.h>

#include "platform/http.hpp"
#include "uploader.hpp"

namespace snapvale {
namespace {

using bridge::OrderedJson;

// The cases pass well-formed JSON here; unreadable bodies are the matter of read_json_response,
// which gets them as plain strings.
OrderedJson body(const char* text) { return OrderedJson::parse(text); }

// The text is the number, a space and the phrase. A code without a phrase keeps its number, so 419
// gives "419 <unknown status code>" and a refusal text can still quote it.
TEST(StatusText, PhraseOrUnknown) {
  struct Case {
    uint16_t status;
    const char* text;
  } cases[] = {
      {100, "100 Continue"},
      {203, "203 Non Authoritative Information"},
      {204, "204 No Content"},
      {226, "226 IM Used"},
      {304, "304 Not Modified"},
      {308, "308 Permanent Redirect"},
      {401, "401 Unauthorized"},
      {404, "404 Not Found"},
      {418, "418 I'm a teapot"},
      {422, "422 Unprocessable Entity"},
      {451, "451 Unavailable For Legal Reasons"},
      {500, "500 Internal Server Error"},
      {511, "511 Network Authentication Required"},
      {306, "306 <unknown status code>"},
      {419, "419 <unknown status code>"},
      {499, "499 <unknown status code>"},
      {509, "509 <unknown status code>"},
      {299, "299 <unknown status code>"},
  };
  for (const auto& c : cases) EXPECT_EQ(status_text(c.status), c.text);
}

TEST(ReadJsonResponse, NeverFailsAndGivesNullForUnreadableBodies) {
  struct Case {
    std::optional<std::string> body;
    const char* expected;  // the body as compact JSON
  } cases[] = {
      {std::string(R"({"b":1,"a":[true]})"), R"({"b":1,"a":[true]})"},  // order as it came
      {std::string(" 42 "), "42"},
      {std::string(""), "null"},
      {std::string("<html>busy</html>"), "null"},
      {std::string(R"({"a":1} trailing)"), "null"},
      {std::string("\"\xff\""), "null"},  // not UTF-8
      {std::nullopt, "null"},             // not received to its end
  };
  for (const auto& c : cases) {
    // The refusal status shows that a body is read on a refusal too, and that an unreadable one
    // leaves the status as it was.
    auto answer = read_json_response(http::Response{503, c.body});
    EXPECT_EQ(answer.status, 503);
    // Comparing text instead of parsed values keeps key order in the check: "b" has to come out
    // before "a", as it went in.
    EXPECT_EQ(answer.body.dump(), c.expected) << c.body.value_or("<none>");
  }
}

// The code counts in two places: error.code, and a detail that is itself a string. Letter case and
// blanks are part of the comparison, and the same word one level off, as in detail.code, does not
// match.
TEST(IsNoAccount, ExactCodeOrDetail) {
  struct Case {
    const char* body;
    bool expected;
  } cases[] = {
      {R"({"error":{"code":"no_account","message":"who?"}})", true},
      {R"({"detail":"no_account"})", true},
      {R"({"error":{"code":"No_account"}})", false},
      {R"({"error":{"code":"no_account "}})", false},
      {R"({"detail":" no_account"})", false},
      {R"({"detail":{"code":"no_account"}})", false},
      {R"({"code":"no_account"})", false},
      {R"({"error":"no_account"})", false},
      {R"(null)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_no_account(body(c.body)), c.expected) << c.body;
}

// The message is looked for in error.message, then in detail. A string ends the search even when
// blank, so "   " gives no text although detail has some, while the number 5 is passed over.
// Upper-casing can lengthen the text: "ß" becomes "SS".
TEST(OtpErrorMessage, TrimsAndUpperCasesTheFirstCharacter) {
  struct Case {
    const char* body;
    std::optional<std::string> expected;
  } cases[] = {
      {R"({"error":{"message":"  invalid code\n"}})", "Invalid code"},
      {R"({"error":{"message":"ßig trouble"}})", "SSig trouble"},
      {R"({"error":{"message":"élan"}})", "Élan"},
      {R"({"error":{"message":"\u3000 ok"}})", "Ok"},  // ideographic space is White_Space
      {R"({"error":{"message":"1 try left"}})", "1 try left"},
      {R"({"error":{"message":"   "},"detail":"has text"})", std::nullopt},
      {R"({"error":{"message":5},"detail":"code expired"})", "Code expired"},
      {R"({"error":"flat","detail":"from detail"})", "From detail"},
      {R"({"detail":{"message":"nested"}})", std::nullopt},
      {R"({"message":"top level"})", std::nullopt},
      {R"("text")", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(otp_error_message(body(c.body)), c.expected) << c.body;
}

// The order is detail.message, detail itself, then message. A blank string in an earlier place
// yields "" and hides "top"; a value of another type is skipped. Where no string is found the
// answer is "" too, not an empty optional.
TEST(ServiceMessage, FirstStringWinsEvenWhenBlank) {
  struct Case {
    const char* body;
    const char* expected;
  } cases[] = {
      {R"({"detail":{"message":" nested "},"message":"top"})", "nested"},
      {R"({"detail":{"message":"  "},"message":"top"})", ""},
      {R"({"detail":{"message":3},"message":"top"})", "top"},
      {R"({"detail":" flat detail ","message":"top"})", "flat detail"},
      {R"({"detail":[1],"message":" top "})", "top"},
      {R"({"message":false})", ""},
      {R"(null)", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(service_message(body(c.body)), c.expected) << c.body;
}

// A 401 gets its fixed text whatever the body says. Otherwise the trimmed code goes in front of
// the message, and without a message the operation's name and status take its place. A blank or
// non-string code drops the prefix, so code 7 with message "x" gives just "x".
TEST(ApiErrorText, EveryBranch) {
  struct Case {
    const char* what;
    uint16_t status;
    const char* body;
    const char* expected;
  } cases[] = {
      {"sign batch", 401, R"({"detail":{"code":"storage_full","message":"full"}})",
       "unauthorized: session expired — sign in again in Settings"},
      {"sign batch", 403, R"({"detail":{"code":" quality_locked "}})",
       "quality_locked: sign batch failed (403 Forbidden)"},
      {"sign batch", 403, R"({"detail":{"code":" quality_locked ","message":" Upgrade. "}})",
       "quality_locked: Upgrade."},
      {"complete batch", 500, "null", "complete batch failed (500 Internal Server Error)"},
      {"complete batch", 499, "null", "complete batch failed (499 <unknown status code>)"},
      {"sign batch", 400, R"({"message":"  bad batch "})", "bad batch"},
      {"sign batch", 400, R"({"detail":{"code":"  ","message":"only message"}})", "only message"},
      {"sign batch", 402, R"({"detail":{"code":7,"message":"x"}})", "x"},
      {"complete batch", 507, R"({"detail":{"code":"storage_full","message":"Storage is full."}})",
       "storage_full: Storage is full."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(api_error_text(c.what, c.status, body(c.body)), c.expected) << c.body;
  }
}

// An empty string or a number in session_id falls through to id, but two spaces count as an id and
// come back untrimmed. A body that is no object gives no id instead of failing.
TEST(ExtractSessionId, SessionIdThenId) {
  struct Case {
    const char* body;
    std::optional<std::string> expected;
  } cases[] = {
      {R"({"session_id":"s1","id":"i1"})", "s1"},
      {R"({"session_id":"","id":"i1"})", "i1"},
      {R"({"session_id":12,"id":"i1"})", "i1"},
      {R"({"session_id":"  "})", "  "},
      {R"({"id":5})", std::nullopt},
      {R"({"id":""})", std::nullopt},
      {R"([])", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_session_id(body(c.body)), c.expected) << c.body;
}

}  // namespace
}  // namespace snapvale
