/*
 * Keeps one session token in the desktop's secret store and turns libsecret's asynchronous calls
 * into blocking ones. Each operation puts a PrivateLoop on its stack, starts the call with the
 * loop's cancellable and callback, waits, and passes the result to the matching finish function.
 * Errors leave as failure texts built by error_text.
 */
#include "platform/shell_secret.hpp"

#include <libsecret/secret.h>

#include <string>

namespace snapvale::shell {
namespace {

// Runs one asynchronous libsecret call on a private main context of the calling thread and waits
// for it, cancelling it when it has not finished within the time-out.
class PrivateLoop {
 public:
  explicit PrivateLoop(unsigned timeout_seconds)
      : context_(g_main_context_new()), cancellable_(g_cancellable_new()) {
    // The call delivers its callback in the context that is the thread's default when it starts,
    // so this push must come before it for wait() to see the answer.
    g_main_context_push_thread_default(context_);
    timer_ = g_timeout_source_new_seconds(timeout_seconds);
    g_source_set_callback(
        timer_,
        [](gpointer c) -> gboolean {
          g_cancellable_cancel(static_cast<GCancellable*>(c));
          return G_SOURCE_REMOVE;
        },
        cancellable_, nullptr);
    g_source_attach(timer_, context_);
  }
  ~PrivateLoop() {
    // Harmless after the timer has fired: the reference held here keeps the source alive until the
    // unref.
    g_source_destroy(timer_);
    g_source_unref(timer_);
    if (result_) g_object_unref(result_);
    g_object_unref(cancellable_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  PrivateLoop(const PrivateLoop&) = delete;
  PrivateLoop& operator=(const PrivateLoop&) = delete;

  GCancellable* cancellable() const { return cancellable_; }
  // The result is only lent for the length of the callback, so a reference is taken for the finish
  // function that reads it later.
  static void done(GObject*, GAsyncResult* result, gpointer self) {
    static_cast<PrivateLoop*>(self)->result_ = G_ASYNC_RESULT(g_object_ref(result));
  }
  // A timed-out call still ends through done(), with a cancelled result. The loop therefore needs
  // no exit of its own, and the object outlives the call that points to it.
  GAsyncResult* wait() {
    while (result_ == nullptr) g_main_context_iteration(context_, TRUE);
    return result_;
  }

 private:
  GMainContext* context_;
  GCancellable* cancellable_;
  GSource* timer_ = nullptr;
  GAsyncResult* result_ = nullptr;
};

// Takes ownership of the error and copies its message before freeing it. Cancellation reads as a
// time-out because the timer is what cancels.
std::string error_text(GError* error) {
  std::string text = error ? error->message : "no answer";
  if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    text = "the secret store did not answer in time";
  }
  if (error) g_error_free(error);
  return "secret store: " + text;
}

class LibsecretBackend final : public SecretBackend {
 public:
  LibsecretBackend(std::string_view identifier, unsigned timeout_seconds)
      : schema_name_(std::string(identifier) + ".SessionToken"),
        label_("Snapvale session token"),
        timeout_(timeout_seconds) {
    // Borrows the buffer of schema_name_, so that string must not change and the object must stay
    // where it was built.
    schema_.name = schema_name_.c_str();
    schema_.flags = SECRET_SCHEMA_NONE;
    schema_.attributes[0] = {"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING};
  }

  Result<std::optional<std::string>> lookup() override {
    PrivateLoop loop(timeout_);
    secret_password_lookup(&schema_, loop.cancellable(), PrivateLoop::done, &loop, "purpose",
                           PURPOSE, nullptr);
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_finish(loop.wait(), &error);
    if (error) return fail(error_text(error));
    // Null without an error means that no token is stored: a success holding an empty optional.
    if (secret == nullptr) return std::optional<std::string>();
    std::string token(secret);
    secret_password_free(secret);
    return std::optional<std::string>(std::move(token));
  }

  Status store(const std::string& token) override {
    PrivateLoop loop(timeout_);
    secret_password_store(&schema_, SECRET_COLLECTION_DEFAULT, label_.c_str(), token.c_str(),
                          loop.cancellable(), PrivateLoop::done, &loop, "purpose", PURPOSE,
                          nullptr);
    GError* error = nullptr;
    // A false answer without an error still fails, as "secret store: no answer".
    if (!secret_password_store_finish(loop.wait(), &error)) return fail(error_text(error));
    return {};
  }

  Status clear() override {
    PrivateLoop loop(timeout_);
    secret_password_clear(&schema_, loop.cancellable(), PrivateLoop::done, &loop, "purpose",
                          PURPOSE, nullptr);
    GError* error = nullptr;
    // FALSE without an error: there was nothing to remove.
    secret_password_clear_finish(loop.wait(), &error);
    if (error) return fail(error_text(error));
    return {};
  }

 private:
  static constexpr const char* PURPOSE = "session-token";
  std::string schema_name_;
  std::string label_;
  unsigned timeout_;
  SecretSchema schema_{};
};

}  // namespace

std::unique_ptr<SecretBackend> make_secret_backend(std::string_view identifier,
                                                   unsigned timeout_seconds) {
  return std::make_unique<LibsecretBackend>(identifier, timeout_seconds);
}

}  // namespace snapvale::shell
