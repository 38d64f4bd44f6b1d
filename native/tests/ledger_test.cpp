/*
 * Checks the ledger, a JSON file for each link id that maps a path to size, time and status. The
 * first tests call the file functions directly: id to path, parsing, encoding, and saving through
 * a temporary file that is renamed into place. The LedgerCommands tests go through the command
 * layer instead, where ledger_mark loads, merges, saves and answers the new number of entries, and
 * ledger_reset deletes the file. Parsing is strict and reports failure, while loading turns a
 * damaged file into an empty ledger.
 */
#include "ledger.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>

#include "support/support.hpp"

namespace snapvale {
namespace {

using bridge::Json;
using testing::AppFixture;
using testing::TempDir;

constexpr uint64_t kMax = 18446744073709551615u;

TEST(LedgerFile, PathOnlyForPlainNames) {
  const std::filesystem::path dir = "/cfg";
  EXPECT_EQ(ledger_path(dir, "0123abcdef01"),
            std::filesystem::path("/cfg/ledger/0123abcdef01.json"));
  // The suffix is appended, not swapped in: replacing the extension of "a b.c" would lose the ".c"
  // and let two ids share a file.
  EXPECT_EQ(ledger_path(dir, "a b.c"), std::filesystem::path("/cfg/ledger/a b.c.json"));
  for (const char* id : {"", ".", "..", "a/b", "/abs", "a\\b", "c:x", "../up"}) {
    EXPECT_EQ(ledger_path(dir, id), std::nullopt) << id;
  }
}

TEST(LedgerFile, ReadingRules) {
  // No ledger means that the text as a whole is refused, which differs from an empty ledger. One
  // bad entry is enough for that, even among good ones. In the nesting case, 510 arrays inside the
  // two enclosing objects make 512 levels that must still be accepted.
  struct Case {
    const char* name;
    std::string text;
    std::optional<Ledger> ledger;
  } cases[] = {
      {"empty object", "{}", Ledger{}},
      {"white space around", " \n{ }\t", Ledger{}},
      {"object entry", R"({"a.jpg":{"size":1,"mtime_ms":2,"status":"uploaded"}})",
       Ledger{{"a.jpg", {1, 2, "uploaded"}}}},
      {"keys in any order, others ignored",
       R"({"a.jpg":{"x":{"y":[1,{"z":null}]},"status":"error","n":-1.5,"mtime_ms":2,"size":1,"w":[]}})",
       Ledger{{"a.jpg", {1, 2, "error"}}}},
      {"array entry", R"({"d/b.jpg":[18446744073709551615,0,"duplicate"]})",
       Ledger{{"d/b.jpg", {kMax, 0, "duplicate"}}}},
      {"a path given twice keeps the later",
       R"({"a":[1,1,"error"],"b":[2,2,"x"],"a":{"size":3,"mtime_ms":3,"status":"uploaded"}})",
       Ledger{{"a", {3, 3, "uploaded"}}, {"b", {2, 2, "x"}}}},
      {"escaped key", R"({"q\"\\\u00e9\n.jpg":[1,2,"s"]})",
       Ledger{{"q\"\\\u00e9\n.jpg", {1, 2, "s"}}}},
      {"entry without status", R"({"a":{"size":1,"mtime_ms":2}})", std::nullopt},
      {"a field given twice", R"({"a":{"size":1,"size":1,"mtime_ms":2,"status":"s"}})",
       std::nullopt},
      {"size beyond 64 bits", R"({"a":[18446744073709551616,2,"s"]})", std::nullopt},
      {"negative size", R"({"a":{"size":-1,"mtime_ms":2,"status":"s"}})", std::nullopt},
      {"fractional time", R"({"a":[1,2.0,"s"]})", std::nullopt},
      {"status not text", R"({"a":[1,2,3]})", std::nullopt},
      {"null field", R"({"a":{"size":null,"mtime_ms":2,"status":"s"}})", std::nullopt},
      {"array too short", R"({"a":[1,2]})", std::nullopt},
      {"array too long", R"({"a":[1,2,"s",4]})", std::nullopt},
      {"nested array entry", R"({"a":[[1],2,"s"]})", std::nullopt},
      {"entry not a record", R"({"a":"uploaded"})", std::nullopt},
      {"one bad entry among good", R"({"a":[1,2,"s"],"b":[1,2]})", std::nullopt},
      {"top level array", R"([["a",1,2,"s"]])", std::nullopt},
      {"text after it", R"({} {})", std::nullopt},
      {"a zero byte after it", std::string(R"({"a":[1,2,"s"]})") + '\0' + "{}", std::nullopt},
      {"an ignored key nested to the limit",
       R"({"a":{"size":1,"mtime_ms":2,"status":"s","x":)" + std::string(510, '[') +
           std::string(510, ']') + "}}",
       Ledger{{"a", {1, 2, "s"}}}},
      {"an ignored key nested past the limit",
       R"({"a":{"size":1,"mtime_ms":2,"status":"s","x":)" + std::string(100000, '{') +
           std::string(100000, '}') + "}}",
       std::nullopt},
      {"not JSON", R"({"a":)", std::nullopt},
      {"empty text", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_ledger(c.text), c.ledger);
  }
}

