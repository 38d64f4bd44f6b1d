// The window shell's rules: the page's origin, the opener, navigation, events and the token store.
#include "platform/shell_rules.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace snapvale::shell {
namespace {

constexpr std::string_view kDev = "http://127.0.0.1:1420";

// A matching prefix is not enough: after the origin the address must end or go on with a slash,
// question mark or hash. Port 14200 begins with the text of kDev's port 1420, but the next
// character is 0, so it is another origin.
TEST(Origin, OnlyTheOriginItselfFollowedByAPathQueryOrFragment) {
  struct Case {
    std::string_view uri, origin;
    bool under;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"app://localhost/index.html", APP_ORIGIN, true},
           {"app://localhost", APP_ORIGIN, true},
           {"app://localhost?x", APP_ORIGIN, true},
           {"app://localhost#top", APP_ORIGIN, true},
           {"app://localhost.evil.example/index.html", APP_ORIGIN, false},
           {"app://localhost:8080/index.html", APP_ORIGIN, false},
           {"app://localhostx/", APP_ORIGIN, false},
           {"app://other/index.html", APP_ORIGIN, false},
           {"https://localhost/index.html", APP_ORIGIN, false},
           {"about:blank", APP_ORIGIN, false},
           {"", APP_ORIGIN, false},
           {"http://127.0.0.1:1420/", kDev, true},
           {"http://127.0.0.1:14200/", kDev, false},
           {"http://127.0.0.1:1420.evil/", kDev, false},
       }) {
    EXPECT_EQ(is_under_origin(c.uri, c.origin), c.under) << c.uri << " under " << c.origin;
  }
}

// The scheme has to stand complete at the very start: https alone fails, and so does an address
// with a space before it.
TEST(Opener, OpensOnlyWebMailAndTelephoneAddresses) {
  struct Case {
    std::string_view uri;
    bool allowed;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"https://snapvale.app/plans?event=e1&from=upload", true},
           {"http://127.0.0.1:47801/", true},
           {"mailto:help@snapvale.app", true},
           {"tel:+15550100", true},
           {"/etc/passwd", false},
           {"/home/me/Pictures/shoot", false},
           {"file:///etc/passwd", false},
           {"javascript:alert(1)", false},
           {"app://localhost/index.html", false},
           {"ftp://example.com/", false},
           {"smb://server/share", false},
           {"C:\\Windows\\system32", false},
           {"https", false},
           {"", false},
           {" https://example.com", false},
       }) {
    EXPECT_EQ(opener_allows(c.uri), c.allowed) << c.uri;
  }
  EXPECT_EQ(opener_refusal("/etc/passwd"),
            "not opened: /etc/passwd is not a web, mail or telephone address");
}

// The three flags after the address stand, as the labels show, for a new window, a ctrl-click and
// a click by the user. Under the page's origin only a plain load in place is allowed. An outside
// address goes to the browser if a flag asks for it and the opener would take its scheme, so a
// clicked file address and a redirect without flags are both refused.
TEST(NavigationRules, OnlyThePageIsShownAndWhatTheUserAskedForGoesToTheBrowser) {
  struct Case {
    const char* what;
    NavigationRequest request;
    Navigation verdict;
  };
  using enum Navigation;
  for (const Case& c : std::initializer_list<Case>{
           {"the page itself", {"app://localhost/index.html"}, allow},
           {"a reload of the page by script", {"app://localhost/index.html?x"}, allow},
           {"a clicked outside link",
            {"https://snapvale.app/", false, false, true},
            open_in_browser},
           {"a script redirect outside", {"https://snapvale.app/"}, refuse},
           {"an outside frame source", {"https://example.com/frame"}, refuse},
           {"a new window to the web", {"https://snapvale.app/plans", true}, open_in_browser},
           {"a new window with mail", {"mailto:a@b.c", true, false, true}, open_in_browser},
           {"ctrl-click on a web link", {"https://x.example/", false, true, true}, open_in_browser},
           {"ctrl-click on the page's own link",
            {"app://localhost/index.html", false, true, true},
            refuse},
           {"a new window to the page", {"app://localhost/index.html", true}, refuse},
           {"a clicked local file", {"file:///etc/passwd", false, false, true}, refuse},
           {"a new window to a file", {"file:///home/me", true, false, true}, refuse},
           {"a clicked data address", {"data:text/html,hi", false, false, true}, refuse},
           {"a clicked script address", {"javascript:alert(1)", false, false, true}, refuse},
           {"another app host", {"app://evil/index.html", false, false, true}, refuse},
       }) {
    EXPECT_EQ(decide_navigation(c.request, APP_ORIGIN), c.verdict) << c.what;
  }
  EXPECT_EQ(decide_navigation({"http://127.0.0.1:1420/index.html"}, kDev), Navigation::allow);
  // The origin passed in decides, so the app's own address counts as an outside one when the page
  // is served from kDev.
  EXPECT_EQ(decide_navigation({"app://localhost/index.html"}, kDev), Navigation::refuse);
}

