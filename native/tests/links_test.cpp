/*
 * Pins down how watched-folder links are stored, compared and changed. The first tests save and
 * load folders.json in a temporary folder and compare its exact bytes. The middle ones check path
 * normalising, ids, quality words and the rules on clashing folders as plain functions. The last
 * group sends bridge commands through AppFixture, often placing a hand-written folders.json first
 * and reading it back afterwards, so it relies on both the accepted and the written form.
 */
#include "links.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "files.hpp"
#include "ledger.hpp"
#include "support/support.hpp"

namespace snapvale {
namespace {

using bridge::Json;
using testing::AppFixture;
using testing::TempDir;

// Sets just the three keys the reader insists on, so the other members show their defaults. The id
// is the one make_link_id gives for this path.
FolderLink minimal_link() {
  FolderLink link;
  link.id = "d8129c4da65e";
  link.path = "/home/ann/photos";
  link.event_id = "evt_1";
  return link;
}

// ---- the stored form ----

TEST(LinkStore, SavesThePrettyPrintedFormByteForByte) {
  TempDir tmp;
  FolderLink full = minimal_link();
  full.event_title = "Smith \"wedding\" \\ 2024\n\x01 Zoë";
  full.quality = "maximum";
  full.active = false;
  full.file_originals = true;
  // The largest unsigned 64-bit value, 2^64 - 1. It survives only if the count is written and read
  // as an integer, since a double cannot hold it exactly.
  full.uploaded = 18446744073709551615u;
  full.last_sync_ms = 1700000000123u;
  full.bookmark = "opaque";
  // Both records carry the same id and path, and saving and loading keep them both: the clash
  // rules are not applied at this level.
  ASSERT_TRUE(save_links(tmp.path(), {minimal_link(), full}).ok());
  // The two optional members differ when unset: last_sync_ms is written as null, while bookmark is
  // left out altogether, so the first record ends without it.
  EXPECT_EQ(testing::read_file(tmp / "folders.json"),
            "[\n"
            "  {\n"
            "    \"id\": \"d8129c4da65e\",\n"
            "    \"path\": \"/home/ann/photos\",\n"
            "    \"event_id\": \"evt_1\",\n"
            "    \"event_title\": \"\",\n"
            "    \"quality\": \"standard\",\n"
            "    \"active\": true,\n"
            "    \"file_originals\": false,\n"
            "    \"uploaded\": 0,\n"
            "    \"last_sync_ms\": null\n"
            "  },\n"
            "  {\n"
            "    \"id\": \"d8129c4da65e\",\n"
            "    \"path\": \"/home/ann/photos\",\n"
            "    \"event_id\": \"evt_1\",\n"
            "    \"event_title\": \"Smith \\\"wedding\\\" \\\\ 2024\\n\\u0001 Zoë\",\n"
            "    \"quality\": \"maximum\",\n"
            "    \"active\": false,\n"
            "    \"file_originals\": true,\n"
            "    \"uploaded\": 18446744073709551615,\n"
            "    \"last_sync_ms\": 1700000000123,\n"
            "    \"bookmark\": \"opaque\"\n"
            "  }\n"
            "]");
  EXPECT_EQ(load_links(tmp.path()), (std::vector<FolderLink>{minimal_link(), full}));
  // Saving goes through a temporary sibling that is renamed over folders.json, so a successful
  // save must leave no such file behind.
  for (const auto& entry : std::filesystem::directory_iterator(tmp.path())) {
    EXPECT_FALSE(entry.path().native().ends_with(".tmp")) << entry.path() << " left";
  }
}

TEST(LinkStore, EmptyListIsWrittenOnOneLine) {
  TempDir tmp;
  // White space inside and around the array is accepted on reading and does not come back on
  // writing.
  testing::write_file(tmp / "folders.json", " [ ] \n");
  ASSERT_TRUE(save_links(tmp.path(), load_links(tmp.path())).ok());
  EXPECT_EQ(testing::read_file(tmp / "folders.json"), "[]");
}

TEST(LinkStore, CompactRecordInAnswers) {
  FolderLink link = minimal_link();
  // Answers use the key order and null handling of the stored form, but without any white space.
  EXPECT_EQ(bridge::write_answer(link),
            R"({"id":"d8129c4da65e","path":"/home/ann/photos","event_id":"evt_1",)"
            R"("event_title":"","quality":"standard","active":true,"file_originals":false,)"
            R"("uploaded":0,"last_sync_ms":null})");
}

// Unknown keys are tolerated, but a missing, repeated or wrongly typed known key makes the whole
// file read as no links. load_links returns a plain list without an error, so an unreadable file
// and an empty one look the same to its caller.
TEST(LinkStore, ReadingRules) {
  const std::string base = R"("id":"i","path":"/p","event_id":"e")";
  FolderLink defaults;
  defaults.id = "i";
  defaults.path = "/p";
  defaults.event_id = "e";
  // Builds the expected one-link list from a copy of the defaults, so a change made for one case
  // does not reach the next.
  auto with = [&](auto change) {
    FolderLink l = defaults;
    change(l);
    return std::vector<FolderLink>{l};
  };
  const std::vector<FolderLink> none;
  // The nesting cases count the outer array and the record too: 510 brackets inside those two make
  // 512 levels, which still read. The count 18446744073709551616 is one more than 64 bits can hold
  // and is refused, not wrapped to 0.
  struct Case {
    std::string name;
    std::string file;
    std::vector<FolderLink> links;
  } cases[] = {
      {"three keys take the defaults", "[{" + base + "}]", {defaults}},
      {"unknown keys are skipped whatever they hold",
       "[{" + base + R"(,"x":{"deep":[1,{"y":null}]},"uploaded":7,"x":2)" + "}]",
       with([](FolderLink& l) { l.uploaded = 7; })},
      {"a known key twice", "[{" + base + R"(,"id":"j"})" + "]", none},
      {"a known key twice, both equal", R"([{"id":"i","id":"i","path":"/p","event_id":"e"}])",
       none},
      {"a required key missing", R"([{"id":"i","path":"/p"}])", none},
      {"null text", "[{" + base + R"(,"event_title":null})" + "]", none},
      {"null boolean", "[{" + base + R"(,"active":null})" + "]", none},
      {"null optionals are absent",
       "[{" + base + R"(,"last_sync_ms":null,"bookmark":null})" + "]",
       {defaults}},
      {"optionals present", "[{" + base + R"(,"last_sync_ms":5,"bookmark":""})" + "]",
       with([](FolderLink& l) {
         l.last_sync_ms = 5;
         // An empty bookmark is a present value and must stay distinct from null, which reads as
         // absent.
         l.bookmark = "";
       })},
      {"largest count", "[{" + base + R"(,"uploaded":18446744073709551615})" + "]",
       with([](FolderLink& l) { l.uploaded = 18446744073709551615u; })},
      {"count beyond 64 bits", "[{" + base + R"(,"uploaded":18446744073709551616})" + "]", none},
      {"negative count", "[{" + base + R"(,"uploaded":-1})" + "]", none},
      {"fractional count", "[{" + base + R"(,"uploaded":1.0})" + "]", none},
      {"count as text", "[{" + base + R"(,"uploaded":"1"})" + "]", none},
      {"quality kept as stored", "[{" + base + R"(,"quality":"HIGH"})" + "]",
       with([](FolderLink& l) { l.quality = "HIGH"; })},
      {"array of three", R"([["i","/p","e"]])", {defaults}},
      {"array of ten", R"([["i","/p","e","t","maximum",false,true,3,null,"b"]])",
       with([](FolderLink& l) {
         // In the array form the position decides the member, in the order the keys are written.
         // The ninth element is null here, so last_sync_ms stays unset and is not assigned below.
         l.event_title = "t";
         l.quality = "maximum";
         l.active = false;
         l.file_originals = true;
         l.uploaded = 3;
         l.bookmark = "b";
       })},
      {"array of eleven", R"([["i","/p","e","t","maximum",false,true,3,null,"b",1]])", none},
      {"array of two", R"([["i","/p"]])", none},
      {"array with a wrong type", R"([["i","/p","e",1]])", none},
      {"one unreadable record spoils the file", "[{" + base + R"(},{"id":"x"}])", none},
      {"not an array", "{" + base + "}", none},
      {"text after the array", "[{" + base + "}] x", none},
      {"a zero byte after the array", "[{" + base + "}]" + std::string("\0garbage", 8), none},
      {"an unknown key nested to the limit",
       "[{" + base + R"(,"x":)" + std::string(510, '[') + std::string(510, ']') + "}]",
       {defaults}},
      {"an unknown key nested past the limit",
       "[{" + base + R"(,"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}]", none},
      {"not JSON", "[{", none},
      {"empty file", "", none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    // The content goes in as a std::string with its own length, so the case with a zero byte after
    // the array reaches the reader with the bytes behind it.
    testing::write_file(tmp / "folders.json", c.file);
    EXPECT_EQ(load_links(tmp.path()), c.links);
  }
}

TEST(LinkStore, ExtraKeyIsGoneAfterTheNextSave) {
  TempDir tmp;
  testing::write_file(tmp / "folders.json", R"([{"id":"i","path":"/p","event_id":"e","x":1}])");
  // Loading fills FolderLink members and saving writes only those, so a key without a member does
  // not outlive a load and save.
  ASSERT_TRUE(save_links(tmp.path(), load_links(tmp.path())).ok());
  EXPECT_EQ(testing::read_file(tmp / "folders.json").find("\"x\""), std::string::npos);
}

// A save makes the folder, writes the temporary sibling and renames it over folders.json. Each
// block below breaks one of these steps and checks that the error text names it.
TEST(LinkStore, SaveFailuresKeepTheOldContent) {
  TempDir tmp;
  // The temporary sibling cannot be written.
  testing::write_file(tmp / "a/folders.json", "[]");
  // The temporary name contains the process id. save_links runs in this process, so the test can
  // work out the name and block it beforehand.
  const std::string own_temp = "folders." + std::to_string(::getpid()) + ".json.tmp";
  // A folder standing under the temporary name makes opening it for writing fail, even for root,
  // whom file permissions would not stop.
  std::filesystem::create_directory(tmp / "a" / own_temp);
  auto r = save_links(tmp / "a", {minimal_link()});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "write " + (tmp / "a" / own_temp).string() + ": Is a directory");
  EXPECT_EQ(testing::read_file(tmp / "a/folders.json"), "[]");

