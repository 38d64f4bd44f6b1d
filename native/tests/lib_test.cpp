#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "lib.hpp"
#include "support/headless.hpp"
#include "support/support.hpp"

namespace snapvale {
namespace {

using bridge::Json;
using testing::TempDir;

AppHandle handle_with_roaming(const std::filesystem::path& roaming) {
  return AppHandle([roaming]() -> Result<std::filesystem::path> { return roaming; }, nullptr, 4);
}

TEST(ConfigDir, CreatesTheIdentifierFolderWithMissingParents) {
  TempDir tmp;
  auto app = handle_with_roaming(tmp / "a/b");
  auto dir = config_dir(app);
  ASSERT_TRUE(dir.ok()) << dir.error();
  EXPECT_EQ(*dir, tmp / "a/b/com.snapvale.desktop");
  EXPECT_TRUE(std::filesystem::is_directory(*dir));
  // An existing folder is answered unchanged and keeps what it holds.
  testing::write_file(*dir / "folders.json", "[]");
  auto again = config_dir(app);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(testing::read_file(*again / "folders.json"), "[]");
}

TEST(ConfigDir, RegularFileInTheWayAnswersMkdirText) {
  TempDir tmp;
  testing::write_file(tmp / "com.snapvale.desktop", "not a folder");
  auto app = handle_with_roaming(tmp.path());
  auto dir = config_dir(app);
  ASSERT_FALSE(dir.ok());
  std::string expected_prefix = "mkdir " + (tmp / "com.snapvale.desktop").string() + ": ";
  EXPECT_EQ(dir.error().rfind(expected_prefix, 0), 0u) << dir.error();
  EXPECT_GT(dir.error().size(), expected_prefix.size());
}

TEST(ConfigDir, UnnamedRoamingFolderAnswersConfigDirText) {
  AppHandle app([]() -> Result<std::filesystem::path> { return fail("no home"); }, nullptr, 4);
  auto dir = config_dir(app);
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error(), "config dir: no home");
}

TEST(ConfigDir, ConcurrentCallsAllSucceed) {
  TempDir tmp;
  auto app = handle_with_roaming(tmp / "fresh");
  std::vector<std::future<bool>> calls;
  for (int i = 0; i < 32; ++i) {
    calls.push_back(std::async(std::launch::async, [&] { return config_dir(app).ok(); }));
  }
  for (auto& c : calls) EXPECT_TRUE(c.get());
}

// ---- the headless host: the same dispatcher, driven over stdin and stdout ----

TEST(HeadlessHost, AnswersEachCallWithItsIdAndExitsWhenInputEnds) {
  TempDir home;
  testing::HeadlessHost host(home.path());
  host.send({{"id", 1}, {"cmd", "scope_stale"}, {"args", Json::object()}});
  host.send({{"id", "two"}, {"cmd", "no_such_command"}, {"args", Json::object()}});
  host.send({{"id", 3}, {"cmd", "create_session"}, {"args", {{"totalFiles", -1}}}});
  host.send_line("this is not json");
  std::map<std::string, Json> by_id;
  for (int i = 0; i < 4; ++i) {
    auto line = host.next();
    ASSERT_TRUE(line.has_value());
    by_id[line->at("id").dump()] = *line;
  }
  EXPECT_EQ(by_id["1"], Json::parse(R"({"id":1,"ok":[]})"));
  EXPECT_EQ(by_id["\"two\""]["err"], "command no_such_command not found");
  EXPECT_NE(by_id["3"]["err"].get<std::string>().find("invalid argument `base`"),
            std::string::npos);
  EXPECT_TRUE(by_id["null"].contains("err"));
  EXPECT_EQ(host.finish(), 0);
  // Start-up created the configuration folder through the start-up hook's resolution or a
  // command's; nothing else is written there.
}

TEST(HeadlessHost, RunsCallsConcurrentlyAndAnswersAllBeforeExit) {
  TempDir home;
  testing::HeadlessHost host(home.path());
  for (int i = 0; i < 100; ++i) {
    host.send({{"id", i}, {"cmd", "scope_stale"}});
  }
  std::set<int> ids;
  EXPECT_EQ(host.finish(), 0);
  while (auto line = host.next(std::chrono::milliseconds(2000))) {
    ids.insert(line->at("id").get<int>());
  }
  EXPECT_EQ(ids.size(), 100u);
}

}  // namespace
}  // namespace snapvale