TEST(LedgerFile, EncodingIsCompactAndReadsBackExactly) {
  // Quotes, backslashes and control characters are escaped, while the é stays as plain UTF-8.
  // Numbers up to the 64-bit maximum keep all their digits, which a detour through a double would
  // not allow.
  EXPECT_EQ(encode_ledger({{"q\"\\\x01\u00e9 .jpg", {kMax, 1700000000123, "st\tatus"}}}).value(),
            R"({"q\"\\\u0001é .jpg":{"size":18446744073709551615,"mtime_ms":1700000000123,)"
            R"("status":"st\tatus"}})");
  EXPECT_EQ(encode_ledger({}).value(), "{}");
  Ledger ledger = {{"Card 1/IMG_0001.JPG", {kMax, kMax, "uploaded"}},
                   {"q\"\\\x1f\u00e9.jpg", {0, 1, ""}},
                   {"", {2, 3, "error"}}};
  auto text = encode_ledger(ledger);
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(parse_ledger(*text), ledger);
  // The byte FF cannot occur in UTF-8, so encoding must report an error instead of writing text
  // that no reader could take back.
  EXPECT_FALSE(encode_ledger({{"bad\xff", {1, 1, "s"}}}).ok());
}

TEST(LedgerFile, SaveFailures) {
  TempDir tmp;
  // The "ledger" folder cannot be made.
  testing::write_file(tmp / "a/ledger", "a file");
  auto r = save_ledger(tmp / "a", "id", {});
  ASSERT_FALSE(r.ok());
  // Only the start of the message is compared, since the rest is the system's own error text.
  EXPECT_EQ(r.error().rfind("mkdir " + (tmp / "a/ledger").string() + ": ", 0), 0u) << r.error();

  // The temporary file cannot be written; the old ledger survives.
  testing::write_file(tmp / "b/ledger/id.json", "{}");
  // The process id is part of the temporary name, for example "id.4711.json.tmp", so the test has
  // to build the name the same way to block it.
  const std::string own_temp = "id." + std::to_string(::getpid()) + ".json.tmp";
  // A directory in place of the temporary file makes opening it for writing fail even for root,
  // which removing permissions would not.
  std::filesystem::create_directory(tmp / "b/ledger" / own_temp);
  r = save_ledger(tmp / "b", "id", {{"x", {1, 1, "s"}}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "write " + (tmp / "b/ledger" / own_temp).string() + ": Is a directory");
  EXPECT_EQ(testing::read_file(tmp / "b/ledger/id.json"), "{}");

  // The rename fails; the complete temporary file stays.
  testing::write_file(tmp / "c/ledger/id.json/keep", "x");
  // Writing "keep" above turned id.json itself into a directory, and a file cannot be renamed over
  // a directory.
  r = save_ledger(tmp / "c", "id", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "commit ledger: Is a directory");
  EXPECT_EQ(testing::read_file(tmp / "c/ledger" / own_temp), "{}");

  EXPECT_FALSE(save_ledger(tmp.path(), "..", {}).ok());
  // The refused id must be noticed before the folder is made, so nothing is left behind.
  EXPECT_FALSE(std::filesystem::exists(tmp / "ledger"));
}

// ---- the commands ----

class LedgerCommands : public AppFixture {
 protected:
  // Spells the path out instead of calling ledger_path, so the commands are held to the layout on
  // disk.
  std::filesystem::path file(const std::string& id) const {
    return config_path() / "ledger" / (id + ".json");
  }
  // On success the body of the answer is the number of entries in the whole ledger, not the number
  // just sent; on failure it is the error text.
  testing::CallResult mark(const std::string& id, const Json& entries) {
    return call("ledger_mark", {{"linkId", id}, {"entries", entries}});
  }
};

TEST_F(LedgerCommands, MarkMergesAndAnswersTheCount) {
  auto r = mark("link1", Json::parse(R"([["a.jpg",10,20,"uploaded"],["d/b.jpg",1,2,"error"]])"));
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_EQ(r.body, "2");
  EXPECT_EQ(load_ledger(config_path(), "link1"),
            (Ledger{{"a.jpg", {10, 20, "uploaded"}}, {"d/b.jpg", {1, 2, "error"}}}));

  // One path again (the later of two wins) and one new path.
  r = mark("link1", Json::parse(R"([["d/b.jpg",1,2,"error"],["c.jpg",18446744073709551615,)"
                                R"(18446744073709551615,"someday"],["d/b.jpg",1,3,"uploaded"]])"));
  ASSERT_TRUE(r.ok) << r.body;
  // Three entries were sent, but d/b.jpg was known and comes twice, so only c.jpg is new: 2 + 1 =
  // 3. An unknown status such as "someday" is stored as given.
  EXPECT_EQ(r.body, "3");
  EXPECT_EQ(load_ledger(config_path(), "link1"), (Ledger{{"a.jpg", {10, 20, "uploaded"}},
                                                         {"d/b.jpg", {1, 3, "uploaded"}},
                                                         {"c.jpg", {kMax, kMax, "someday"}}}));
  EXPECT_FALSE(std::filesystem::exists(file("link1").string() + ".tmp"));
}

TEST_F(LedgerCommands, EmptyMarkCreatesAnEmptyLedger) {
  auto r = mark("fresh", Json::array());
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_EQ(r.body, "0");
  EXPECT_EQ(testing::read_file(file("fresh")), "{}");
}

TEST_F(LedgerCommands, DamagedLedgerCountsAsEmpty) {
  // The second text is valid JSON whose entry lacks a status. Both count as empty, so the next
  // mark replaces the file and old.jpg is gone from the ledger.
  for (const char* damaged : {"{not json", R"({"old.jpg":{"size":1,"mtime_ms":2}})"}) {
    SCOPED_TRACE(damaged);
    testing::write_file(file("d"), damaged);
    EXPECT_TRUE(load_ledger(config_path(), "d").empty());
    auto r = mark("d", Json::parse(R"([["new.jpg",1,2,"uploaded"]])"));
    ASSERT_TRUE(r.ok) << r.body;
    EXPECT_EQ(r.body, "1");
    EXPECT_EQ(load_ledger(config_path(), "d"), (Ledger{{"new.jpg", {1, 2, "uploaded"}}}));
  }
}

TEST_F(LedgerCommands, IdsThatAreNoFileNameAreRefusedWithoutWriting) {
  // Marking such an id is an error, but resetting it succeeds, as there can be no ledger to
  // delete.
  for (const char* id : {"", ".", "..", "../x", "a\\b", "c:"}) {
    SCOPED_TRACE(id);
    auto r = mark(id, Json::array());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.body, std::string("invalid link id: ") + id);
    r = call("ledger_reset", {{"linkId", id}});
    EXPECT_TRUE(r.ok);
  }
  EXPECT_FALSE(std::filesystem::exists(config_path() / "ledger"));
  // The id "../x" would lead from the ledger folder to this file if it were simply joined to the
  // path.
  EXPECT_FALSE(std::filesystem::exists(config_path() / "x.json"));
}