  // The rename cannot replace the file; the complete temporary file stays.
  testing::write_file(tmp / "b/folders.json/keep", "x");
  // Here folders.json is itself a folder with a file in it, so the temporary file is written in
  // full and only the rename fails.
  r = save_links(tmp / "b", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "commit links: Is a directory");
  EXPECT_EQ(testing::read_file(tmp / "b" / own_temp), "[]");

  // The folder cannot be made.
  testing::write_file(tmp / "c", "a file");
  // The parent is a regular file, so the folder cannot be created. Only the start of the message
  // is compared, because the rest is the system's wording.
  r = save_links(tmp / "c/sub", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("mkdir " + (tmp / "c/sub").string() + ": ", 0), 0u) << r.error();
}

// ---- paths, ids and quality words ----

TEST(LinkPaths, NormalisedFormAndId) {
  // Backslashes become slashes, letters are lowered and trailing slashes are dropped, but a path
  // that would end up empty becomes "/". Dot segments and a trailing space stay as they are.
  // Lowering goes beyond ASCII: a capital sigma at the end of a word becomes the final form, and
  // the sharp s is not expanded.
  struct Case {
    const char* path;
    const char* normalized;
  } cases[] = {
      {"C:\\Shoot\\", "c:/shoot"},
      {"c:/shoot", "c:/shoot"},
      {"C:/SHOOT///", "c:/shoot"},
      {"///", "/"},
      {"\\\\", "/"},
      {"", "/"},
      {"/A/./b/../C ", "/a/./b/../c "},
      {"/ΣΑΣ", "/σας"},
      {"/ÀÉÎ/Straße", "/àéî/straße"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(normalize_path(c.path), c.normalized);
  }
  // The id is derived from the normalised path, so two spellings of one folder share it. Ids are
  // stored in folders.json and name the ledger files, so the exact values are pinned here.
  EXPECT_EQ(make_link_id("C:\\Shoot\\"), "d6048ffc7059");
  EXPECT_EQ(make_link_id("c:/shoot"), "d6048ffc7059");
  EXPECT_EQ(make_link_id("/home/ann/photos"), "d8129c4da65e");
  EXPECT_EQ(make_link_id("ΣΑΣ"), "15d4f8e9eed6");
  EXPECT_NE(make_link_id("/shoot"), make_link_id("/shoot2"));
}

// Words are matched exactly, without trimming or lowering, and whatever is not recognised counts
// as "standard". That is why "max" gives "maximum" while "Max" and " max" do not.
TEST(LinkPaths, QualityWords) {
  struct Case {
    const char* word;
    const char* stored;
  } cases[] = {
      {"standard", "standard"},
      {"", "standard"},
      {"high", "high_resolution"},
      {"hi_res", "high_resolution"},
      {"high_resolution", "high_resolution"},
      {"HIGH", "standard"},
      {"max", "maximum"},
      {"Max", "standard"},
      {"maximum", "maximum"},
      {"original", "original"},
      {"originals", "original"},
      {" max", "standard"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tier_word(parse_tier(c.word)), c.stored) << c.word;
  }
  // The member's default must equal the stored word for the default tier, since a record without a
  // quality key takes it.
  EXPECT_EQ(FolderLink{}.quality, "standard");
}

// ---- folder rules ----

TEST(LinkRules, SameFolderAndNesting) {
  // Makes a link whose id fits its path. The id has to be taken first, because the path is moved
  // from on the following line.
  auto link = [](std::string path, std::string title, std::string event) {
    FolderLink l;
    l.id = make_link_id(path);
    l.path = std::move(path);
    l.event_id = std::move(event);
    l.event_title = std::move(title);
    return l;
  };
  // The message names the event by its title. A link without a title is named by its event id, as
  // the case for /data/inner/deep expects with "e2".
  const std::string same_wedding =
      "This folder is already watched \u2014 it uploads to \"Wedding\". One folder feeds one "
      "event.";
  // The text quotes the watched folder's path as it was stored, with its own case and slashes, not
  // the candidate or the normalised form.
  auto overlap = [](const std::string& path) {
    return "This folder overlaps \"" + path +
           "\", which is already watched. Nested folders would upload every photo twice.";
  };
  const std::vector<FolderLink> links = {link("D:\\Shoots\\Wedding", "Wedding", "e1"),
                                         link("/data/Inner/Deep", "", "e2")};
  struct Case {
    const char* path;
    std::optional<std::string> refusal;
  } cases[] = {
      {"d:/shoots/wedding", same_wedding},
      {"D:\\Shoots\\Wedding\\", same_wedding},
      {"D:/SHOOTS/WEDDING/", same_wedding},
      {"/data/inner/deep",
       "This folder is already watched \u2014 it uploads to \"e2\". One folder "
       "feeds one event."},
      {"D:\\Shoots\\Wedding\\Card 1", overlap("D:\\Shoots\\Wedding")},
      {"D:/Shoots", overlap("D:\\Shoots\\Wedding")},
      {"/data", overlap("/data/Inner/Deep")},
      {"/", overlap("/data/Inner/Deep")},
      {"D:\\Shoots\\Wedding2", std::nullopt},
      {"D:\\Shoots\\Weddin", std::nullopt},
      {"/data/Inner/Deeper", std::nullopt},
      {"/data/Inner/Dee", std::nullopt},
  };
  // Nesting is judged by whole path segments, so Wedding2 and Weddin do not clash with Wedding
  // although one text starts with the other. For "/" the second link is named, because the first
  // normalises to d:/shoots/wedding, which does not lie under the root.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(check_link_rules(links, c.path), c.refusal);
  }
  // A link of the root folder holds every other folder.
  EXPECT_EQ(check_link_rules({link("/", "Root", "e")}, "/x"), overlap("/"));
  // With several conflicts the first link in file order is named.
  EXPECT_EQ(check_link_rules({link("/a/b/c", "", "e1"), link("/a/b", "", "e2")}, "/a"),
            overlap("/a/b/c"));
  EXPECT_EQ(check_link_rules({}, "/anything"), std::nullopt);
}

// ---- the commands ----

class LinkCommands : public AppFixture {
 protected:
  std::filesystem::path folders_json() const { return config_path() / "folders.json"; }