class Events : public ::testing::Test {
 protected:
  // The callback reaches delivered_ through this. That vector is declared after the hub and so
  // constructed after it, hence the hub must not deliver from its constructor.
  EventHub hub_{[this](const std::string& script) { delivered_.push_back(script); }};
  std::vector<std::string> delivered_;
  // Builds the expected text by plain joining: the name goes between quotes as given, so a caller
  // escapes it first, and the payload becomes a bare argument. The && part skips the call while
  // the page has not defined the function.
  static std::string script(std::string_view name, std::string_view payload) {
    return "window.__snapvaleEvent && window.__snapvaleEvent(\"" + std::string(name) + "\"," +
           std::string(payload) + ")";
  }
};

constexpr std::string_view kReady = "watcher://file-ready";

// Until a name has its first listener its events are queued, so listening to kReady releases 1 and
// 2 in order and leaves the other event waiting.
TEST_F(Events, WaitUntilThePageListensThenArriveInOrder) {
  hub_.emit(kReady, R"({"n":1})");
  hub_.emit("other", R"({"o":1})");
  hub_.emit(kReady, R"({"n":2})");
  EXPECT_TRUE(delivered_.empty());
  hub_.listen(std::string(kReady));
  EXPECT_EQ(delivered_, (std::vector{script(kReady, R"({"n":1})"), script(kReady, R"({"n":2})")}));
  hub_.emit(kReady, R"({"n":3})");
  EXPECT_EQ(delivered_.back(), script(kReady, R"({"n":3})"));
  // The other name still waits for its own first listener.
  hub_.listen("other");
  EXPECT_EQ(delivered_.back(), script("other", R"({"o":1})"));
  EXPECT_EQ(delivered_.size(), 4u);
}

// Listeners are counted per name, and a name is in one of three states: not listened to yet, where
// events wait; listened to, where they go out at once; and given up, where they are dropped.
// page_loaded puts it back in the first.
TEST_F(Events, DroppedWhileNobodyListensAndWaitAgainAfterANewDocument) {
  hub_.listen(std::string(kReady));
  hub_.listen(std::string(kReady));
  hub_.unlisten(std::string(kReady));
  hub_.emit(kReady, "1");
  EXPECT_EQ(delivered_.size(), 1u) << "one listener is left";
  hub_.unlisten(std::string(kReady));
  hub_.unlisten(std::string(kReady));  // more un-listens than listens change nothing
  hub_.emit(kReady, "2");
  EXPECT_EQ(delivered_.size(), 1u) << "dropped: the page stopped listening";
  // The next event arrives only if the count stopped at zero: had the surplus un-listen taken it
  // to -1, this would bring it to 0 and 3 would be lost.
  hub_.listen(std::string(kReady));
  hub_.emit(kReady, "3");
  EXPECT_EQ(delivered_.back(), script(kReady, "3"));

  hub_.page_loaded();
  hub_.emit(kReady, "4");
  EXPECT_EQ(delivered_.size(), 2u) << "the new document has not listened yet";
  hub_.listen(std::string(kReady));
  EXPECT_EQ(delivered_.back(), script(kReady, "4"));
}

TEST_F(Events, OnlyAJsonPayloadIsWrittenIntoTheScript) {
  hub_.listen("e");
  // Pasted in as it is, this would close the call and run fetch as code. It does not parse as
  // JSON, nor does the empty text, so neither is delivered.
  hub_.emit("e", "1); fetch('https://evil.example'); (0");
  hub_.emit("e", "");
  EXPECT_TRUE(delivered_.empty());
  // Written anew: compact, and a name with quotes stays one string.
  EXPECT_EQ(EventHub::event_script("a\"b", R"({ "k" : [1, 2] })"),
            script(R"(a\"b)", R"({"k":[1,2]})"));
  EXPECT_EQ(EventHub::event_script("e", R"({"p":"</script>\u2028"})"),
            script("e", "{\"p\":\"</script>\xe2\x80\xa8\"}"));
}

