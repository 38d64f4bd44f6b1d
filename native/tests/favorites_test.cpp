/*
 * Checks the copying of chosen photos out of a shoot folder. First come the parts: cleaning a
 * client's name, building the destination from it, and walking the shoot. Then whole extractions
 * match a list of names against the files found, copy them and report what was copied, what is
 * missing, the bytes and the destination. Two files from different folders can share a name, so
 * many tests are about the numbers that keep copies apart. The walk's order comes from the file
 * system, so where it matters results are compared as sets. The last tests go through the
 * application's commands.
 */
#include "favorites.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/support.hpp"

namespace snapvale {
namespace {

namespace fs = std::filesystem;
using testing::names_in;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using Names = std::vector<std::string>;

// What was copied, as (source relative to the shoot, name written), sorted: the walk follows
// the listing order of the file system, which tests must not rely on.
std::set<std::pair<std::string, std::string>> copies(const ExtractResult& r, const fs::path& root) {
  // A set also merges equal pairs, so tests that expect the same file copied twice look at
  // r.copied directly.
  std::set<std::pair<std::string, std::string>> out;
  for (const auto& c : r.copied) {
    out.emplace(fs::path(c.src).lexically_relative(root).string(), fs::path(c.dest).filename());
  }
  return out;
}

TEST(FavouritesFolder, SanitizeReplacesUnsafeCharactersOneForOne) {
  // One character gives one dash, whatever its bytes: C2 80 and C2 9F are two control characters
  // of two bytes each and give "--", while C2 A0, the no-break space, stays. The literals are
  // split after \x7F and the like because a following "c" would be read as one more hex digit.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"A/B: C", "A-B- C"},
      {"a\\b*c?d\"e<f>g|h", "a-b-c-d-e-f-g-h"},
      {std::string("t\tn\nz\0e", 7), "t-n-z-e"},
      {"del\x7F"
       "c1\xC2\x80\xC2\x9F"
       "c2\xC2\xA0",
       "del-c1--c2\xC2\xA0"},
      {"J\xC3\xBCrgen \xC4\xAF", "J\xC3\xBCrgen \xC4\xAF"},  // U+012F ends in the byte of "/"
      {"Anna & Ben's (2024)", "Anna & Ben's (2024)"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_folder_name(c.in), c.out) << c.in;
}

TEST(FavouritesFolder, ClientNameBecomesOneSubFolder) {
  const fs::path base = fs::path("/shoot") / "Client Favourites";
  // A client that is only white space counts as none. Otherwise unsafe characters are replaced
  // first, then spaces and dots are cut from both ends, and "client" stands in if nothing is left.
  // So "\tAnna\n" becomes "-Anna-", its tab being a dash before the cutting starts, and
  // "../../etc" becomes "..-..-etc" and then "-..-etc", which cannot lead out of the base folder.
  struct Case {
    std::optional<std::string> client;
    fs::path dir;
  } cases[] = {
      {std::nullopt, base},
      {"", base},
      {" \t\xE2\x80\x83", base},
      {"A/B: C", base / "A-B- C"},
      {"...", base / "client"},
      {" . . ", base / "client"},
      {"..", base / "client"},
      {"??", base / "--"},
      {"  Anna  ", base / "Anna"},
      {" .Anna. ", base / "Anna"},
      {"..Anna..hidden.", base / "Anna..hidden"},
      {"\tAnna\n", base / "-Anna-"},
      {"../../etc", base / "-..-etc"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(favourites_dir("/shoot", c.client), c.dir) << c.client.value_or("(none)");
  }
}

TEST(CollectFiles, WalksEverythingButTheCopyFoldersAndCutsLoops) {
  TempDir shoot;
  write_file(shoot / "a.jpg", "x");
  write_file(shoot / "notes.txt", "x");
  write_file(shoot / "Card 1" / "b.NEF", "x");
  write_file(shoot / "Card 1" / "deep" / "c.xmp", "x");
  for (const char* skipped :
       {"Selected", "Client Favourites", "Snapvale-compressed", "Snapvale-watermarked"}) {
    write_file(shoot / skipped / "skip.jpg", "x");
    // The same names one level down: the copy folders are left out at any depth, not just at the
    // top.
    write_file(shoot / "Card 1" / skipped / "skip.jpg", "x");
  }
  // Names are compared whole and with their case, so "selected" and "Selected photos" are walked.
  for (const char* walked : {"Snapvale-success", "Snapvale-duplicate", "Snapvale-error", "selected",
                             "Selected photos"}) {
    write_file(shoot / walked / "found.jpg", "x");
  }
  TempDir elsewhere;
  write_file(elsewhere / "linked.jpg", "x");
  // A link to a folder outside the shoot is followed. The next two lead back to folders that are
  // already being walked and would never end if they were followed too. The last points to nothing
  // and is still listed as a file.
  fs::create_directory_symlink(elsewhere.path(), shoot / "link");
  fs::create_directory_symlink(shoot.path(), shoot / "Card 1" / "back to the top");
  fs::create_directory_symlink(shoot / "Card 1", shoot / "Card 1" / "deep" / "up");
  fs::create_symlink(shoot / "gone", shoot / "dangling.jpg");

  std::vector<fs::path> files;
  collect_files(shoot.path(), files);
  // A multiset, so that a file reached twice through a link would show up as a second entry.
  std::multiset<std::string> found;
  for (const auto& f : files) found.insert(f.lexically_relative(shoot.path()).string());
  EXPECT_EQ(found, (std::multiset<std::string>{
                       "a.jpg", "notes.txt", "Card 1/b.NEF", "Card 1/deep/c.xmp",
                       "Snapvale-success/found.jpg", "Snapvale-duplicate/found.jpg",
                       "Snapvale-error/found.jpg", "selected/found.jpg",
                       "Selected photos/found.jpg", "link/linked.jpg", "dangling.jpg"}));

  // Depth first: a folder's files stand together, at the folder's place in its parent.
  std::vector<bool> in_card;
  for (const auto& f : files)
    in_card.push_back(f.lexically_relative(shoot.path()).begin()->string() == "Card 1");
  auto first = std::find(in_card.begin(), in_card.end(), true);
  auto last = std::find(in_card.rbegin(), in_card.rend(), true).base();
  EXPECT_EQ(std::count(first, last, true), 2);

  // The root's own name is not compared.
  std::vector<fs::path> in_selected;
  collect_files(shoot / "Selected", in_selected);
  EXPECT_EQ(in_selected, std::vector<fs::path>{shoot / "Selected" / "skip.jpg"});

  // A root that does not exist adds nothing to the list.
  std::vector<fs::path> none;
  collect_files(shoot / "missing", none);
  EXPECT_TRUE(none.empty());
}

// A shoot folder with a photo in two cards, its raw file and side-car, and a copy folder.
class Extraction : public ::testing::Test {
 protected:
  // The contents differ, so a copy can be traced to its source by its bytes. The two copy folders
  // hold names that the tests ask for; if the walk entered them, extra copies would turn up.
  Extraction() {
    write_file(shoot_ / "Card 1" / "IMG_7.JPG", "jpeg 7");
    write_file(shoot_ / "Card 1" / "IMG_8.JPG", "jpeg 8");
    write_file(shoot_ / "RAW" / "IMG_7.CR2", "raw 7");
    write_file(shoot_ / "IMG_7.xmp", "xmp 7");
    write_file(shoot_ / "Snapvale-success" / "IMG_9.jpg", "uploaded 9");
    write_file(shoot_ / "Snapvale-compressed" / "IMG_7.jpg", "compressed 7");
    write_file(shoot_ / "Selected" / "IMG_8.JPG", "selected 8");
  }
  fs::path dest() const { return shoot_ / "Client Favourites"; }
  // On failure the test goes on with an empty result, so checks that follow must ASSERT the size
  // before they index into r.copied.
  ExtractResult run(const Names& names, bool by_stem, std::optional<std::string> client = {}) {
    auto r = extract_client_favourites(names, shoot_.path(), client, by_stem);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : ExtractResult{};
  }

  TempDir shoot_;
};

TEST_F(Extraction, ByNameIgnoresCaseAndListsWhatIsMissing) {
  // By name, each entry is trimmed and compared with whole file names. "Card 1/IMG_8.JPG"
  // therefore finds nothing because of its folder part, and "IMG_7" nothing for want of its
  // extension.
  auto r =
      run({"img_7.jpg", "  IMG_9.JPG ", "", " \t ", "IMG_404.jpg ", "Card 1/IMG_8.JPG", "IMG_7"},
          false);
  EXPECT_EQ(copies(r, shoot_.path()),
            (std::set<std::pair<std::string, std::string>>{
                {"Card 1/IMG_7.JPG", "IMG_7.JPG"}, {"Snapvale-success/IMG_9.jpg", "IMG_9.jpg"}}));
  // Missing names keep the order of the list and come back trimmed. The two blank entries are
  // neither copied nor missing.
  EXPECT_EQ(r.missing, (Names{"IMG_404.jpg", "Card 1/IMG_8.JPG", "IMG_7"}));
  // "jpeg 7" has 6 bytes and "uploaded 9" has 10.
  EXPECT_EQ(r.total_copied_bytes, 6u + 10u);
  EXPECT_EQ(r.dest_dir, dest().string());
  EXPECT_EQ(read_file(dest() / "IMG_7.JPG"), "jpeg 7");
  EXPECT_EQ(names_in(dest()), (std::set<std::string>{"IMG_7.JPG", "IMG_9.jpg"}));
}

TEST_F(Extraction, ByStemBringsRawAndSideCarsFromAnySubFolder) {
  // By stem, the folder part and the extension are dropped before comparing: " a/b\\IMG_8.jpeg "
  // becomes "IMG_8" and finds Card 1/IMG_8.JPG. Slashes of both kinds end a folder part.
  auto r = run({"IMG_7.jpg", " a/b\\IMG_8.jpeg ", "..", "IMG_404.jpg"}, true, "Anna");
  EXPECT_EQ(copies(r, shoot_.path()), (std::set<std::pair<std::string, std::string>>{
                                          {"Card 1/IMG_7.JPG", "IMG_7.JPG"},
                                          {"RAW/IMG_7.CR2", "IMG_7.CR2"},
                                          {"IMG_7.xmp", "IMG_7.xmp"},
                                          {"Card 1/IMG_8.JPG", "IMG_8.JPG"},
                                      }));
  // The names come back as they were given, not cut down to their stems.
  EXPECT_EQ(r.missing, (Names{"..", "IMG_404.jpg"}));
  EXPECT_EQ(r.dest_dir, (dest() / "Anna").string());
  EXPECT_EQ(read_file(dest() / "Anna" / "IMG_7.CR2"), "raw 7");
  for (const auto& c : r.copied) EXPECT_EQ(c.bytes, fs::file_size(c.src)) << c.src;
}

TEST_F(Extraction, NumberedNamesCountTheWholeRun) {
  write_file(shoot_ / "Card 2" / "IMG_7.JPG", "card 2 jpeg 7");
  write_file(shoot_ / "a.jpg", "a");
  write_file(shoot_ / "b.jpg", "b");
  // Copies follow the order of the names: a, b, IMG_8, the two IMG_7, then a again. A copy whose
  // name is taken gets its place in the run, counted from one: the second IMG_7.JPG is the fifth
  // copy and becomes IMG_7-5.JPG.
  auto r = run({"a.jpg", "b.jpg", "IMG_8.JPG", "IMG_7.JPG", "a.jpg"}, false);
  ASSERT_EQ(r.copied.size(), 6u);
  EXPECT_EQ(fs::path(r.copied[3].dest).filename(), "IMG_7.JPG");
  EXPECT_EQ(fs::path(r.copied[4].dest).filename(), "IMG_7-5.JPG");
  // The name reported is that of the source, without the number.
  EXPECT_EQ(r.copied[4].name, "IMG_7.JPG");
  // Which card comes first depends on the walk, so the test only asks that the two sources differ.
  EXPECT_NE(r.copied[3].src, r.copied[4].src);
  // the same name asked for again is copied again, under a number
  EXPECT_EQ(fs::path(r.copied[5].dest).filename(), "a-6.jpg");
  for (const auto& c : r.copied) EXPECT_EQ(read_file(c.dest), read_file(c.src)) << c.dest;
  EXPECT_EQ(names_in(dest()), (std::set<std::string>{"a.jpg", "b.jpg", "IMG_8.JPG", "IMG_7.JPG",
                                                     "IMG_7-5.JPG", "a-6.jpg"}));
}

TEST_F(Extraction, NumberedNameOfAFileWithoutExtension) {
  write_file(shoot_ / "x" / "README", "1");
  write_file(shoot_ / "y" / "README", "2");
  // Without an extension the number goes at the very end: the second copy of the run is
  // "README-2".
  auto r = run({"readme"}, false);
  ASSERT_EQ(r.copied.size(), 2u);
  EXPECT_EQ(names_in(dest()), (std::set<std::string>{"README", "README-2"}));
}

TEST_F(Extraction, FileFromBeforeTheRunIsReplacedButNoCopyOfTheRunIs) {
  fs::create_directories(dest());
  // Three files from before the run: one under a plain name that will be written, one under a
  // number that is not reached, and one under a number that is.
  write_file(dest() / "IMG_8.JPG", "an older copy");
  write_file(dest() / "IMG_7-2.JPG", "no target of this run");
  write_file(dest() / "IMG_7-3.JPG", "from an earlier run");
  write_file(shoot_ / "Card 2" / "IMG_7.JPG", "card 2 jpeg 7");
  // a source whose own name is the numbered name this run gives first
  write_file(shoot_ / "Card 3" / "IMG_7-3.JPG", "its own name");
  write_file(shoot_ / "b-6.jpg", "b six");
  write_file(shoot_ / "b.jpg", "b");

  // Six names give seven copies, since IMG_7.JPG is found in two cards: IMG_8.JPG, both IMG_7.JPG,
  // IMG_7-3.JPG, b-6.jpg and b.jpg twice.
  auto r = run({"IMG_8.JPG", "IMG_7.JPG", "IMG_7-3.JPG", "b-6.jpg", "b.jpg", "b.jpg"}, false);
  ASSERT_EQ(r.copied.size(), 7u);
  EXPECT_EQ(read_file(dest() / "IMG_8.JPG"), "jpeg 8");
  EXPECT_EQ(read_file(dest() / "IMG_7-2.JPG"), "no target of this run");
  // The second IMG_7.JPG is number 3 and replaces the file of that name from before the run.
  EXPECT_EQ(fs::path(r.copied[2].dest).filename(), "IMG_7-3.JPG");
  // IMG_7-3.JPG then finds its own name written in this run and moves on to a number of its own.
  EXPECT_EQ(fs::path(r.copied[3].dest).filename(), "IMG_7-3-4.JPG");
  EXPECT_EQ(read_file(dest() / "IMG_7-3-4.JPG"), "its own name");
  // Either card may come first, so the two contents are compared as a set.
  std::set<std::string> sevens = {read_file(dest() / "IMG_7.JPG"),
                                  read_file(dest() / "IMG_7-3.JPG")};
  EXPECT_EQ(sevens, (std::set<std::string>{"jpeg 7", "card 2 jpeg 7"}));
  // b.jpg asked for again would be number 6, which this run wrote: it takes 7.
  EXPECT_EQ(fs::path(r.copied[6].dest).filename(), "b-7.jpg");
  EXPECT_EQ(read_file(dest() / "b-6.jpg"), "b six");
  EXPECT_EQ(read_file(dest() / "b-7.jpg"), "b");
  EXPECT_EQ(names_in(dest()),
            (std::set<std::string>{"IMG_8.JPG", "IMG_7.JPG", "IMG_7-2.JPG", "IMG_7-3.JPG",
                                   "IMG_7-3-4.JPG", "b-6.jpg", "b.jpg", "b-7.jpg"}));
}

TEST_F(Extraction, SameExtractionTwiceGivesTheSameFiles) {
  write_file(shoot_ / "Card 2" / "IMG_7.JPG", "card 2 jpeg 7");
  write_file(shoot_ / "x" / "README", "1");
  write_file(shoot_ / "y" / "README", "2");
  // Holds two names that are found twice, one asked for twice and one that is missing, so
  // numbering takes part in the comparison.
  const Names names = {"IMG_7.jpg", "README", "IMG_8.JPG", "IMG_8.JPG", "IMG_404.jpg"};
  // Maps each file name to its content, so a swap of two sources under the same names would be
  // noticed too.
  auto snapshot = [&] {
    std::map<std::string, std::string> out;
    for (const auto& name : names_in(dest())) out[name] = read_file(dest() / name);
    return out;
  };
  for (bool by_stem : {false, true}) {
    SCOPED_TRACE(by_stem ? "by stem" : "by name");
    // Cleared for each way of matching, so that the first run starts without older copies.
    fs::remove_all(dest());
    auto first = run(names, by_stem);
    auto files = snapshot();
    // As many files as copies: no copy of the run was written over another.
    EXPECT_EQ(files.size(), first.copied.size());
    // "Client Favourites" is left out of the walk, so the first run's copies are not found as
    // sources; they are files from before the run and are replaced.
    auto second = run(names, by_stem);
    EXPECT_EQ(snapshot(), files);
    ASSERT_EQ(second.copied.size(), first.copied.size());
    for (size_t i = 0; i < first.copied.size(); ++i) {
      EXPECT_EQ(second.copied[i].dest, first.copied[i].dest);
    }
  }
}

TEST_F(Extraction, BlankNamesStillCreateTheFolder) {
  // The list has entries, so it is not refused as an empty one is; the blanks are passed over
  // afterwards, when the folder is already to be made.
  auto r = run({" ", ""}, true, "Ben");
  EXPECT_TRUE(r.copied.empty());
  EXPECT_TRUE(r.missing.empty());
  EXPECT_EQ(r.total_copied_bytes, 0u);
  EXPECT_TRUE(fs::is_directory(dest() / "Ben"));
}

TEST_F(Extraction, EmptyListIsRefusedBeforeAnythingIsTouched) {
  // The two functions differ here: for an empty list this one refuses and makes no folder, while
  // extract_selected below succeeds and makes it.
  auto r = extract_client_favourites({}, shoot_.path(), std::nullopt, true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "no favourites to copy");
  EXPECT_FALSE(fs::exists(dest()));

  auto selected = extract_selected({}, shoot_.path(), (shoot_ / "out").string(), true);
  ASSERT_TRUE(selected.ok()) << selected.error();
  EXPECT_TRUE(selected->copied.empty());
  EXPECT_TRUE(fs::is_directory(shoot_ / "out"));
}

TEST_F(Extraction, DestinationInsideTheSourceIsNotMatchedInTheSameRun) {
  // "Picks" is not one of the folder names the walk leaves out, so a later run finds the copies in
  // it.
  const std::string picks = (shoot_ / "Picks").string();
  auto first = extract_selected({"IMG_8.JPG"}, shoot_.path(), picks, false);
  ASSERT_TRUE(first.ok()) << first.error();
  // One copy: the file written into Picks during this run is not picked up by the same run as
  // another match.
  ASSERT_EQ(first->copied.size(), 1u);
  EXPECT_EQ(first->dest_dir, picks);

  // The next run finds the earlier copy too; whichever comes first in the walk, no file is
  // truncated by being copied onto itself.
  auto second = extract_selected({"IMG_8.JPG"}, shoot_.path(), picks, false);
  ASSERT_TRUE(second.ok()) << second.error();
  // The sources are the photo in Card 1 and the copy in Picks. "Selected" also holds an IMG_8.JPG,
  // but the walk leaves that folder out.
  ASSERT_EQ(second->copied.size(), 2u);
  EXPECT_EQ(names_in(picks), (std::set<std::string>{"IMG_8.JPG", "IMG_8-2.JPG"}));
  // All three must still hold "jpeg 8", also the source in Picks, whose own path is a target of
  // this run.
  EXPECT_EQ(read_file(shoot_ / "Picks" / "IMG_8.JPG"), "jpeg 8");
  EXPECT_EQ(read_file(shoot_ / "Picks" / "IMG_8-2.JPG"), "jpeg 8");
  EXPECT_EQ(read_file(shoot_ / "Card 1" / "IMG_8.JPG"), "jpeg 8");
}

TEST_F(Extraction, FolderFailures) {
  const std::string missing = (shoot_ / "nope").string();
  auto no_source = extract_selected({"IMG_7.JPG"}, missing, (shoot_ / "out").string(), false);
  ASSERT_FALSE(no_source.ok());
  EXPECT_EQ(no_source.error(), "source folder not found: " + missing);
  // The source is checked before the destination is made, so a wrong source leaves no folder
  // behind.
  EXPECT_FALSE(fs::exists(shoot_ / "out"));

  // A plain file given as the source gets the same answer as one that is not there.
  auto file_as_source = extract_client_favourites({"IMG_7.JPG"}, (shoot_ / "IMG_7.xmp").string(),
                                                  std::nullopt, false);
  ASSERT_FALSE(file_as_source.ok());
  EXPECT_EQ(file_as_source.error(), "source folder not found: " + (shoot_ / "IMG_7.xmp").string());

  // A path below a regular file can never be made into a folder, so the mkdir step fails for
  // certain, even for root.
  const std::string under_file = (shoot_ / "IMG_7.xmp" / "out").string();
  auto no_dest = extract_selected({"IMG_7.JPG"}, shoot_.path(), under_file, false);
  ASSERT_FALSE(no_dest.ok());
  EXPECT_EQ(no_dest.error(), "mkdir " + under_file + ": Not a directory");
}

TEST_F(Extraction, CopyFailingPartWayKeepsEarlierCopies) {
  struct Case {
    const char* what;
    const char* cause;
    // A plain function pointer is enough, as neither lambda captures anything. ASSERT_EQ works
    // inside one because it returns void.
    void (*make)(const fs::path& bad);
  } cases[] = {
      {"link to nothing", "No such file or directory",
       [](const fs::path& bad) { fs::create_symlink(bad.parent_path() / "gone", bad); }},
      // reading a FIFO would wait for a writer for ever
      {"fifo", "not a regular file",
       [](const fs::path& bad) { ASSERT_EQ(::mkfifo(bad.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir shoot;
    write_file(shoot / "a.jpg", "a");
    write_file(shoot / "c.jpg", "c");
    // The bad file bears the name in the middle of the list, so there is one name before the
    // failure and one after it.
    c.make(shoot / "b.jpg");
    // Names are worked through in order: a.jpg is copied, b.jpg fails and ends the run. So c.jpg,
    // though good, is not copied, and a.jpg is not taken back.
    auto r = extract_selected({"a.jpg", "b.jpg", "c.jpg"}, shoot.path(),
                              (shoot / "Selected").string(), false);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "copy " + (shoot / "b.jpg").string() + ": " + c.cause);
    EXPECT_EQ(names_in(shoot / "Selected"), std::set<std::string>{"a.jpg"});
  }
}

TEST_F(Extraction, FailedReplaceKeepsTheOldFile) {
  // A folder with something in it stands where the copy should go. A file cannot replace it, so
  // the last step of the copy fails.
  fs::create_directories(dest() / "IMG_8.JPG" / "inside");
  auto r =
      extract_client_favourites({"IMG_7.JPG", "IMG_8.JPG"}, shoot_.path(), std::nullopt, false);
  ASSERT_FALSE(r.ok());
  // Only the start is compared, as the system's words for the cause are left open.
  EXPECT_EQ(r.error().rfind("copy " + (shoot_ / "Card 1" / "IMG_8.JPG").string() + ": ", 0), 0u)
      << r.error();
  // The exact list also shows that no temporary file is left beside the folder. IMG_7.JPG, copied
  // before the failure, stays.
  EXPECT_EQ(names_in(dest()), (std::set<std::string>{"IMG_7.JPG", "IMG_8.JPG"}));
  EXPECT_TRUE(fs::is_directory(dest() / "IMG_8.JPG" / "inside"));
}

class FavouritesCommands : public testing::AppFixture {};

TEST_F(FavouritesCommands, AnswersThroughTheBridge) {
  const std::string shoot = work_.path().string();
  write_file(work_ / "IMG_1.JPG", "12345");

  // The client may be left out altogether; the extraction further down passes null, with the same
  // result.
  auto plain = call("favourites_dest", {{"parentDir", shoot}});
  ASSERT_TRUE(plain.ok) << plain.body;
  EXPECT_EQ(plain.json(), shoot + "/Client Favourites");
  auto named = call("favourites_dest", {{"parentDir", shoot}, {"client", "A/B: C"}});
  EXPECT_EQ(named.json(), shoot + "/Client Favourites/A-B- C");
  // Asking for the destination works out the path and makes nothing.
  EXPECT_FALSE(fs::exists(work_ / "Client Favourites"));

  auto r = call("extract_client_favourites", {{"names", {"img_1.jpg", "IMG_2.JPG"}},
                                              {"parentDir", shoot},
                                              {"client", nullptr},
                                              {"matchByStem", false}});
  ASSERT_TRUE(r.ok) << r.body;
  const std::string dest = shoot + "/Client Favourites";
  // Compared as text with an ordered JSON object, so the order of the keys is tested along with
  // the values. The name reported is that of the file on disk, IMG_1.JPG, and not "img_1.jpg" as
  // it was asked for.
  EXPECT_EQ(r.body, bridge::OrderedJson({{"copied", bridge::OrderedJson::array({{
                                                        {"name", "IMG_1.JPG"},
                                                        {"src", shoot + "/IMG_1.JPG"},
                                                        {"dest", dest + "/IMG_1.JPG"},
                                                        {"bytes", 5},
                                                    }})},
                                         {"missing", {"IMG_2.JPG"}},
                                         {"total_copied_bytes", 5},
                                         {"dest_dir", dest}})
                        .dump());

  // matchByStem has no default: a call without it fails, and the answer names the argument.
  auto no_flag = call("extract_selected",
                      {{"names", {"a"}}, {"sourceDir", shoot}, {"destDir", shoot + "/out"}});
  EXPECT_FALSE(no_flag.ok);
  EXPECT_NE(no_flag.body.find("matchByStem"), std::string::npos) << no_flag.body;
}

}  // namespace
}  // namespace snapvale