  // Adds a link through the command and returns its record. A refusal is reported as a test
  // failure and gives a null value, as there is no record to parse.
  Json add(const std::filesystem::path& folder, const std::string& event = "evt",
           const std::string& title = "Title", const std::string& quality = "standard") {
    auto r = call("add_link", {{"path", folder.string()},
                               {"eventId", event},
                               {"eventTitle", title},
                               {"quality", quality}});
    EXPECT_TRUE(r.ok) << r.body;
    return r.ok ? r.json() : Json();
  }

  Json list() {
    auto r = call("list_links");
    EXPECT_TRUE(r.ok) << r.body;
    return r.json();
  }
};

// A missing folders.json is the normal state before the first link is added, and is answered as an
// empty list, not as an error.
TEST_F(LinkCommands, ListWithoutAFileIsEmpty) {
  auto r = call("list_links");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.body, "[]");
}

TEST_F(LinkCommands, AddStoresTheNewLinkAtTheEnd) {
  std::filesystem::create_directories(work_ / "one");
  std::filesystem::create_directories(work_ / "Two");
  add(work_ / "one");
  // The spaces around the event id are kept as given, while the quality word is converted: "max"
  // is stored as "maximum".
  auto r = call("add_link", {{"path", (work_ / "Two").string()},
                             {"eventId", "  evt_2 "},
                             {"eventTitle", "Party"},
                             {"quality", "max"}});
  ASSERT_TRUE(r.ok) << r.body;
  std::string id = make_link_id((work_ / "Two").string());
  // Compared as text, so the key order and the absence of an unset bookmark are checked as well.
  EXPECT_EQ(r.body,
            R"({"id":")" + id + R"(","path":")" + (work_ / "Two").string() +
                R"(","event_id":"  evt_2 ","event_title":"Party","quality":"maximum",)"
                R"("active":true,"file_originals":false,"uploaded":0,"last_sync_ms":null})");
  Json links = list();
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0]["path"], (work_ / "one").string());
  EXPECT_EQ(links[1], r.json());
}

