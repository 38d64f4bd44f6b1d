/*
 * Checks the way from a call's JSON text to a command handler and back. The lower layers are
 * tested alone first: single arguments, records inside lists, the strict reader with its limit of
 * 512 levels, and the cutting of a call into its name and argument text. A small table of test
 * handlers then goes through the dispatcher, the real command table is checked through the
 * application fixture, and last a headless host is fed lines and its answers are matched by id.
 * Refusal texts are compared closely, since the caller gets them as the answer.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "bridge/args.hpp"
#include "bridge/dispatch.hpp"
#include "bridge/records.hpp"
#include "support/headless.hpp"
#include "support/support.hpp"
#include "text.hpp"

namespace snapvale {
namespace {

using bridge::Json;
using testing::AppFixture;

// `levels` arrays, one inside the other, around `inner`.
std::string nested(size_t levels, std::string_view inner = "") {
  // The text is built flat, without recursion, so a million levels cost the test two million bytes
  // and no stack. For example nested(2, "1") gives [[1]].
  return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

// ---- argument readers, one table per type ----

struct ReadCase {
  const char* args;  // the argument object
  bool accepted;
  const char* error_part;  // a part of the refusal text
};

// Reads the key `k` of each case as a T and compares the outcome. A refusal must name the command,
// the key in backquotes and the case's own part; accepted cases leave that part empty because it
// is not looked at.
template <class T>
void check_reads(const char* command, const std::vector<ReadCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto args = bridge::parse_arguments(c.args);
    ASSERT_TRUE(args.has_value());
    auto r = bridge::read_arg<T>(*args, command, "k");
    EXPECT_EQ(r.ok(), c.accepted) << (r.ok() ? "" : r.error());
    if (!r.ok()) {
      EXPECT_NE(r.error().find(command), std::string::npos) << r.error();
      EXPECT_NE(r.error().find("`k`"), std::string::npos) << r.error();
      EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
    }
  }
}

TEST(ArgReaders, Text) {
  check_reads<std::string>("cmd_a",
                           {{R"({"k":"x"})", true, ""},
                            {R"({"k":""})", true, ""},
                            {R"({})", false, "missing required key `k`"},
                            {R"({"k":null})", false, "invalid type: null, expected a string"},
                            {R"({"k":5})", false, "integer `5`"},
                            {R"({"k":true})", false, "boolean `true`"}});
}

// Null and a missing key both succeed with an empty optional. Being optional excuses absence but
// not a wrong type: the number 1 is still refused.
TEST(ArgReaders, OptionalTextTreatsNullAndMissingAsAbsent) {
  auto absent =
      bridge::read_arg<std::optional<std::string>>(Json::parse(R"({"k":null})"), "c", "k");
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->has_value());
  auto missing = bridge::read_arg<std::optional<std::string>>(Json::object(), "c", "k");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
  check_reads<std::optional<std::string>>("c", {{R"({"k":1})", false, "expected a string"}});
}

TEST(ArgReaders, Boolean) {
  check_reads<bool>("c", {{R"({"k":false})", true, ""},
                          {R"({"k":"true"})", false, "string \"true\", expected a boolean"},
                          {R"({"k":1})", false, "expected a boolean"},
                          {R"({"k":null})", false, "null"}});
  check_reads<std::optional<bool>>(
      "c", {{R"({"k":null})", true, ""}, {R"({"k":"no"})", false, "expected a boolean"}});
}

// The range ends are exact: 4294967295 is 2^32 - 1 and passes, one more is refused. The written
// form counts as well as the value, so 1.0 and -0 are refused even though both equal an acceptable
// integer.
TEST(ArgReaders, UnsignedNumbers) {
  check_reads<uint32_t>("c", {{R"({"k":0})", true, ""},
                              {R"({"k":4294967295})", true, ""},
                              {R"({"k":4294967296})", false, "expected an unsigned 32-bit"},
                              {R"({"k":-1})", false, "invalid value: integer `-1`"},
                              {R"({"k":2.5})", false, "floating point `2.5`"},
                              {R"({"k":1.0})", false, "floating point"},
                              {R"({"k":"7"})", false, "string"},
                              {R"({"k":-0})", false, "expected an unsigned 32-bit"}});
  // 18446744073709551615 is 2^64 - 1. The next number fits no 64-bit integer and is read as
  // floating point, which is why its refusal speaks of a floating point value and not of the
  // range.
  check_reads<uint64_t>("c", {{R"({"k":18446744073709551615})", true, ""},
                              {R"({"k":18446744073709551616})", false, "floating point"},
                              {R"({"k":-5})", false, "expected an unsigned 64-bit"},
                              {R"({"k":-0})", false, "expected an unsigned 64-bit"}});
  auto max = bridge::read_arg<uint64_t>(Json::parse(R"({"k":18446744073709551615})"), "c", "k");
  EXPECT_EQ(*max, 18446744073709551615ull);
  check_reads<std::optional<uint64_t>>("c", {{R"({"k":null})", true, ""},
                                             {R"({})", true, ""},
                                             {R"({"k":-1})", false, "integer `-1`"},
                                             {R"({"k":-0})", false, "expected an unsigned"}});
}

TEST(ArgReaders, LongValuesAreQuotedByTheirBeginning) {
  // 1 << 20 is 1048576 bytes, the size the refusal must report after the first 64 characters and
  // the ellipsis. Quoting the value whole would send a megabyte back as an error text.
  const std::string huge(1 << 20, 'a');
  auto r = bridge::read_arg<bool>(Json{{"k", huge}}, "cmd", "k");
  ASSERT_FALSE(r.ok());
  EXPECT_LT(r.error().size(), 200u) << r.error().substr(0, 300);
  EXPECT_NE(r.error().find("string \"" + std::string(64, 'a') + "\u2026\" (1048576 bytes)"),
            std::string::npos)
      << r.error();
  // Cut between characters, never inside one.
  std::string accents;
  // Each accented letter takes two bytes in UTF-8, so a hundred of them are reported as 200 bytes:
  // the size counts bytes, not characters.
  for (int i = 0; i < 100; ++i) accents += "\u00e9";
  auto e = bridge::read_arg<bool>(Json{{"k", accents}}, "cmd", "k");
  ASSERT_FALSE(e.ok());
  EXPECT_TRUE(is_valid_utf8(e.error()));
  EXPECT_NE(e.error().find("(200 bytes)"), std::string::npos) << e.error();
  // A short value is quoted whole, without a size.
  auto s = bridge::read_arg<bool>(Json{{"k", std::string(64, 'b')}}, "cmd", "k");
  EXPECT_EQ(s.error(), "command cmd: invalid argument `k`: invalid type: string \"" +
                           std::string(64, 'b') + "\", expected a boolean");
  EXPECT_LT(bridge::unknown_command_text(huge).size(), 200u);
}

// Elements are counted from 0, so ["a",2] fails at item 1. A lone string is not taken for a list
// of one, and null is not taken for an empty list.
TEST(ArgReaders, ArraysReadEveryElement) {
  check_reads<std::vector<std::string>>("c", {{R"({"k":[]})", true, ""},
                                              {R"({"k":["a","b"]})", true, ""},
                                              {R"({"k":["a",2]})", false, "item 1"},
                                              {R"({"k":"a"})", false, "expected a sequence"},
                                              {R"({"k":null})", false, "null"}});
}

// ---- records inside lists ----

template <class T>
bridge::Mismatch read_record(const char* text) {
  T out{};
  auto v = bridge::parse_arguments(text);
  EXPECT_TRUE(v.has_value()) << text;
  return read_bridge(*v, out);
}

// The four values are told apart by position alone: path, size, time, status. The size is the
// largest 64-bit number, which a detour through a floating point value would round.
TEST(RecordReaders, MarkEntryIsAnArrayOfFour) {
  MarkEntry e;
  ASSERT_FALSE(read_bridge(Json::parse(R"(["a/b.jpg", 18446744073709551615, 5, "uploaded"])"), e));
  EXPECT_EQ(e.rel_path, "a/b.jpg");
  EXPECT_EQ(e.size, 18446744073709551615ull);
  EXPECT_EQ(e.mtime_ms, 5u);
  EXPECT_EQ(e.status, "uploaded");
  // The length must be exactly four. A bad element is still reported under its field name, as -0
  // in third place shows with `mtime_ms`, and an object with the right names is refused as a map.
  struct Case {
    const char* text;
    const char* error_part;
  } cases[] = {
      {R"(["a", 1, 2])", "invalid length 3"},
      {R"(["a", 1, 2, "x", 5])", "invalid length 5"},
      {R"(["a", -1, 2, "x"])", "integer `-1`"},
      {R"(["a", 1, -0, "x"])", "field `mtime_ms`"},
      {R"(["a", 1.5, 2, "x"])", "floating point"},
      {R"([1, 1, 2, "x"])", "expected a string"},
      {R"({"rel_path":"a","size":1,"mtime_ms":2,"status":"x"})", "invalid type: map"},
  };
  for (const auto& c : cases) {
    auto m = read_record<MarkEntry>(c.text);
    ASSERT_TRUE(m.has_value()) << c.text;
    EXPECT_NE(m->find(c.error_part), std::string::npos) << *m;
  }
}

// In an object the order of the keys does not matter and an unknown key such as `extra` is
// skipped; in a pair the first value is `from`. The same p is read into twice, so the second read
// must replace both fields.
TEST(RecordReaders, RenamePlanAsObjectOrPair) {
  RenamePlan p;
  ASSERT_FALSE(read_bridge(Json::parse(R"({"to":"/b","from":"/a","extra":1})"), p));
  EXPECT_EQ(p.from, "/a");
  EXPECT_EQ(p.to, "/b");
  ASSERT_FALSE(read_bridge(Json::parse(R"(["/c","/d"])"), p));
  EXPECT_EQ(p.from, "/c");
  EXPECT_EQ(p.to, "/d");
  // A duplicate `from` is refused and not settled by taking the last one, which would rename a
  // file other than the one the first key names.
  struct Case {
    const char* text;
    const char* error_part;
  } cases[] = {
      {R"({"from":"/a"})", "missing field `to`"},
      {R"({"from":"/a","to":"/b","from":"/c"})", "duplicate field `from`"},
      {R"(["/a"])", "invalid length 1, expected struct RenamePlan"},
      {R"(["/a","/b","/c"])", "invalid length 3"},
      {R"("x")", "expected struct RenamePlan"},
      {R"({"from":"/a","to":null})", "field `to`"},
  };
  for (const auto& c : cases) {
    auto m = read_record<RenamePlan>(c.text);
    ASSERT_TRUE(m.has_value()) << c.text;
    EXPECT_NE(m->find(c.error_part), std::string::npos) << *m;
  }
}

// `folder_path` may be null and `upload_quality` may be left out, in the object as well as at the
// end of the array, so arrays of seven and of eight values are both read.
TEST(RecordReaders, UpFileAsObjectOrSevenOrEightValues) {
  UpFile f;
  ASSERT_FALSE(read_bridge(
      Json::parse(
          R"({"client_file_id":"c","path":"/p","filename":"f.jpg","content_type":"image/jpeg",
                    "sha256":"ab","size":3,"folder_path":null,"other":true})"),
      f));
  EXPECT_EQ(f.size, 3u);
  EXPECT_FALSE(f.folder_path.has_value());
  EXPECT_FALSE(f.upload_quality.has_value());
  ASSERT_FALSE(read_bridge(Json::parse(R"(["c","/p","f","t","s",1,"dir"])"), f));
  EXPECT_EQ(f.folder_path, "dir");
  EXPECT_FALSE(f.upload_quality.has_value());
  ASSERT_FALSE(read_bridge(Json::parse(R"(["c","/p","f","t","s",1,null,"high"])"), f));
  EXPECT_EQ(f.upload_quality, "high");
  struct Case {
    const char* text;
    const char* error_part;
  } cases[] = {
      {R"(["c","/p","f","t","s",1])", "invalid length 6, expected struct UpFile"},
      {R"(["c","/p","f","t","s",1,null,null,null])", "invalid length 9"},
      {R"({"client_file_id":"c","path":"/p","filename":"f","content_type":"t","sha256":"s"})",
       "missing field `size`"},
      {R"({"client_file_id":"c","client_file_id":"d","path":"/p","filename":"f","content_type":"t","sha256":"s","size":1})",
       "duplicate field `client_file_id`"},
      {R"(7)", "expected struct UpFile"},
  };
  for (const auto& c : cases) {
    auto m = read_record<UpFile>(c.text);
    ASSERT_TRUE(m.has_value()) << c.text;
    EXPECT_NE(m->find(c.error_part), std::string::npos) << *m;
  }
}

// ---- the strict reader ----

TEST(StrictJson, RefusesTrailingTextAndMarksDuplicates) {
  EXPECT_FALSE(bridge::parse_strict("[1] x").has_value());
  EXPECT_FALSE(bridge::parse_strict("").has_value());
  EXPECT_TRUE(bridge::parse_strict("  {\"a\":1}\n").has_value());
  // Duplicate keys do not stop the parsing. The last value wins, so `a` reads 3, and the object
  // that held the repeat remembers the key; the inner object keeps its own mark, `c`, apart from
  // the outer one.
  auto v = bridge::parse_strict(R"({"a":1,"b":{"c":1,"c":2},"a":3})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(bridge::duplicate_key(*v), "a");
  EXPECT_EQ((*v)["a"], 3);
  EXPECT_EQ(bridge::duplicate_key((*v)["b"]), "c");
  EXPECT_EQ((*v)["b"]["c"], 2);
  EXPECT_FALSE(bridge::duplicate_key(*bridge::parse_strict(R"({"x":[{"y":1},{"y":2}]})")));
}

TEST(StrictJson, ReadsTheWholeTextAndRefusesNestingPastTheLimit) {
  // 513 objects, each the value of the one around it, go one past the limit of 512 just as 513
  // arrays do.
  std::string objects;
  for (int i = 0; i < 513; ++i) objects += "{\"a\":";
  objects += '1';
  objects.append(513, '}');
  // The texts with a zero byte are given with their lengths, because a plain C string would end at
  // the zero and parse as a complete value. They must fail without being called too deep, so the
  // two reasons for a refusal stay apart.
  const struct Case {
    std::string name;
    std::string text;
    bool parses;
    bool too_deep;
  } cases[] = {
      {"nested to the limit", nested(512), true, false},
      {"one level more", nested(513), false, true},
      {"a million levels", nested(1000000), false, true},
      {"objects count alike", objects, false, true},
      {"a zero byte after an array", std::string("[1]\0x", 5), false, false},
      {"a zero byte after an object", std::string("{}\0{}", 5), false, false},
      {"a zero byte alone after the value", std::string("[1]\0", 4), false, false},
      {"an escaped zero inside a string", R"(["a\u0000b"])", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bridge::parse_strict(c.text).has_value(), c.parses);
    EXPECT_EQ(bridge::nests_too_deep(c.text), c.too_deep);
  }
}

TEST(ArgumentJson, OnlyTheMemberThatNestsTooDeepIsRefused) {
  // The argument object is a level itself: `edge` with 511 arrays reaches 512 in all and is kept,
  // while `inner` has an object and 600 arrays below it and goes past. The million levels of
  // `deep` stand first, so the reader has to get past them to reach `text` and `edge`.
  const std::string text = R"({"deep":)" + nested(1000000) + R"(,"text":"x","inner":{"d":)" +
                           nested(600) + R"(},"edge":)" + nested(511) + "}";
  auto args = bridge::parse_arguments(text);
  ASSERT_TRUE(args.has_value());
  for (const char* key : {"deep", "inner"}) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(bridge::too_deep(*args, key));
    // Read as an optional list, which would accept an absent member: one dropped for its depth
    // must give the refusal and not pass for absent.
    auto r = bridge::read_arg<std::optional<std::vector<std::string>>>(*args, "cmd", key);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(),
              fmt::format("command cmd: invalid argument `{}`: nests deeper than 512 levels", key));
  }
  EXPECT_FALSE(bridge::too_deep(*args, "edge"));
  EXPECT_EQ(bridge::read_arg<std::string>(*args, "cmd", "text").value(), "x");
  // An outer value that is no object has no member to drop.
  EXPECT_FALSE(bridge::parse_arguments(nested(513)).has_value());
  EXPECT_FALSE(bridge::parse_arguments(std::string("{}\0", 3)).has_value());
}

TEST(CallText, CutsOutTheArgumentsUntouched) {
  // The arguments come back as the text that was sent, blanks and repeated keys included, so a
  // later reader can still see the repeat. In the second row the quoted braces must not end the
  // object early, and the escaped name is read as c. Missing or null arguments become {}.
  const struct Case {
    const char* text;
    const char* name;  // nullptr: refused
    const char* args;  // the arguments' text, or the refusal
  } cases[] = {
      {R"({"cmd":"c","args":{"a":1,"a":2}})", "c", R"({"a":1,"a":2})"},
      {R"( { "args" : { "s" : "}\"{" } , "cmd" : "\u0063" } )", "c", R"({ "s" : "}\"{" })"},
      {R"({"cmd":"c"})", "c", "{}"},
      {R"({"cmd":"c","args":null})", "c", "{}"},
      {R"({"cmd":"c","args":[1]})", nullptr, "bad call of c: args must be an object"},
      {R"({"cmd":"c","args":5})", nullptr, "bad call of c: args must be an object"},
      {R"({"cmd":5,"args":{}})", nullptr, "bad call: expected {cmd, args}"},
      {R"({"args":{}})", nullptr, "bad call: expected {cmd, args}"},
      {R"(["cmd","c"])", nullptr, "bad call: expected {cmd, args}"},
      {R"({"cmd":"c","args":{})", nullptr, "bad call: expected {cmd, args}"},
      {"not json", nullptr, "bad call: expected {cmd, args}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto call = bridge::read_call(bridge::object_members(c.text));
    if (c.name == nullptr) {
      ASSERT_FALSE(call.ok());
      EXPECT_EQ(call.error(), c.args);
    } else {
      ASSERT_TRUE(call.ok()) << call.error();
      EXPECT_EQ(call->name, c.name);
      EXPECT_EQ(call->args, c.args);
    }
  }
  auto members = bridge::object_members(std::string(R"({"cmd":"c"})") + '\0' + "{}");
  EXPECT_FALSE(members.has_value());
}

// ---- the dispatcher over a table of test commands ----

Result<std::string> echo(std::string text, uint32_t delay_ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
  return text;
}
Result<std::string> refuse(std::string text) { return fail("refused: {}", text); }
Status nothing() { return {}; }
// Counts the runs of the handler below, to show that a refused call never reached it. It lives as
// long as the process, so each test that reads it sets it to 0 first; being atomic, it may be
// raised from another thread than the test's.
std::atomic<int> ran{0};
Status counting(bool) {
  ++ran;
  return {};
}

// Gives the tests a small table of their own and turns the dispatcher's callback into a future.
// send writes a Json value out as text, while send_raw passes its text on as it is, for input that
// must reach the reader exactly as written.
class Dispatcher : public AppFixture {
 protected:
  // The keys go to the handler's parameters by position: `text` and `delayMs` are the two
  // parameters of echo, in that order. The order also decides which bad argument is reported
  // first.
  std::vector<bridge::Command> table = {
      bridge::command("echo", echo, bridge::keys("text", "delayMs")),
      bridge::command("refuse", refuse, bridge::keys("text")),
      bridge::command("nothing", nothing, bridge::keys()),
      bridge::command("counting", counting, bridge::keys("flag")),
  };

  std::future<bridge::Answer> send(std::string_view name, const Json& args, bool* known) {
    return send_raw(name, args.dump(), known);
  }
  std::future<bridge::Answer> send_raw(std::string_view name, std::string args, bool* known) {
    // The callback shares ownership of the promise, so it is still there when the answer comes
    // after this function has returned.
    auto promise = std::make_shared<std::promise<bridge::Answer>>();
    auto future = promise->get_future();
    *known = bridge::dispatch_command(table, *app_, name, std::move(args),
                                      [promise](bridge::Answer a) { promise->set_value(a); });
    return future;
  }
};

TEST_F(Dispatcher, AnswersSuccessAsCompactJsonAndFailureAsText) {
  bool known = false;
  auto a = send("echo", {{"text", "hi \"x\""}, {"delayMs", 0}}, &known).get();
  EXPECT_TRUE(known);
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.body, R"("hi \"x\"")");
  auto b = send("refuse", {{"text", "no"}}, &known).get();
  EXPECT_FALSE(b.ok);
  EXPECT_EQ(b.body, "refused: no");
  auto c = send("nothing", Json::object(), &known).get();
  EXPECT_TRUE(c.ok);
  EXPECT_EQ(c.body, "null");
}

TEST_F(Dispatcher, RefusedArgumentStopsBeforeTheHandler) {
  ran = 0;
  bool known = false;
  auto a = send("counting", {{"flag", "yes"}}, &known).get();
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.body,
            "command counting: invalid argument `flag`: invalid type: string \"yes\", expected a "
            "boolean");
  auto b = send("counting", Json::object(), &known).get();
  EXPECT_EQ(b.body, "command counting: invalid argument `flag`: missing required key `flag`");
  EXPECT_EQ(ran.load(), 0);
  auto c = send("counting", {{"flag", true}, {"unknown", [] { return Json::array(); }()}}, &known);
  EXPECT_TRUE(c.get().ok);
  EXPECT_EQ(ran.load(), 1);
}

// The same million levels are refused in `text`, which echo reads, and passed over in `unread`,
// which the counting handler does not ask for; that call runs and counts.
TEST_F(Dispatcher, ArgumentNestedTooDeepIsRefusedByNameAndIgnoredWhenUnread) {
  ran = 0;
  bool known = false;
  auto a = send_raw("echo", R"({"text":)" + nested(1000000) + R"(,"delayMs":0})", &known).get();
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.body, "command echo: invalid argument `text`: nests deeper than 512 levels");
  auto b = send_raw("counting", R"({"flag":true,"unread":)" + nested(1000000) + "}", &known).get();
  EXPECT_TRUE(b.ok) << b.body;
  EXPECT_EQ(ran.load(), 1);
}

TEST_F(Dispatcher, FirstRefusedArgumentInTableOrderIsNamed) {
  bool known = false;
  // Both arguments are bad: `text` is missing and `delayMs` is negative. The answer names `text`,
  // the first in the table, although it was not sent.
  auto a = send("echo", {{"delayMs", -1}}, &known).get();
  EXPECT_NE(a.body.find("`text`"), std::string::npos) << a.body;
}

TEST_F(Dispatcher, ManyConcurrentCallsAreEachAnsweredOnceWithTheirOwnAnswer) {
  constexpr int kCalls = 200;
  std::vector<std::future<bridge::Answer>> answers;
  for (int i = 0; i < kCalls; ++i) {
    bool known = false;
    // (200 - i) % 7 gives delays from 0 to 6 ms that fall and then jump: 4, 3, 2, 1, 0, 6 for the
    // first six calls. Later calls can so overtake earlier ones where they run side by side, and
    // an answer given to the wrong caller would show in its text.
    answers.push_back(send(
        "echo", {{"text", "call " + std::to_string(i)}, {"delayMs", (kCalls - i) % 7}}, &known));
  }
  for (int i = 0; i < kCalls; ++i) {
    auto a = answers[i].get();  // a second answer would throw inside the responder
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.body, "\"call " + std::to_string(i) + "\"");
  }
}

// ---- the real table ----

class CommandTable : public AppFixture {};

TEST_F(CommandTable, HoldsTheThirtyNamesOnce) {
  auto table = bridge::command_table();
  EXPECT_EQ(table.size(), 30u);
  std::set<std::string_view> names;
  for (const auto& c : table) {
    EXPECT_TRUE(names.insert(c.name).second) << c.name;
    EXPECT_GE(c.name.size(), 8u);
    EXPECT_LE(c.name.size(), 25u);
  }
}

// The description is what the page's wrappers are checked against: one line per command in
// table order, the keys in the handler's order with their optionality.
TEST_F(CommandTable, DescribesEveryCommandWithItsKeysInOrder) {
  std::istringstream lines(bridge::describe_commands(bridge::command_table()));
  std::vector<Json> rows;
  for (std::string line; std::getline(lines, line);) rows.push_back(Json::parse(line));
  auto table = bridge::command_table();
  ASSERT_EQ(rows.size(), table.size());
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i]["name"], table[i].name);
  // Gives the keys as text, so that their order counts in the comparison; an unknown name gives an
  // empty string, which matches no expected list.
  auto keys_of = [&](std::string_view name) {
    for (const Json& row : rows) {
      if (row["name"] == name) return row["keys"].dump();
    }
    return std::string();
  };
  EXPECT_EQ(keys_of("compress_tier"),
            R"([{"key":"srcPath","optional":false},{"key":"destPath","optional":true},)"
            R"({"key":"tier","optional":false}])");
  EXPECT_EQ(keys_of("favourites_dest"),
            R"([{"key":"parentDir","optional":false},{"key":"client","optional":true}])");
  EXPECT_EQ(keys_of("list_links"), "[]");
}

// A handler's own texts quote what the page sent too: a huge path or id comes back cut, never
// whole, while every real path is shown in full.
TEST_F(CommandTable, HandlerTextsQuoteHugeValuesByTheirBeginning) {
  const std::string huge = "/" + std::string(1 << 20, 'p');
  const Json arr = Json::array();
  // The arguments have the right keys and types, so the reader lets them through and the refusal
  // comes from the handler itself.
  const struct {
    const char* command;
    Json args;
    const char* begins;
  } cases[] = {
      {"add_link", {{"path", huge}, {"eventId", "e"}, {"eventTitle", ""}, {"quality", "standard"}},
       "folder not found: /ppp"},
      {"update_link", {{"id", huge}}, "no watched folder /ppp"},
      {"scope_regrant", {{"linkId", huge}, {"path", "/"}}, "no such watched folder: /ppp"},
      {"ledger_mark", {{"linkId", huge}, {"entries", arr}}, "invalid link id: /ppp"},
      {"scan_folder", {{"linkId", huge}}, "no watched folder /ppp"},
      {"start_watch", {{"linkId", "abc"}, {"root", huge}, {"stableMs", 2000}},
       "watch folder not found: /ppp"},
      {"plan_rename", {{"dir", huge}, {"prefix", "p"}, {"start", 1}, {"pad", 3}},
       "folder not found: /ppp"},
      {"extract_selected",
       {{"names", arr}, {"sourceDir", huge}, {"destDir", "/"}, {"matchByStem", false}},
       "source folder not found: /ppp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto r = call(c.command, c.args);
    ASSERT_TRUE(r.known);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.body.rfind(c.begins, 0), 0u) << r.body.substr(0, 200);
    EXPECT_LT(r.body.size(), 8192u);
  }
  // 301 bytes are far more than the 64 shown of a bad argument, yet the path must come back whole.
  const std::string real = "/" + std::string(300, 'q');
  auto whole = call("plan_rename", {{"dir", real}, {"prefix", "p"}, {"start", 1}, {"pad", 3}});
  EXPECT_EQ(whole.body, "folder not found: " + real);
}

TEST_F(CommandTable, UnknownNamesAreGivenBack) {
  // Names are compared exactly: another case, a trailing blank, a shorter form or an empty name
  // makes the command unknown.
  for (const char* name : {"List_links", "list_links ", "LIST_LINKS", "list_link", "", "nope"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(call(name).known);
  }
  EXPECT_EQ(bridge::unknown_command_text("nope"), "command nope not found");
}

TEST_F(CommandTable, ArgumentsOfRealCommandsAreCheckedFirst) {
  const std::string deep_entries = R"({"linkId":"abc","entries":)" + nested(1000000) + "}";
  // The paths and ids are made up, which does not matter as long as the refusal comes before the
  // handler looks at them. `detail` stays empty where the key alone is checked, and an empty text
  // is found in any body.
  struct Case {
    const char* command;
    std::string args;
    const char* key;
    const char* detail = "";  // a part of the refusal after the key
  } cases[] = {
      {"create_session", R"({"base":"b","token":"t","eventId":"e","totalFiles":-1,"totalBytes":0})",
       "totalFiles"},
      {"create_session",
       R"({"base":"b","token":"t","eventId":"e","totalFiles":2.5,"totalBytes":0})", "totalFiles"},
      {"ledger_mark", R"({"linkId":"abc"})", "entries"},
      {"update_link", R"({"id":"x","active":"yes"})", "active"},
      {"plan_rename", R"({"dir":"/d","prefix":"p","start":1})", "pad"},
      {"upload_files", R"({"base":"b","token":"t","eventId":"e","sessionId":"s","files":[[1]]})",
       "files"},
      {"create_session", R"({"base":"b","token":"t","eventId":"e","totalFiles":-0,"totalBytes":0})",
       "totalFiles"},
      {"plan_rename", R"({"dir":"/d","prefix":"p","start":-0,"pad":3})", "start"},
      {"start_watch", R"({"linkId":"l","root":"/nowhere","stableMs":-0})", "stableMs"},
      {"ledger_mark", R"({"linkId":"abc","entries":[["a.jpg",1,-0,"uploaded"]]})", "entries",
       "field `mtime_ms`"},
      {"apply_rename", R"({"plan":[{"from":"/nowhere/a","from":"/nowhere/b","to":"/nowhere/c"}]})",
       "plan", "duplicate field `from`"},
      {"ledger_mark", deep_entries, "entries", "nests deeper than 512 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto r = call_raw(c.command, c.args);
    ASSERT_TRUE(r.known);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.body.starts_with(std::string("command ") + c.command + ": invalid argument `" +
                                   c.key + "`: "))
        << r.body;
    EXPECT_NE(r.body.find(c.detail), std::string::npos) << r.body;
  }
}

}  // namespace
}  // namespace snapvale

namespace snapvale {
namespace {

// check reads the arguments as a call would and returns the refusal or nothing. The folder /d need
// not exist, since no handler runs; the same arguments with a negative `pad` are refused by key.
TEST(CommandCheck, ReadsArgumentsWithoutRunningTheHandler) {
  const bridge::Command* plan = nullptr;
  for (const auto& c : bridge::command_table()) {
    if (c.name == "plan_rename") plan = &c;
  }
  ASSERT_NE(plan, nullptr);
  EXPECT_FALSE(plan->check(Json::parse(R"({"dir":"/d","prefix":"p","start":1,"pad":4})")));
  auto refused = plan->check(Json::parse(R"({"dir":"/d","prefix":"p","start":1,"pad":-4})"));
  ASSERT_TRUE(refused.has_value());
  EXPECT_NE(refused->find("`pad`"), std::string::npos);
}

}  // namespace
}  // namespace snapvale

namespace snapvale {
namespace {

// Sends the lines and gathers the answers by their ids.
std::multimap<std::string, Json> answers(const std::vector<std::string>& lines) {
  testing::TempDir home;
  testing::HeadlessHost host(home.path());
  // The lines are sent before the first answer is read, so answers may come back in another order
  // than the lines; that is why they are gathered by id.
  for (const auto& line : lines) host.send_line(line);
  std::multimap<std::string, Json> by_id;
  for (size_t i = 0; i < lines.size(); ++i) {
    auto line = host.next();
    if (!line) {
      ADD_FAILURE() << "no answer " << i;
      break;
    }
    // The id is kept as JSON text: 1 becomes "1", and an answer without a usable id is filed under
    // "null". Several answers may share that key, hence the multimap.
    by_id.emplace(line->at("id").dump(), *line);
  }
  EXPECT_EQ(host.finish(), 0);  // exited by itself, not by a signal
  return by_id;
}

// An empty result stands for no answer as well as for a success, so a caller comparing it with an
// expected text fails in both cases.
std::string error_of(const std::multimap<std::string, Json>& by_id, const char* id) {
  auto it = by_id.find(id);
  if (it == by_id.end() || !it->second.contains("err")) return "";
  return it->second.at("err").get<std::string>();
}

// Gathers the refusals of lines whose id could not be read. The multiset keeps repeats and ignores
// the order of arrival.
std::multiset<std::string> unnamed_errors(const std::multimap<std::string, Json>& by_id) {
  std::multiset<std::string> out;
  for (auto [it, end] = by_id.equal_range("null"); it != end; ++it) {
    out.insert(it->second.at("err").get<std::string>());
  }
  return out;
}

// What the host cannot take is answered like any other refusal, and the host lives on.
TEST(HostLines, RefusesWhatNestsTooDeepOrIsHugeAndLivesOn) {
  const std::string deep = nested(1000000);
  const std::string huge(10 << 20, 'z');
  // The same depth has three outcomes by its place: refused by name in `entries`, which the
  // command reads; passed over in an unread argument, so that call succeeds; and refused without
  // an id when it is the id itself. The last line sends ten megabytes of text where a number
  // belongs.
  auto by_id = answers({
      R"({"id":1,"cmd":"ledger_mark","args":{"linkId":"abc","entries":)" + deep + "}}",
      R"({"id":2,"cmd":"scope_stale","args":{"unread":)" + deep + "}}",
      R"({"id":)" + deep + R"(,"cmd":"scope_stale","args":{}})",
      R"({"id":3,"cmd":"plan_rename","args":{"dir":"/d","prefix":"p","start":")" + huge +
          R"(","pad":3}})",
  });
  EXPECT_EQ(error_of(by_id, "1"),
            "command ledger_mark: invalid argument `entries`: nests deeper than 512 levels");
  ASSERT_EQ(by_id.count("2"), 1u);
  EXPECT_EQ(by_id.find("2")->second, Json::parse(R"({"id":2,"ok":[]})"));
  EXPECT_EQ(unnamed_errors(by_id),
            (std::multiset<std::string>{"bad call: `id` nests deeper than 512 levels"}));
  EXPECT_TRUE(error_of(by_id, "3").starts_with("command plan_rename: invalid argument `start`: "))
      << error_of(by_id, "3").substr(0, 300);
  EXPECT_LT(error_of(by_id, "3").size(), 300u);
}

// The host reads its lines as the window reads its calls, so it answers what the window would.
TEST(HostLines, ReadsEachLineAsTheWindowReadsACall) {
  // Each line carries what a laxer reader would let pass: a repeated key, -0, arguments that are
  // no object, and a second value after a zero byte. The last is refused as a whole, so its id 4
  // is lost and the answer comes under null.
  auto by_id = answers({
      R"({"id":1,"cmd":"apply_rename","args":{"plan":[{"from":"/nowhere/a","from":"/nowhere/b","to":"/nowhere/c"}]}})",
      R"({"id":2,"cmd":"plan_rename","args":{"dir":"/d","prefix":"p","start":-0,"pad":3}})",
      R"({"id":3,"cmd":"scope_stale","args":5})",
      std::string(R"({"id":4,"cmd":"scope_stale","args":{}})") + '\0' + "{}",
  });
  EXPECT_EQ(error_of(by_id, "1"),
            "command apply_rename: invalid argument `plan`: item 0: duplicate field `from`");
  EXPECT_TRUE(error_of(by_id, "2").starts_with("command plan_rename: invalid argument `start`: "))
      << error_of(by_id, "2");
  EXPECT_EQ(error_of(by_id, "3"), "bad call of scope_stale: args must be an object");
  EXPECT_EQ(unnamed_errors(by_id), (std::multiset<std::string>{"bad call: expected {cmd, args}"}));
}

}  // namespace
}  // namespace snapvale
