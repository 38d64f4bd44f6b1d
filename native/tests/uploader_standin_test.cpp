// The client against the project's stand-in service (build/bin/snapvale-stand-in), started as a
// separate program on a free port: the whole service road and the stand-in's fault switches.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>

#include "files.hpp"
#include "support/support.hpp"
#include "support/uploader_stub.hpp"
#include "uploader.hpp"

// Runs the client against a live service process through whole sequences: sign in, create an
// event, open a session, upload, read favourites. StandIn owns the process and waits in its
// constructor for the address to be announced; its control calls fetch one-time codes, read what
// was stored and plant faults. StandInUpload adds a token, an event and a session, made in that
// order because each needs the one before. Every test starts its own process, so faults and media
// do not carry over.
extern char** environ;

namespace snapvale {
namespace {

using bridge::Json;
using testing::TempDir;

const std::string PHONE = "+919000000001";

// Runs the stand-in for one test and gives its address, its output and its control API.
class StandIn {
 public:
  // Port 0 lets the system choose a free port, so the address has to be read from the program's
  // output. The checks are EXPECTs because an ASSERT cannot be used in a constructor; if the
  // service does not come up, base_ stays empty.
  StandIn() {
    auto program = std::filesystem::path(SNAPVALE_HEADLESS).parent_path() / "snapvale-stand-in";
    std::vector<std::string> args = {program.string(),
                                     "--port",
                                     "0",
                                     "--no-default-accounts",
                                     "--account",
                                     PHONE + "=Asha Rao",
                                     "--free-account",
                                     "free@example.com=Free Studio"};
    // These pointers lead into the strings of args, which must stay unchanged until the program is
    // spawned. The null pointer marks the end of the list.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only standard output goes into the pipe; the child's error output stays where the test's own
    // goes.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0) << program;
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its write end. While it is open, read() does not report the end of
    // the output, and the join in the destructor would wait forever.
    close(out[1]);
    // The thread owns the read end and closes it. It holds the lock only while appending, not
    // during the blocking read, so output() can be called at any time.
    reader_ = std::thread([this, fd = out[0]] {
      char buf[4096];
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0) {
        std::lock_guard lock(mutex_);
        output_.append(buf, static_cast<size_t>(n));
      }
      close(fd);
    });
    std::smatch m;
    const std::regex listening("listening on (http://127\\.0\\.0\\.1:[0-9]+)");
    testing::wait_until(
        [&] {
          std::string text = output();
          // The match refers to positions in text, which is gone when the lambda returns, so the
          // address is copied here.
          if (std::regex_search(text, m, listening)) base_ = m[1];
          return !base_.empty();
        },
        std::chrono::seconds(10));
    EXPECT_FALSE(base_.empty()) << output();
  }

  // The order matters: the end of the process closes the pipe's last write end, that ends the
  // reader's loop, and only then can join() return. waitpid() also collects the exited child.
  ~StandIn() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    reader_.join();
  }

  const std::string& base() const { return base_; }
  // Gives a copy, so the caller can search it while the reader goes on appending.
  std::string output() {
    std::lock_guard lock(mutex_);
    return output_;
  }

  // Whether the service printed the text within a generous time; its output reaches us through
  // a pipe read by another thread, so a line may arrive a little after the answer that caused it.
  bool printed(const std::string& text) {
    return testing::wait_until([&] { return output().find(text) != std::string::npos; },
                               std::chrono::seconds(10));
  }

  // A method other than GET, DELETE and PUT is sent as POST. If sending fails, the test is marked
  // failed and null comes back; a status other than 200 is also a failure, but its body is still
  // parsed.
  Json control(const std::string& method, const std::string& path, const Json& body = nullptr) {
    httplib::Client c(base_);
    httplib::Result r = method == "GET"      ? c.Get(path)
                        : method == "DELETE" ? c.Delete(path)
                        : method == "PUT"    ? c.Put(path, body.dump(), "application/json")
                                             : c.Post(path, body.dump(), "application/json");
    EXPECT_TRUE(r) << method << " " << path;
    if (!r) return nullptr;
    EXPECT_EQ(r->status, 200) << r->body;
    return Json::parse(r->body);
  }

  // Signs in through the client, as the page does.
  std::string sign_in(const std::string& identifier = PHONE) {
    EXPECT_TRUE(otp_request(base_, identifier).ok());
    // Codes are looked up by identifier, so one exists only after the request above.
    std::string code = control("GET", "/_control/codes")[identifier];
    auto r = otp_verify(base_, identifier, code);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? r->token : std::string();
  }

 private:
  pid_t pid_ = -1;
  // The thread uses mutex_ and output_, which are destroyed before this member; the join in the
  // destructor makes sure it has finished by then.
  std::thread reader_;
  std::mutex mutex_;
  std::string output_;
  std::string base_;
};