TEST_F(LinkCommands, AddAcceptsALinkToAFolder) {
  std::filesystem::create_directories(work_ / "real");
  std::filesystem::create_directory_symlink(work_ / "real", work_ / "alias");
  // The path is stored as the caller gave it. The link is followed to see that it leads to a
  // folder, but is not replaced by its target.
  EXPECT_EQ(add(work_ / "alias")["path"], (work_ / "alias").string());
}

TEST_F(LinkCommands, AddTestsInOrder) {
  std::filesystem::create_directories(work_ / "shoot/inner");
  testing::write_file(work_ / "file.jpg", "x");
  add(work_ / "shoot", "evt", "Wedding");
  const std::string missing = (work_ / "missing").string();
  // Several cases break more than one rule, and the answer shows which test comes first: the
  // folder's existence, then the event, then the clash with watched folders. A missing folder with
  // a blank event is thus reported as not found. The event counts as blank also when it holds only
  // a wide space (U+3000) and a tab.
  struct Case {
    std::string path;
    std::string event;
    std::string answer;
  } cases[] = {
      {missing, "   ", "folder not found: " + missing},
      {(work_ / "file.jpg").string(), "evt", "folder not found: " + (work_ / "file.jpg").string()},
      {(work_ / "shoot").string(), " \u3000\t", "pick an event for this folder"},
      {(work_ / "shoot").string(), "", "pick an event for this folder"},
      {(work_ / "shoot").string() + "/", "e",
       "This folder is already watched \u2014 it uploads to \"Wedding\". One folder feeds one "
       "event."},
      {(work_ / "shoot/inner").string(), "e",
       "This folder overlaps \"" + (work_ / "shoot").string() +
           "\", which is already watched. Nested folders would upload every photo twice."},
  };
  // Taken after the one successful add, so the comparison at the end shows that no refusal touched
  // the file.
  const std::string before = testing::read_file(folders_json());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " / " + c.event);
    auto r = call("add_link",
                  {{"path", c.path}, {"eventId", c.event}, {"eventTitle", ""}, {"quality", ""}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.body, c.answer);
  }
  EXPECT_EQ(testing::read_file(folders_json()), before);
}

