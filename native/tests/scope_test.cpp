/*
 * Checks the set of stale link ids held in ScopeState, from start-up to a renewed grant. Restoring
 * reads folders.json and marks the links that carry a non-empty grant; scope_stale reports the
 * set, and scope_regrant saves a new path to the file and takes the mark away. The fixture tests
 * that need links write folders.json before they restore, because the set comes from that file.
 * The last test asks for the set through a HeadlessHost instead of the fixture's app.
 */
#include "scope.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "lib.hpp"
#include "links.hpp"
#include "support/headless.hpp"
#include "support/support.hpp"

namespace snapvale {
namespace {

using bridge::Json;
using testing::AppFixture;
using testing::TempDir;

// Three links with a grant (two non-empty, in descending id order) and one without.
constexpr const char* kFoldersWithGrants =
    R"([{"id":"zz","path":"/z","event_id":"e","bookmark":"grant-z"},)"
    R"({"id":"mm","path":"/m","event_id":"e","bookmark":""},)"
    R"({"id":"aa","path":"/a","event_id":"e","bookmark":"grant-a","uploaded":4},)"
    R"({"id":"nn","path":"/n","event_id":"e"}])";

class Scope : public AppFixture {
 protected:
  void write_folders(const std::string& text) {
    testing::write_file(config_path() / "folders.json", text);
  }
  ScopeState& scope() { return app_->state<ScopeState>(); }
  Json stale() {
    auto r = call("scope_stale");
    EXPECT_TRUE(r.ok) << r.body;
    return r.ok ? r.json() : Json();
  }
};

TEST_F(Scope, RestoreMarksLinksWithANonEmptyGrant) {
  write_folders(kFoldersWithGrants);
  // The returned ids keep the file's order, zz before aa, while the std::set behind scope_stale
  // lists them sorted. mm with an empty bookmark and nn without one are passed over.
  EXPECT_EQ(restore_scopes(*app_), (std::vector<std::string>{"zz", "aa"}));
  EXPECT_EQ(stale(), Json::parse(R"(["aa","zz"])"));
}

TEST_F(Scope, RestoreReplacesTheSet) {
  scope().stale = {"old"};
  write_folders(R"([{"id":"a","path":"/a","event_id":"e"}])");
  EXPECT_TRUE(restore_scopes(*app_).empty());
  EXPECT_EQ(stale(), Json::array());
}

TEST_F(Scope, StartUpHookOnAFirstStartCreatesTheFolderAndFindsNothing) {
  std::filesystem::remove_all(config_path());
  setup_app(*app_);
  EXPECT_TRUE(std::filesystem::is_directory(config_path()));
  EXPECT_EQ(stale(), Json::array());
}

TEST_F(Scope, StartUpHookSurvivesAnUnusableConfigFolder) {
  std::filesystem::remove_all(config_path());
  // A plain file at the folder's path makes both creating the folder and reading folders.json
  // below it fail. The hook must still return, and the old set stays, whereas a readable file
  // without grants would empty it.
  testing::write_file(config_path(), "a file in the way");
  scope().stale = {"kept"};
  setup_app(*app_);
  EXPECT_TRUE(restore_scopes(*app_).empty());
  EXPECT_EQ(stale(), Json::parse(R"(["kept"])"));
}

TEST_F(Scope, RegrantReplacesThePathAndClearsTheMarkUntilTheNextStart) {
  write_folders(kFoldersWithGrants);
  restore_scopes(*app_);
  const std::string new_path = (work_ / "does not exist").string();
  auto r = call("scope_regrant", {{"linkId", "aa"}, {"path", new_path}});
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_EQ(r.body, "null");
  EXPECT_EQ(stale(), Json::parse(R"(["zz"])"));

  auto links = load_links(config_path());
  ASSERT_EQ(links.size(), 4u);
  // Index 2 is aa's place in the file: saving keeps the order, the grant and the upload count and
  // changes the path alone.
  EXPECT_EQ(links[2].id, "aa");
  EXPECT_EQ(links[2].path, new_path);
  EXPECT_EQ(links[2].bookmark, "grant-a");
  EXPECT_EQ(links[2].uploaded, 4u);
  EXPECT_EQ(links[0].path, "/z");

  // The grant is kept, so the next start marks the link again.
  restore_scopes(*app_);
  EXPECT_EQ(stale(), Json::parse(R"(["aa","zz"])"));
}

TEST_F(Scope, RegrantWorksForALinkThatIsNotStale) {
  write_folders(kFoldersWithGrants);
  auto r = call("scope_regrant", {{"linkId", "nn"}, {"path", "/elsewhere"}});
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_EQ(load_links(config_path())[3].path, "/elsewhere");
}

TEST_F(Scope, RegrantOfAnUnknownIdChangesNothing) {
  write_folders(kFoldersWithGrants);
  restore_scopes(*app_);
  // Ids are compared with case, so AA does not match aa.
  auto r = call("scope_regrant", {{"linkId", "AA"}, {"path", "/x"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.body, "no such watched folder: AA");
  EXPECT_EQ(stale(), Json::parse(R"(["aa","zz"])"));
  EXPECT_EQ(testing::read_file(config_path() / "folders.json"), kFoldersWithGrants);
}

TEST_F(Scope, RegrantWhoseSaveFailsKeepsTheMark) {
  write_folders(kFoldersWithGrants);
  restore_scopes(*app_);
  // A directory under the temporary file's name makes the save fail. The process id fits because
  // the command runs in this same process.
  std::filesystem::create_directory(config_path() /
                                    ("folders." + std::to_string(::getpid()) + ".json.tmp"));
  auto r = call("scope_regrant", {{"linkId", "aa"}, {"path", "/x"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.body.rfind("write ", 0), 0u) << r.body;
  EXPECT_EQ(stale(), Json::parse(R"(["aa","zz"])"));
  EXPECT_EQ(load_links(config_path())[2].path, "/a");
}

TEST_F(Scope, BrokenMarkStopsEveryChangeOfTheSet) {
  write_folders(kFoldersWithGrants);
  scope().stale = {"aa"};
  scope().broken = true;

  auto r = call("scope_stale");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.body, "scope state poisoned");

  // The ids are still worked out from the file and returned, but the set is left alone and stays
  // at aa.
  EXPECT_EQ(restore_scopes(*app_), (std::vector<std::string>{"zz", "aa"}));
  EXPECT_EQ(scope().stale, (std::set<std::string>{"aa"}));

  r = call("scope_regrant", {{"linkId", "aa"}, {"path", "/new"}});
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_EQ(r.body, "null");
  // The new path is saved and the call succeeds although the mark is not cleared.
  EXPECT_EQ(load_links(config_path())[2].path, "/new");
  EXPECT_EQ(scope().stale, (std::set<std::string>{"aa"}));
}

// The real host runs the start-up hook before it reads the first command.
TEST(ScopeStartUp, HostMarksStaleLinksBeforeTheFirstCommand) {
  TempDir home;
  testing::write_file(home / "com.snapvale.desktop/folders.json", kFoldersWithGrants);
  testing::HeadlessHost host(home.path());
  host.send({{"id", 1}, {"cmd", "scope_stale"}, {"args", Json::object()}});
  auto line = host.next();
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, Json::parse(R"({"id":1,"ok":["aa","zz"]})"));
  EXPECT_EQ(host.finish(), 0);
}

}  // namespace
}  // namespace snapvale