TEST_F(LedgerCommands, ResetDeletesTheLedgerOnly) {
  ASSERT_TRUE(mark("r", Json::parse(R"([["a.jpg",1,2,"uploaded"]])")).ok);
  testing::write_file(file("r").string() + ".tmp", "left over");
  auto r = call("ledger_reset", {{"linkId", "r"}});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.body, "null");
  EXPECT_FALSE(std::filesystem::exists(file("r")));
  EXPECT_EQ(testing::read_file(file("r").string() + ".tmp"), "left over");
  // Without a ledger it is no error either.
  r = call("ledger_reset", {{"linkId", "r"}});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.body, "null");
}

TEST_F(LedgerCommands, ConfigDirFailureIsTheAnswer) {
  // A regular file takes the place of the config folder, so creating the folder fails. Even a
  // reset, which has nothing to delete here, must report that.
  std::filesystem::remove_all(config_path());
  testing::write_file(config_path(), "in the way");
  for (const char* command : {"ledger_mark", "ledger_reset"}) {
    auto r = call(command, {{"linkId", "x"}, {"entries", Json::array()}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.body.rfind("mkdir " + config_path().string() + ": ", 0), 0u) << r.body;
  }
}

TEST_F(LedgerCommands, ConcurrentMarksOfOneLinkAreNeverLost) {
  constexpr int kCalls = 40;
  std::vector<std::future<bridge::Answer>> answers;
  for (int i = 0; i < kCalls; ++i) {
    // The callback may run after this loop pass has ended, so it shares ownership of the promise.
    // Nothing waits for an answer until all calls are dispatched, which lets them overlap.
    auto promise = std::make_shared<std::promise<bridge::Answer>>();
    answers.push_back(promise->get_future());
    Json args = {
        {"linkId", "busy"},
        {"entries", Json::array({Json::array({fmt::format("f{}", i), i, i, "uploaded"})})}};
    ASSERT_TRUE(bridge::dispatch_command(*app_, "ledger_mark", args.dump(),
                                         [promise](bridge::Answer a) { promise->set_value(a); }));
  }
  // Each call adds one new path. Two calls that started from the same ledger would answer the same
  // count, and the set would end up with fewer than 40 members.
  std::set<std::string> counts;
  for (auto& a : answers) {
    auto answer = a.get();
    EXPECT_TRUE(answer.ok) << answer.body;
    counts.insert(answer.body);
  }
  EXPECT_EQ(counts.size(), static_cast<size_t>(kCalls));  // each call saw all earlier ones
  EXPECT_EQ(load_ledger(config_path(), "busy").size(), static_cast<size_t>(kCalls));
}

}  // namespace
}  // namespace snapvale