TEST_F(LinkCommands, AddAnswersTheConfigDirText) {
  std::filesystem::create_directories(work_ / "shoot");
  // A regular file takes the place of the configuration folder while the app is running. The
  // folder to watch and the event are both valid, so the call gets as far as the configuration
  // folder and fails there.
  std::filesystem::remove_all(config_path());
  testing::write_file(config_path(), "in the way");
  auto r = call("add_link", {{"path", (work_ / "shoot").string()},
                             {"eventId", "e"},
                             {"eventTitle", ""},
                             {"quality", ""}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.body.rfind("mkdir " + config_path().string() + ": ", 0), 0u) << r.body;
}

TEST_F(LinkCommands, UpdateChangesOnlyWhatIsGiven) {
  std::filesystem::create_directories(work_ / "shoot");
  Json link = add(work_ / "shoot", "evt", "Wedding", "high");
  const std::string id = link["id"];

  // Only the id: nothing changes, the file is still rewritten.
  testing::write_file(folders_json(), "[" + link.dump() + "]");
  // A null value counts as not given, so active keeps its value and is not switched off.
  auto r = call("update_link", {{"id", id}, {"active", nullptr}, {"touchSync", false}});
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_EQ(r.json(), link);
  EXPECT_EQ(testing::read_file(folders_json()).front(), '[');
  // The file was put there on one line and a save spreads it over several, so a different text
  // shows that it was written again.
  EXPECT_NE(testing::read_file(folders_json()), "[" + link.dump() + "]");

  // Taken before the call, as the lower bound for the time that touchSync stores.
  const uint64_t before = now_ms();
  r = call("update_link", {{"id", id},
                           {"active", false},
                           {"quality", "originals"},
                           {"eventId", " "},
                           {"eventTitle", "New"},
                           {"fileOriginals", true},
                           {"addUploaded", 3},
                           {"touchSync", true}});
  ASSERT_TRUE(r.ok) << r.body;
  Json changed = r.json();
  EXPECT_EQ(changed["id"], id);
  EXPECT_EQ(changed["path"], (work_ / "shoot").string());
  EXPECT_EQ(changed["active"], false);
  EXPECT_EQ(changed["quality"], "original");
  // The blank event id is stored as given: unlike add_link, an update does not refuse it.
  EXPECT_EQ(changed["event_id"], " ");
  EXPECT_EQ(changed["event_title"], "New");
  EXPECT_EQ(changed["file_originals"], true);
  EXPECT_EQ(changed["uploaded"], 3);
  ASSERT_TRUE(changed["last_sync_ms"].is_number_unsigned());
  EXPECT_GE(changed["last_sync_ms"].get<uint64_t>(), before);
  EXPECT_EQ(list()[0], changed);

  // touchSync false keeps the time; a bad word stores "standard".
  r = call("update_link", {{"id", id}, {"quality", "HIGH"}, {"touchSync", false}});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.json()["last_sync_ms"], changed["last_sync_ms"]);
  EXPECT_EQ(r.json()["quality"], "standard");
}