TEST(StandInService, SignInEventsAndGates) {
  StandIn service;
  EXPECT_EQ(otp_request(service.base(), "nobody@example.com").error(), "no_account");
  EXPECT_EQ(otp_verify(service.base(), "nobody@example.com", "1").error(), "no_account");
  ASSERT_TRUE(otp_request(service.base(), PHONE).ok());
  std::string code = service.control("GET", "/_control/codes")[PHONE];
  EXPECT_TRUE(service.printed("one-time code for " + PHONE + ": " + code)) << service.output();
  // A wrong try must not use up the code: the right one is accepted straight afterwards.
  EXPECT_EQ(otp_verify(service.base(), PHONE, "wrong").error(),
            "That code is not right or has expired");
  auto signed_in = otp_verify(service.base(), PHONE, code);
  ASSERT_TRUE(signed_in.ok()) << signed_in.error();
  const std::string token = signed_in->token;
  EXPECT_EQ(signed_in->user["name"], "Asha Rao");

  auto none = list_events(service.base(), token);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  auto created = create_event(service.base(), token, " Mehndi ", "2025-02-01", {}, "Other",
                              "Mehndi night", {});
  ASSERT_TRUE(created.ok()) << created.error();
  EXPECT_EQ(created->title, "Mehndi");
  EXPECT_EQ(created->free_mark, false);
  auto listed = list_events(service.base(), token);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].id, created->id);
  EXPECT_EQ(list_events(service.base(), "not a session").error(),
            "session expired — sign in again in Settings");

  auto rungs = fetch_rungs(service.base(), token);
  ASSERT_TRUE(rungs.ok());
  EXPECT_EQ(rungs->allowed.size(), 4u);
  // Changes what the service says about the same account. The second fetch must show the new
  // values, so an answer remembered from the first would fail.
  service.control(
      "PUT", "/_control/me",
      Json{
          {"upload_rungs",
           {{"allowed", {"standard"}}, {"locked", {"maximum", "original"}}, {"min_plan", "pro"}}}});
  rungs = fetch_rungs(service.base(), token);
  ASSERT_TRUE(rungs.ok());
  EXPECT_EQ(rungs->locked, (std::vector<std::string>{"maximum", "original"}));
  EXPECT_EQ(rungs->min_plan, "pro");
  EXPECT_TRUE(fetch_features(service.base(), token).ok());

  // A free plan's events carry the free mark.
  std::string free_token = service.sign_in("free@example.com");
  auto free_event = create_event(service.base(), free_token, "Trial", {}, {}, {}, {}, {});
  ASSERT_TRUE(free_event.ok());
  EXPECT_EQ(free_event->free_mark, true);

  // The stand-in shows codes, never the tokens it hands out.
  EXPECT_EQ(service.output().find(token), std::string::npos);
  EXPECT_EQ(service.control("GET", "/_control/state").dump().find(token), std::string::npos);
}

// A failed ASSERT in SetUp keeps the test body from running, so the tests can rely on a valid
// event and session.
class StandInUpload : public ::testing::Test {
 protected:
  void SetUp() override {
    token_ = service_.sign_in();
    auto e = create_event(service_.base(), token_, "Wedding", {}, {}, {}, {}, {});
    ASSERT_TRUE(e.ok());
    event_ = e->id;
    auto s = create_session(service_.base(), token_, event_, 0, 0);
    ASSERT_TRUE(s.ok()) << s.error();
    session_ = *s;
  }

  // Hash and size are taken from the content just written, so they agree with the file. The name
  // doubles as the file's id, so photos in one batch need different names.
  UpFile photo(const std::string& name, const std::string& content) {
    auto path = dir_ / name;
    testing::write_file(path, content);
    return UpFile{name,           path.string(), name,      "image/jpeg", sha256_hex(content),
                  content.size(), "day 1",       "standard"};
  }

  Result<std::vector<UploadResult>> upload(std::vector<UpFile> files) {
    return upload_files(service_.base(), token_, event_, session_, std::move(files));
  }

  // The first event is the one made in SetUp; a test that creates more cannot rely on this index.
  Json media() { return service_.control("GET", "/_control/events")[0]["media"]; }

  StandIn service_;
  TempDir dir_;
  std::string token_, event_, session_;
};

// The bytes decide, not the name: "copy of a.jpg" is answered with the media id of the first
// upload, and the stored count stays at two.
TEST_F(StandInUpload, StoresTheBytesAndKnowsDuplicatesBySha256) {
  auto first = upload({photo("a.jpg", "photo A"), photo("b.jpg", "photo B")});
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ((*first)[0].status, "uploaded");
  EXPECT_EQ((*first)[1].status, "uploaded");
  Json stored = media();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0]["bytes_sha256"], sha256_hex(std::string("photo A")));
  EXPECT_EQ(stored[0]["folder_path"], "day 1");
  EXPECT_EQ(stored[0]["put_content_type"], "image/jpeg");

  // The same bytes under another name: the service already holds them.
  auto again = upload({photo("copy of a.jpg", "photo A")});
  ASSERT_TRUE(again.ok()) << again.error();
  ASSERT_EQ(again->size(), 1u);
  EXPECT_EQ((*again)[0].status, "duplicate");
  EXPECT_EQ((*again)[0].media_id, stored[0]["media_id"].get<std::string>());
  EXPECT_EQ(media().size(), 2u);
}