// A secret store whose answers the test sets.
class FakeSecrets : public SecretBackend {
 public:
  // Lives outside the backend because TokenStore takes ownership of that one: the test can change
  // the answers later, and a second store sees what the first one left. It must outlive each
  // backend made from it.
  struct Shared {
    bool available = true;
    bool clear_fails = false;
    std::optional<std::string> stored;
    int calls = 0;
  };
  explicit FakeSecrets(Shared& s) : s_(s) {}
  Result<std::optional<std::string>> lookup() override {
    ++s_.calls;
    if (!s_.available) return fail("secret store: not provided by any .service files");
    return s_.stored;
  }
  Status store(const std::string& token) override {
    ++s_.calls;
    if (!s_.available) return fail("secret store: not provided by any .service files");
    s_.stored = token;
    return {};
  }
  Status clear() override {
    ++s_.calls;
    if (!s_.available) return fail("secret store: not provided by any .service files");
    if (s_.clear_fails) return fail("secret store: the collection is locked");
    s_.stored.reset();
    return {};
  }

 private:
  Shared& s_;
};

TEST(Tokens, KeptInTheSecretStoreAcrossRuns) {
  FakeSecrets::Shared secrets;
  {
    TokenStore run1(std::make_unique<FakeSecrets>(secrets));
    EXPECT_EQ(run1.get().value(), std::nullopt);
    ASSERT_TRUE(run1.set("tok-1").ok());
    EXPECT_FALSE(run1.memory_only());
  }
  TokenStore run2(std::make_unique<FakeSecrets>(secrets));
  // run2 was given no token itself, so this one can only come from the shared store.
  EXPECT_EQ(run2.get().value(), "tok-1");
  ASSERT_TRUE(run2.clear().ok());
  EXPECT_EQ(run2.get().value(), std::nullopt);
  EXPECT_EQ(secrets.stored, std::nullopt);
}

TEST(Tokens, WithoutASecretStoreTheTokenLivesInMemoryForThisRunOnly) {
  FakeSecrets::Shared secrets;
  secrets.available = false;
  {
    TokenStore run1(std::make_unique<FakeSecrets>(secrets));
    // Setting succeeds although the backend refuses, since the token is kept in memory instead,
    // and memory_only tells so.
    ASSERT_TRUE(run1.set("tok-2").ok());
    EXPECT_TRUE(run1.memory_only());
    EXPECT_EQ(run1.get().value(), "tok-2");
    ASSERT_TRUE(run1.set("tok-3").ok());
    EXPECT_EQ(run1.get().value(), "tok-3");
    ASSERT_TRUE(run1.clear().ok()) << "nothing stored to remove";
    EXPECT_EQ(run1.get().value(), std::nullopt);
    // Not cleared before run1 ends, so run2 finding nothing shows that the token went with the
    // object that held it.
    ASSERT_TRUE(run1.set("tok-4").ok());
  }
  EXPECT_EQ(secrets.stored, std::nullopt);
  TokenStore run2(std::make_unique<FakeSecrets>(secrets));
  EXPECT_EQ(run2.get().value(), std::nullopt) << "gone with the run";
}

TEST(Tokens, AStoreThatCannotRemoveTheTokenIsToldWithoutTheToken) {
  FakeSecrets::Shared secrets;
  TokenStore store(std::make_unique<FakeSecrets>(secrets));
  ASSERT_TRUE(store.set("secret-tok").ok());
  // Switched on only after set, so the token is in the store and its removal is what fails. Unlike
  // clearing without a store, this is an error, because the token is still there.
  secrets.clear_fails = true;
  auto cleared = store.clear();
  ASSERT_FALSE(cleared.ok());
  EXPECT_EQ(cleared.error(),
            "sign-out could not remove the session token: secret store: the collection is locked");
  EXPECT_EQ(cleared.error().find("secret-tok"), std::string::npos);
}

}  // namespace
}  // namespace snapvale::shell