// An update saves the whole list again, so both the bookmark of the changed record and the
// untouched second record have to come through. The ids are plain letters that make_link_id did
// not produce, so the link is found by its stored id and not by its path.
TEST_F(LinkCommands, UpdateKeepsTheBookmarkAndSkipsTheRules) {
  testing::write_file(folders_json(), R"([{"id":"a","path":"/x","event_id":"e","bookmark":"bm"},)"
                                      R"({"id":"b","path":"/y","event_id":"e"}])");
  auto r = call("update_link", {{"id", "a"}, {"addUploaded", 1}});
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_EQ(r.json()["bookmark"], "bm");
  EXPECT_EQ(list()[1]["id"], "b");
}

TEST_F(LinkCommands, UpdateCountStopsAtTheLargestValue) {
  testing::write_file(folders_json(),
                      R"([{"id":"a","path":"/x","event_id":"e","uploaded":18446744073709551614}])");
  // The stored count is 2^64 - 2. Adding 5 would wrap round to 3, so the sum is held at 2^64 - 1
  // instead.
  auto r = call("update_link", {{"id", "a"}, {"addUploaded", 5}});
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_EQ(r.json()["uploaded"].get<uint64_t>(), 18446744073709551615u);
}

TEST_F(LinkCommands, UpdateOfAnUnknownIdChangesNothing) {
  testing::write_file(folders_json(), R"([{"id":"a","path":"/x","event_id":"e"}])");
  // Ids are compared exactly: neither another case nor a trailing space matches "a".
  for (const char* id : {"b", "A", "a "}) {
    auto r = call("update_link", {{"id", id}, {"active", false}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.body, std::string("no watched folder ") + id);
  }
  // The one-line text is still there, so a failed update does not save at all. Even an unchanged
  // list would have been written back over several lines.
  EXPECT_EQ(testing::read_file(folders_json()), R"([{"id":"a","path":"/x","event_id":"e"}])");
}

// Each update reads the list, changes one link and writes everything back. If two calls overlapped
// in this, the later write would drop the earlier one's count, so the final sum shows whether they
// take turns.
TEST_F(LinkCommands, ConcurrentUpdatesAreNeverLost) {
  std::filesystem::create_directories(work_ / "shoot");
  const std::string id = add(work_ / "shoot")["id"];
  constexpr int kCalls = 50;
  std::vector<std::future<bridge::Answer>> answers;
  for (int i = 0; i < kCalls; ++i) {
    // A promise cannot be copied. The shared pointer lets the callback be copied and keeps the
    // promise alive until the answer arrives, after this loop pass has ended.
    auto promise = std::make_shared<std::promise<bridge::Answer>>();
    answers.push_back(promise->get_future());
    Json args = {{"id", id}, {"addUploaded", 1}, {"touchSync", true}};
    // Every other call is a user's change to the same link.
    if (i % 2) args["active"] = i % 4 == 1;
    ASSERT_TRUE(bridge::dispatch_command(*app_, "update_link", args.dump(),
                                         [promise](bridge::Answer a) { promise->set_value(a); }));
  }
  // Waiting for every answer here also makes sure that no update is still running when the list is
  // read.
  for (auto& a : answers) EXPECT_TRUE(a.get().ok);
  // All 50 counts must be there, although the 25 calls with an odd number also switch active on or
  // off.
  EXPECT_EQ(list()[0]["uploaded"], kCalls);
}

TEST_F(LinkCommands, RemoveDropsTheLinkAndItsLedger) {
  std::filesystem::create_directories(work_ / "a");
  std::filesystem::create_directories(work_ / "b");
  std::filesystem::create_directories(work_ / "c");
  const std::string a = add(work_ / "a")["id"];
  const std::string b = add(work_ / "b")["id"];
  const std::string c = add(work_ / "c")["id"];
  // Creates the ledger file of the middle link, so that the removal has something to delete
  // besides the record.
  auto marked =
      call("ledger_mark", {{"linkId", b}, {"entries", Json::array({{"x.jpg", 1, 2, "uploaded"}})}});
  ASSERT_TRUE(marked.ok) << marked.body;
  ASSERT_TRUE(std::filesystem::exists(config_path() / "ledger" / (b + ".json")));

  auto r = call("remove_link", {{"id", b}});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.body, "null");
  Json links = list();
  ASSERT_EQ(links.size(), 2u);
  // The remaining links keep their order, and the ledger's lock file goes together with the
  // ledger.
  EXPECT_EQ(links[0]["id"], a);
  EXPECT_EQ(links[1]["id"], c);
  EXPECT_FALSE(std::filesystem::exists(config_path() / "ledger" / (b + ".json")));
  EXPECT_FALSE(std::filesystem::exists(config_path() / "ledger" / (b + ".json.lock")));

  // Again, and with ids that name no ledger file: no error, the same list.
  for (const char* id : {b.c_str(), "..", "", "a/b"}) {
    r = call("remove_link", {{"id", id}});
    EXPECT_TRUE(r.ok) << id;
  }
  EXPECT_EQ(list(), links);
  // Ids such as ".." and the empty one must not lead the clean-up to the ledger folder itself or
  // out of it.
  EXPECT_TRUE(std::filesystem::is_directory(config_path() / "ledger"));
}