// A refusal with one of these codes ends the whole call with "code: message". Without a message
// the failed step and its status fill in, as in the 507 case.
TEST_F(StandInUpload, HoldCodesOnSignAndComplete) {
  for (const char* code : {"storage_full", "quality_locked", "upload_forbidden", "uploads_off"}) {
    service_.control("POST", "/_control/faults",
                     Json{{"step", "sign"}, {"status", 403}, {"code", code}, {"message", "Held."}});
    auto r = upload({photo("a.jpg", "A")});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), std::string(code) + ": Held.");
  }
  // The sign faults were planted without a count, so they would stop the next upload before it
  // reached the complete step.
  service_.control("DELETE", "/_control/faults");
  service_.control(
      "POST", "/_control/faults",
      Json{{"step", "complete"}, {"status", 507}, {"code", "storage_full"}, {"times", 1}});
  auto full = upload({photo("a.jpg", "A")});
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error(), "storage_full: complete batch failed (507 Insufficient Storage)");
  // The refusal came after the bytes were sent; an upload that is not completed must leave no
  // media behind.
  EXPECT_EQ(media().size(), 0u);
  auto later = upload({photo("a.jpg", "A")});  // the switch was for one request
  ASSERT_TRUE(later.ok()) << later.error();
  EXPECT_EQ((*later)[0].status, "uploaded");
}

TEST_F(StandInUpload, HungAndDroppedAnswersEndTheCall) {
  http::Limits quick;
  quick.low_speed_time = std::chrono::seconds(1);
  testing::ScopedLimits limits(quick);

  service_.control("POST", "/_control/faults", Json{{"step", "sign"}, {"hang", true}});
  auto hung = upload({photo("a.jpg", "A")});
  ASSERT_FALSE(hung.ok());
  EXPECT_EQ(hung.error().rfind("network: ", 0), 0u) << hung.error();
  // The upload further down has to get past signing to meet the fault on its PUT.
  service_.control("DELETE", "/_control/faults/sign");

  // This fault can stay in place, since the later upload uses the session opened in SetUp.
  service_.control("POST", "/_control/faults", Json{{"step", "session"}, {"drop", true}});
  auto dropped = create_session(service_.base(), token_, event_, 0, 0);
  ASSERT_FALSE(dropped.ok());
  EXPECT_EQ(dropped.error().rfind("network: ", 0), 0u) << dropped.error();

  service_.control("POST", "/_control/faults", Json{{"step", "put"}, {"drop", true}, {"times", 1}});
  // A dropped PUT costs only its own file: the call succeeds, big.jpg carries the error and b.jpg
  // is stored. The single fault has to fall on big.jpg for these expectations to hold.
  auto r = upload({photo("big.jpg", std::string(4 << 20, 'x')), photo("b.jpg", "B")});
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].status, "error");
  EXPECT_EQ((*r)[0].error.value_or("").rfind("PUT network: ", 0), 0u) << *(*r)[0].error;
  EXPECT_EQ((*r)[1].status, "uploaded");
  EXPECT_EQ(media().size(), 1u);

  // 300 ms lies well under the one-second stall limit set above.
  service_.control("POST", "/_control/faults",
                   Json{{"step", "list_events"}, {"delay_ms", 300}, {"times", 1}});
  EXPECT_TRUE(list_events(service_.base(), token_).ok());  // a delay is only a delay
}

// IMG_1.JPG and img_1.jpg differ only in case, so three selections leave two names, in the
// spelling seen first.
TEST_F(StandInUpload, ClientFavouritesOfAnEvent) {
  service_.control(
      "PUT", "/_control/favorites",
      Json{{"event_id", event_},
           {"items",
            {{{"user", {{"name", "Priya"}}},
              {"media", {{{"filename", "IMG_1.JPG"}}, {{"filename", "img_2.jpg"}}}}},
             {{"user", {{"name", "Dev"}}}, {"media", {{{"filename", "img_1.jpg"}}}}}}}});
  auto f = fetch_client_favorites(service_.base(), token_, event_);
  ASSERT_TRUE(f.ok()) << f.error();
  ASSERT_EQ(f->groups.size(), 2u);
  EXPECT_EQ(f->groups[0].client, "Priya");
  EXPECT_EQ(f->all, (std::vector<std::string>{"IMG_1.JPG", "img_2.jpg"}));

  // This account holds a valid session of its own, so the refusal is about the event and not about
  // signing in.
  std::string other = service_.sign_in("free@example.com");
  EXPECT_EQ(fetch_client_favorites(service_.base(), other, event_).error(),
            "only the event's owner or host can read client favourites");
  service_.control("POST", "/_control/faults",
                   Json{{"step", "favorites"}, {"status", 402}, {"message", "Pro only."}});
  EXPECT_EQ(fetch_client_favorites(service_.base(), token_, event_).error(), "Pro only.");
}

}  // namespace
}  // namespace snapvale