TEST_F(LinkCommands, UnreadableFileIsSetAsideWhenAChangeReplacesIt) {
  std::filesystem::create_directories(work_ / "shoot");
  // The repeated id key makes the file unreadable as links although it is well-formed JSON, so the
  // list comes back empty.
  const std::string broken = R"([{"id":"a","id":"b","path":"/x","event_id":"e"}])";
  testing::write_file(folders_json(), broken);
  EXPECT_EQ(list(), Json::array());
  add(work_ / "shoot");
  EXPECT_EQ(list().size(), 1u);
  // The add starts from an empty list and would otherwise overwrite the old records for good, so
  // their exact bytes are kept under a second name.
  EXPECT_EQ(testing::read_file(config_path() / "folders.json.unreadable"), broken);
}

TEST_F(LinkCommands, AFailedSaveAfterAnUnreadableFileKeepsItAndEveryCopySetAside) {
  std::filesystem::create_directories(work_ / "one");
  std::filesystem::create_directories(work_ / "two");
  const auto aside = [&](const char* name) { return config_path() / name; };
  const std::filesystem::path own_temp =
      config_path() / ("folders." + std::to_string(::getpid()) + ".json.tmp");
  const std::string broken = R"([{"id":"a","id":"b","path":"/x","event_id":"e"}])";
  testing::write_file(folders_json(), broken);

  // The new file cannot be written: the unreadable one stays where it was, twice over.
  std::filesystem::create_directory(own_temp);
  // The first attempt sets a copy aside before its save fails. The second meets the same content
  // again and must not add another copy, which is why no ".2" file may exist afterwards.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto r = call("add_link", {{"path", (work_ / "one").native()},
                               {"eventId", "e"},
                               {"eventTitle", ""},
                               {"quality", ""}});
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.body, "write " + own_temp.native() + ": Is a directory");
    EXPECT_EQ(testing::read_file(folders_json()), broken);
  }
  EXPECT_EQ(testing::read_file(aside("folders.json.unreadable")), broken);
  EXPECT_FALSE(std::filesystem::exists(aside("folders.json.unreadable.2"))) << "kept once";

  // With the temporary name free again the same add succeeds, and the new file replaces the
  // unreadable one.
  std::filesystem::remove(own_temp);
  add(work_ / "one");
  EXPECT_EQ(list().size(), 1u);

  // A second damaged file is set aside beside the first, which stays as it was.
  const std::string cut_short = testing::read_file(folders_json()).substr(0, 20);
  // Twenty bytes of the saved form end three characters into the first id, so this is not JSON.
  // Its content also differs from the copy kept earlier, so it needs a name of its own.
  testing::write_file(folders_json(), cut_short);
  add(work_ / "two");
  // Only the new link is listed: the record of the first folder was lost from the list with the
  // cut and now exists only in the copy set aside.
  EXPECT_EQ(list().size(), 1u);
  EXPECT_EQ(testing::read_file(aside("folders.json.unreadable")), broken);
  EXPECT_EQ(testing::read_file(aside("folders.json.unreadable.2")), cut_short);

  // What cannot be read as a file at all is moved aside whole.
  std::filesystem::remove(folders_json());
  // Writing a file below folders.json turns that name into a folder. There are no file contents to
  // copy, and a rename could not replace it, so the folder itself has to move out of the way
  // before the save.
  testing::write_file(folders_json() / "inside", "kept");
  add(work_ / "one");
  EXPECT_EQ(list().size(), 1u);
  // The first two names are taken, so the third is used, and what the folder held is still inside
  // it.
  EXPECT_EQ(testing::read_file(aside("folders.json.unreadable.3") / "inside"), "kept");
}

}  // namespace
}  // namespace snapvale
