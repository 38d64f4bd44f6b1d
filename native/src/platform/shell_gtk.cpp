// The Linux backend of the window shell: one GTK window "main" hosting a WebKitGTK web view that
// shows the embedded page under the app's own scheme, carries the page's calls to the dispatcher
// and the shell services, and delivers events to the page.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "bridge/args.hpp"
#include "bridge/json.hpp"
#include "files.hpp"
#include "platform/config_home.hpp"
#include "platform/shell.hpp"
#include "platform/shell_rules.hpp"
#include "platform/shell_secret.hpp"
#include "text.hpp"

namespace snapvale::shell {
namespace {

using bridge::Answer;
using bridge::Json;

#ifdef SNAPVALE_DEV_SERVER
// Development builds show the page from the development server instead of the embedded files.
constexpr std::string_view PAGE_ORIGIN = SNAPVALE_DEV_SERVER;
#else
// The origin the page is loaded from, and the one that page_is_own and the navigation rules
// compare with. The app scheme's handler compares with APP_ORIGIN instead, so the two differ when
// a development server supplies the page.
constexpr std::string_view PAGE_ORIGIN = APP_ORIGIN;
#endif

#ifdef SNAPVALE_AUTOMATION
constexpr bool AUTOMATION = true;
#else
constexpr bool AUTOMATION = false;
#endif

// The page posts to window.webkit.messageHandlers under this name and gets a promise back. The
// signal detail in create_web_context spells the same name out, so both must change together.
constexpr const char* MESSAGE_HANDLER = "snapvale";

// True only for the thread that currently owns the default main context, which is the one running
// the loop.
bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

// Runs the function on the main loop, whatever thread calls.
void on_main(std::function<void()> fn) {
  // The function is queued even when the caller is already on the main loop, so it never runs
  // inside the caller. It lives on the heap until the destroy notify deletes it, which happens
  // after the run or if the source is dropped without running.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// Takes ownership of the error and frees it, so the caller must not touch it afterwards. A null
// error gives a general text.
std::string take_error(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// Jobs run one after another, in order, on one thread of their own.
class SerialWorker {
 public:
  // The thread starts running loop() here, which needs the mutex, the queue and the flag to exist
  // already; that is why thread_ is declared last.
  SerialWorker() : thread_([this] { loop(); }) {}
  ~SerialWorker() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    // Notified after the lock is released, so the woken thread does not block on it at once. The
    // join then waits for the jobs still queued.
    wake_.notify_all();
    thread_.join();
  }
  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
  }

 private:
  void loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
        // An empty queue after the wait means stop_ was set. While jobs remain they are still
        // taken, so a stop drains the queue instead of dropping it.
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // Run without the lock, so that post() from another thread, or from the job itself, does not
      // wait for a slow job.
      job();
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  std::thread thread_;
};

// One call from the page, answered exactly once on the main loop.
class Call {
 public:
  // Takes its own references to the script context and the reply, because both must outlast the
  // signal handler when the answer comes later.
  Call(JSCValue* message, WebKitScriptMessageReply* reply)
      : js_(JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))),
        reply_(webkit_script_message_reply_ref(reply)) {}
  ~Call() {
    // The pointers are copied out because the release may run after this object is gone. The last
    // holder can be a worker thread, and in that case the release is queued for the main loop.
    auto* js = js_;
    auto* reply = reply_;
    auto release = [js, reply] {
      if (reply) {
        // Reached when every holder let go without answering; the page's promise is rejected
        // rather than left pending for good.
        webkit_script_message_reply_return_error_message(reply, "the call was not answered");
        webkit_script_message_reply_unref(reply);
      }
      g_object_unref(js);
    };
    if (on_main_thread()) {
      release();
    } else {
      on_main(release);
    }
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  void answer(const Answer& a) {
    // A null reply_ marks a call already answered, so a second answer is ignored. Nothing here
    // locks, which is why other threads go through answer_on_main.
    if (reply_ == nullptr) return;
    if (a.ok) {
      // On success the body is JSON text and becomes a script value; on failure it is plain text
      // and becomes the rejection message.
      JSCValue* value = jsc_value_new_from_json(js_, a.body.c_str());
      if (value != nullptr) {
        webkit_script_message_reply_return_value(reply_, value);
        g_object_unref(value);
      } else {
        webkit_script_message_reply_return_error_message(reply_, "the answer is not JSON");
      }
    } else {
      webkit_script_message_reply_return_error_message(reply_, a.body.c_str());
    }
    webkit_script_message_reply_unref(reply_);
    reply_ = nullptr;
  }
  // ok(nullptr) sends the JSON text "null", so the page's promise resolves with null.
  void ok(const Json& value) { answer({true, bridge::dump_compact(value)}); }
  void error(const std::string& text) { answer({false, text}); }

 private:
  JSCContext* js_;
  WebKitScriptMessageReply* reply_;
};
using CallPtr = std::shared_ptr<Call>;

// Answers the call on the main loop, from any thread.
void answer_on_main(CallPtr call, Answer answer) {
  on_main([call = std::move(call), answer = std::move(answer)] { call->answer(answer); });
}

// A named group of extensions for the file picker, read from the page's arguments by read_bridge
// below.
struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

bridge::Mismatch read_bridge(const Json& v, FileFilter& out) {
  if (!v.is_object()) return bridge::invalid_type(v, "a filter {name, extensions}");
  // Both fields are looked for before either is read, so {"name": 1} is reported for its missing
  // extensions, not for the type of its name.
  for (const char* field : {"name", "extensions"}) {
    if (!v.contains(field)) return bridge::missing_field(field);
  }
  // A mismatch is returned with its field in front; nullopt means success. After a mismatch out
  // may be partly filled.
  if (auto m = bridge::read_value(v["name"], out.name)) return "name: " + *m;
  if (auto m = bridge::read_value(v["extensions"], out.extensions)) return "extensions: " + *m;
  return std::nullopt;
}

// "jpg" becomes "*.[jJ][pP][gG]": extensions match whatever their case.
std::string extension_pattern(std::string_view extension) {
  // One leading dot is dropped, so ".png" and "png" give the same pattern.
  if (extension.starts_with('.')) extension.remove_prefix(1);
  std::string pattern = "*.";
  for (char c : extension) {
    char lower = g_ascii_tolower(c), upper = g_ascii_toupper(c);
    if (lower != upper) {
      pattern += {'[', lower, upper, ']'};
    } else if (c == '*' || c == '?' || c == '[' || c == ']') {
      // Pattern characters are put in brackets to match themselves: "a*" becomes "*.[aA][*]".
      pattern += {'[', c, ']'};
    } else {
      pattern += c;
    }
  }
  return pattern;
}

// File names from GTK are raw bytes of the file system, so they pass through path_text before they
// go into a JSON answer.
std::string filename_text(const char* filename) {
  return path_text(std::filesystem::path(filename));
}

// Holds the window, the web view and the state behind the page's calls. Control runs from start()
// through create_window() to the page load, and from then on through signal handlers: on_message
// makes a Call and hands it to service() or to the invoke handler. Widgets and the test queues are
// touched on the main loop only; work on other threads comes back through on_main.
class GtkShell {
 public:
  // tokens_ reads the identifier from the member context_, since the parameter has been moved from
  // by then. This relies on context_ being declared before tokens_. The captured this ties the
  // object to its address.
  GtkShell(AppHandle& app, Context context, std::optional<OpenerOptions> opener, bool dialogs,
           SetupHook setup, InvokeHandler invoke)
      : app_(app),
        context_(std::move(context)),
        opener_(opener),
        dialogs_(dialogs),
        setup_(std::move(setup)),
        invoke_(std::move(invoke)),
        events_([this](const std::string& script) { evaluate(script); }),
        tokens_(make_secret_backend(context_.identity.identifier)) {}

  void start(GtkApplication* application) {
    application_ = application;
    // The application runs until the window closes, not only while it has windows.
    g_application_hold(G_APPLICATION(application_));
    // The sink may be called from a worker thread, and the name is only a view, so name and
    // payload are copied before they are queued for the event hub.
    app_.set_event_sink([this](std::string_view name, const std::string& payload) {
      on_main([this, name = std::string(name), payload] { events_.emit(name, payload); });
    });
    create_web_context();
    // The window comes once the loop runs; the start-up hook follows it, and the page loads only
    // after the hook, so no call of the page is handled before it.
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer self) -> gboolean {
          static_cast<GtkShell*>(self)->create_window();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
  }

  // Another start of the application in this session asked for the window.
  void present() {
    // A second start may arrive before the idle callback has made the window; there is nothing to
    // bring forward yet.
    if (window_ != nullptr) gtk_window_present(GTK_WINDOW(window_));
  }

 private:
  // ---- web context, scheme, window ----

  void create_web_context() {
    // The identifier names the web data and cache folders under the user's own directories, so
    // changing it leaves the page's stored data behind.
    const std::string& id = context_.identity.identifier;
    gchar* data_dir = g_build_filename(g_get_user_data_dir(), id.c_str(), nullptr);
    gchar* cache_dir = g_build_filename(g_get_user_cache_dir(), id.c_str(), nullptr);
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", data_dir, "base-cache-directory", cache_dir, nullptr);
    g_free(data_dir);
    g_free(cache_dir);
    web_context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);

    webkit_web_context_register_uri_scheme(web_context_, "app", &GtkShell::on_app_request, this,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
    // WebKit gives a custom scheme no special standing by itself. These marks make it count as a
    // secure origin and let it be requested under the CORS rules.
    webkit_security_manager_register_uri_scheme_as_secure(security, "app");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");

    if constexpr (AUTOMATION) {
      webkit_web_context_set_automation_allowed(web_context_, TRUE);
      g_signal_connect(web_context_, "automation-started",
                       G_CALLBACK(&GtkShell::on_automation_started), this);
    }

    content_ = webkit_user_content_manager_new();
    // Registered before the view is built, so the handler is there for the first script of the
    // first page.
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content_, MESSAGE_HANDLER, nullptr);
    g_signal_connect(content_, "script-message-with-reply-received::snapvale",
                     G_CALLBACK(&GtkShell::on_message), this);

    // These three properties can be set only at construction, hence g_object_new instead of one of
    // the simpler constructors.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                         "user-content-manager", content_,
                                         "is-controlled-by-automation", AUTOMATION, nullptr));
    // A new widget's reference is floating. Sinking it gives the shell a reference of its own,
    // which keeps view_ alive before it has a window and after the window is destroyed.
    g_object_ref_sink(view_);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkShell::on_decide_policy), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkShell::on_load_changed), this);
    g_signal_connect(view_, "script-dialog", G_CALLBACK(&GtkShell::on_script_dialog), this);
    g_signal_connect(view_, "create", G_CALLBACK(&GtkShell::on_create), this);
    g_signal_connect(view_, "close", G_CALLBACK(&GtkShell::on_view_close), this);
  }

  // Builds and shows the window, then runs the set-up hook, opens the gate for calls and loads the
  // page, in that order. The hook runs on the main loop, so a slow one holds up both the page and
  // the window's drawing.
  void create_window() {
    const WindowConfig& w = context_.window;
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_set_name(window_, w.label.c_str());
    gtk_window_set_title(GTK_WINDOW(window_), w.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), w.width, w.height);
    // A size request on the child holds the minimum with or without a window manager.
    gtk_widget_set_size_request(GTK_WIDGET(view_), w.min_width, w.min_height);
    const WindowIcon& icon = context_.icon;
    // The pixbuf borrows the pixels without copying them, so context_ must keep the icon for as
    // long as the window uses it. Rows are packed: a width of 32 gives a stride of 128 bytes.
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                 icon.height, icon.width * 4, nullptr, nullptr);
    gtk_window_set_icon(GTK_WINDOW(window_), pixbuf);
    g_object_unref(pixbuf);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    // Swapped so that the application arrives as the first argument, the one g_application_quit
    // takes. Closing the window thereby ends the loop, in spite of the hold taken in start().
    g_signal_connect_swapped(window_, "destroy", G_CALLBACK(g_application_quit), application_);
    gtk_widget_show_all(window_);

    if (setup_) setup_(app_);
    // on_message refuses calls until this is set, so it must stay after the hook has returned.
    setup_done_ = true;

    std::string url = std::string(PAGE_ORIGIN) + "/" + w.page;
    webkit_web_view_load_uri(view_, url.c_str());
  }

  // The event hub's way to the page. No callback is given, so the script's result and its errors
  // are dropped; -1 means the text ends at its NUL.
  void evaluate(const std::string& script) {
    if (view_ == nullptr) return;
    webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  }

  // Judges the address the view has at this moment, not the one first loaded. A view without an
  // address counts as foreign.
  bool page_is_own() const {
    const char* uri = webkit_web_view_get_uri(view_);
    return uri != nullptr && is_under_origin(uri, PAGE_ORIGIN);
  }

  // ---- the page's files ----

  static void on_app_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    const PageFile* file = nullptr;
    // Compared with APP_ORIGIN even when the page comes from a development server, because this
    // handler serves the embedded files alone.
    if (uri && path && is_under_origin(uri, APP_ORIGIN)) {
      file = find_page_file(self->context_.pages, path);
    }
    // An optional rather than a string, so that an empty file is still answered with 200 and zero
    // bytes. A foreign origin, an unknown path and a failed decompression all leave it unset and
    // end in 404.
    std::optional<std::string> body;
    if (file != nullptr) {
      if (auto content = decompress(*file)) body = std::move(content).value();
    }
    int status = body ? 200 : 404;
    std::string_view type = body ? content_type_for(file->path) : "text/plain; charset=utf-8";
    if (!body) body = "not found";
    gsize size = body->size();
    // g_bytes_new copies the body, so the stream can be read after this function has returned and
    // the string is gone.
    GBytes* bytes = g_bytes_new(body->data(), size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    webkit_uri_scheme_response_set_status(response, status, status == 200 ? "OK" : "Not Found");
    std::string content_type(type);
    webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
    // Without headers of its own the page's fetch() sees no Content-Type; once headers are set,
    // they must carry it.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", content_type.c_str());
    // The response takes ownership of the headers, so they are not released here, unlike the
    // response and the stream below.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  // ---- navigation ----

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      // Other decisions, such as those on a response, are left to WebKit's default handling.
      return FALSE;
    }
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    bool link =
        webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    guint modifiers = webkit_navigation_action_get_modifiers(action);
    NavigationRequest request;
    request.uri = uri ? uri : "";
    request.new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    // The keys count only for a clicked link; a script navigation that happens while Ctrl is held
    // is not taken for one.
    request.ctrl_or_shift = link && (modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0;
    request.user_gesture = webkit_navigation_action_is_user_gesture(action);
    switch (decide_navigation(request, PAGE_ORIGIN)) {
      case Navigation::allow:
        webkit_policy_decision_use(decision);
        break;
      case Navigation::open_in_browser:
        webkit_policy_decision_ignore(decision);
        // The navigation is already refused at this point, so without the opener service the link
        // leads nowhere.
        if (self->opener_ && self->opener_->links_to_browser) {
          // No call of the page waits for this launch, so the callback discards the error.
          self->launch_uri(std::string(request.uri), [](std::optional<std::string>) {});
        }
        break;
      case Navigation::refuse:
        webkit_policy_decision_ignore(decision);
        break;
    }
    return TRUE;
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;  // never a second web view; decide-policy already handed the link on
  }

  static void on_view_close(WebKitWebView*, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    // A window.close() in the page takes the same way out as the user closing the window: the
    // destroy signal quits the application.
    if (self->window_) gtk_widget_destroy(self->window_);
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    // Commit comes for each new document, reloads included, and before the load has finished. At
    // the finished stage the page's scripts could already have called shell:listen.
    if (event == WEBKIT_LOAD_COMMITTED) static_cast<GtkShell*>(data)->events_.page_loaded();
  }

  // ---- the opener ----

  using Launched = std::function<void(std::optional<std::string> error)>;

  // Starts the default application for the address and returns at once; done is called later on
  // the main loop, with nullopt on success or the error text.
  void launch_uri(const std::string& uri, Launched done) {
    GdkAppLaunchContext* launch = gdk_display_get_app_launch_context(gdk_display_get_default());
    g_app_info_launch_default_for_uri_async(
        uri.c_str(), G_APP_LAUNCH_CONTEXT(launch), nullptr,
        [](GObject*, GAsyncResult* result, gpointer p) {
          // Takes back the heap copy made below, so the callback is freed after its single use.
          std::unique_ptr<Launched> done(static_cast<Launched*>(p));
          GError* error = nullptr;
          if (g_app_info_launch_default_for_uri_finish(result, &error)) {
            (*done)(std::nullopt);
          } else {
            (*done)(take_error(error));
          }
        },
        new Launched(std::move(done)));
    g_object_unref(launch);
  }

  void open_url(const CallPtr& call, const std::string& url) {
    // Checked before anything is launched. Clicked links do not come this way; decide_navigation
    // judges those.
    if (!opener_allows(url)) return call->error(opener_refusal(url));
    launch_uri(url, [call, url](std::optional<std::string> error) {
      if (error) return call->error(fmt::format("open {}: {}", url, *error));
      call->ok(nullptr);
    });
  }

  // State of one reveal, carried through two asynchronous steps. It is freed in on_shown on
  // success and by reveal_fallback otherwise, so a new way out must free it too.
  struct Reveal {
    CallPtr call;
    std::string path;
    std::string uri;
    GtkShell* shell;
  };

  // The file manager shows the item selected (org.freedesktop.FileManager1); without one, the
  // folder that holds it is opened.
  void reveal_item(const CallPtr& call, const std::string& path) {
    std::error_code ec;
    std::filesystem::path p(path);
    if (!std::filesystem::exists(p, ec)) {
      // exists() reports a plainly missing item as false with no error code, so one is supplied to
      // give the message its reason.
      if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
      return call->error(fmt::format("reveal {}: {}", path, os_error_text(ec)));
    }
    // Made absolute first because g_filename_to_uri rejects relative paths.
    gchar* uri = g_filename_to_uri(std::filesystem::absolute(p, ec).c_str(), nullptr, nullptr);
    auto* reveal = new Reveal{call, path, uri ? uri : "", this};
    g_free(uri);
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, &GtkShell::on_bus, reveal);
  }

  static void on_bus(GObject*, GAsyncResult* result, gpointer data) {
    auto* reveal = static_cast<Reveal*>(data);
    GDBusConnection* bus = g_bus_get_finish(result, nullptr);
    if (bus == nullptr) return reveal->shell->reveal_fallback(reveal);
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&uris, "s", reveal->uri.c_str());
    // The format "(ass)" reads as an array of strings followed by one string: the item's address
    // and an empty startup id. g_variant_new consumes the builder, so it needs no clearing.
    g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                           "org.freedesktop.FileManager1", "ShowItems",
                           g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                           nullptr, &GtkShell::on_shown, reveal);
    g_object_unref(bus);
  }

  static void on_shown(GObject* bus, GAsyncResult* result, gpointer data) {
    auto* reveal = static_cast<Reveal*>(data);
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr);
    // No reply covers a missing file manager service as well as one that failed or timed out; all
    // of them lead to opening the folder.
    if (reply == nullptr) return reveal->shell->reveal_fallback(reveal);
    g_variant_unref(reply);
    reveal->call->ok(nullptr);
    delete reveal;
  }

  void reveal_fallback(Reveal* reveal) {
    // Ownership passes here, so the caller must not use reveal afterwards.
    std::unique_ptr<Reveal> owned(reveal);
    GFile* file = g_file_new_for_uri(owned->uri.c_str());
    GFile* parent = g_file_get_parent(file);
    gchar* folder = g_file_get_uri(parent ? parent : file);
    std::string folder_uri = folder;
    g_free(folder);
    if (parent) g_object_unref(parent);
    g_object_unref(file);
    // Call and path are copied into the callback because the Reveal is freed on return, before the
    // launch has finished.
    launch_uri(folder_uri, [call = owned->call, path = owned->path](std::optional<std::string> e) {
      if (e) return call->error(fmt::format("reveal {}: {}", path, *e));
      call->ok(nullptr);
    });
  }

  // ---- dialogs ----

  struct Picker {
    // Kept on the heap while a picker is open. The folder flag settles the shape of the answer:
    // one path for a folder, an array for files.
    CallPtr call;
    bool folder;
  };

  // Takes the oldest queued pick, whichever kind of picker asks. With ["/a", "/b"] queued, a
  // folder picker answers "/a" and a file picker answers both; a null or empty entry answers null,
  // like a cancel. False means that a real picker must be shown.
  bool answer_from_test_hook(const CallPtr& call, bool folder) {
    if (!AUTOMATION || test_picks_.empty()) return false;
    std::optional<std::vector<std::string>> pick = std::move(test_picks_.front());
    test_picks_.pop_front();
    if (!pick || pick->empty()) {
      call->ok(nullptr);
    } else if (folder) {
      call->ok(pick->front());
    } else {
      call->ok(*pick);
    }
    return true;
  }

  void open_folder(const CallPtr& call, const std::string& title,
                   const std::optional<std::string>& start) {
    if (answer_from_test_hook(call, true)) return;
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(title.c_str(), GTK_WINDOW(window_),
                                    GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    // An absent or empty start folder leaves the choice to the chooser.
    if (start && !start->empty()) {
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), start->c_str());
    }
    show_picker(chooser, new Picker{call, true});
  }

  // The answer is an array even when multiple is false, and null on cancel. The title is optional,
  // and a null one leaves the heading to GTK.
  void open_files(const CallPtr& call, const std::optional<std::string>& title, bool multiple,
                  const std::vector<FileFilter>& filters) {
    if (answer_from_test_hook(call, false)) return;
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(title ? title->c_str() : nullptr, GTK_WINDOW(window_),
                                    GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), multiple);
    for (const FileFilter& f : filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const std::string& ext : f.extensions) {
        gtk_file_filter_add_pattern(filter, extension_pattern(ext).c_str());
      }
      // The chooser takes over the new filter's floating reference, so it is not released here.
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
    }
    show_picker(chooser, new Picker{call, false});
  }

  // Shows the chooser and returns at once, with the page's call still open. Both the picker and
  // the chooser's reference are given up in on_picked, so that handler must run once per picker.
  void show_picker(GtkFileChooserNative* chooser, Picker* picker) {
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    g_signal_connect(chooser, "response", G_CALLBACK(&GtkShell::on_picked), picker);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  }

  static void on_picked(GtkNativeDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<Picker> picker(static_cast<Picker*>(data));
    std::vector<std::string> paths;
    if (response == GTK_RESPONSE_ACCEPT) {
      GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
      for (GSList* n = names; n != nullptr; n = n->next) {
        paths.push_back(filename_text(static_cast<const char*>(n->data)));
      }
      // Frees the list and the names in it, which is why the paths were copied out first.
      g_slist_free_full(names, g_free);
    }
    // A cancel and an acceptance without paths give the same answer, null.
    if (paths.empty()) {
      picker->call->ok(nullptr);
    } else if (picker->folder) {
      picker->call->ok(paths.front());
    } else {
      picker->call->ok(paths);
    }
    g_object_unref(dialog);
  }

  // The page's alert and confirm are titled with the product's name, never the page's address.
  static gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    auto type = webkit_script_dialog_get_dialog_type(dialog);
    bool handled = type == WEBKIT_SCRIPT_DIALOG_ALERT || type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
    // Returning FALSE leaves the dialog to WebKit: prompts and leave-page questions, and also
    // alert and confirm when the dialog service is off.
    if (!self->dialogs_ || !handled) return FALSE;
    const std::string& title = self->context_.identity.product_name;
    if (webkit_web_view_is_controlled_by_automation(view)) {
      // The web view's own dialog stays, the only one the driver can see and answer. It is
      // headed with the page's address and has no setting for its title, so its title label is
      // given the name once the web view has built it.
      gboolean shown = WEBKIT_WEB_VIEW_GET_CLASS(view)->script_dialog(view, dialog);
      // Searched only after the class handler has run, since the label does not exist before that.
      GtkLabel* label = view_dialog_title(view);
      if (label != nullptr) gtk_label_set_text(label, title.c_str());
      // The text is read back from the label, so the record holds what was really shown; it is
      // empty when no label was found.
      self->shown_dialogs_.push_back(
          {label ? gtk_label_get_text(label) : "", webkit_script_dialog_get_message(dialog)});
      return shown;
    }
    bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
    // The message goes in through "%s" so that a percent sign in the page's text is not read as a
    // format.
    GtkWidget* box =
        gtk_message_dialog_new(GTK_WINDOW(self->window_),
                               GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                               confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                               confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
                               webkit_script_dialog_get_message(dialog));
    gtk_window_set_title(GTK_WINDOW(box), title.c_str());
    // This reference keeps the script dialog open after the handler returns. The page's script
    // stays blocked until on_script_dialog_answered closes the dialog and drops the reference.
    webkit_script_dialog_ref(dialog);
    g_signal_connect(box, "response", G_CALLBACK(&GtkShell::on_script_dialog_answered), dialog);
    gtk_widget_show(box);
    return TRUE;
  }

  // The title label of the dialog the web view shows over the page: the label of style class
  // "title" inside the view's child of type WebKitScriptDialogImpl. Nothing when no dialog shows
  // or the web view builds its dialog otherwise.
  static GtkLabel* view_dialog_title(WebKitWebView* view) {
    // A depth-first search that stops at the first match. The helpers are static because GTK takes
    // plain function pointers, and the result travels through the data pointer.
    struct Search {
      GtkLabel* found = nullptr;
      static void in_dialog(GtkWidget* widget, gpointer data) {
        auto* search = static_cast<Search*>(data);
        if (search->found != nullptr) return;
        if (GTK_IS_LABEL(widget) &&
            gtk_style_context_has_class(gtk_widget_get_style_context(widget), "title")) {
          search->found = GTK_LABEL(widget);
        } else if (GTK_IS_CONTAINER(widget)) {
          gtk_container_forall(GTK_CONTAINER(widget), &Search::in_dialog, data);
        }
      }
      static void in_view(GtkWidget* child, gpointer data) {
        // Only this child is searched, so a label of class "title" elsewhere in the view is not
        // mistaken for the dialog's. The type is private to WebKit, hence the comparison by name.
        if (std::string_view(G_OBJECT_TYPE_NAME(child)) == "WebKitScriptDialogImpl") {
          in_dialog(child, data);
        }
      }
    } search;
    // forall, not foreach: the dialog is one of the view's internal children.
    gtk_container_forall(GTK_CONTAINER(view), &Search::in_view, &search);
    return search.found;
  }

  static void on_script_dialog_answered(GtkDialog* box, gint response, gpointer data) {
    auto* dialog = static_cast<WebKitScriptDialog*>(data);
    if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_CONFIRM) {
      // Set before the close below, which lets the page's script go on with the result. Closing
      // the box in any way other than OK counts as false.
      webkit_script_dialog_confirm_set_confirmed(dialog, response == GTK_RESPONSE_OK);
    }
    webkit_script_dialog_close(dialog);
    webkit_script_dialog_unref(dialog);
    gtk_widget_destroy(GTK_WIDGET(box));
  }

  // ---- automation (test builds) ----

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, self->context_.identity.product_name.c_str());
    webkit_application_info_set_version(info, 1, 0, 1);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view",
                     G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                       // Hands the driver the view that already exists, so it works on the
                       // application's own window and not on a second one.
                       return static_cast<GtkShell*>(d)->view_;
                     }),
                     self);
  }

  // ---- calls from the page ----

  static gboolean on_message(WebKitUserContentManager*, JSCValue* message,
                             WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    // Made first, so that each way out below either answers through it or leaves that to its
    // destructor. TRUE tells WebKit that the reply is taken care of.
    auto call = std::make_shared<Call>(message, reply);
    // Checked before the message is read: calls are refused until the set-up hook has returned,
    // and whenever the view shows an address outside the page's origin.
    if (!self->setup_done_ || !self->page_is_own()) {
      call->error("the bridge answers only the app's own page");
      return TRUE;
    }
    gchar* text = jsc_value_to_json(message, 0);
    const std::string json = text ? text : "";
    g_free(text);
    auto request = bridge::read_call(bridge::object_members(json));
    if (!request) {
      call->error(request.error());
      return TRUE;
    }
    const std::string& name = request->name;
    // This prefix is reserved for the shell; an unknown name under it is refused here and never
    // reaches the invoke handler.
    if (name.starts_with("shell:")) {
      // Arguments that cannot be parsed are replaced by an empty object, which leaves it to each
      // service's own reading of its arguments to report what is missing.
      Json args = bridge::parse_arguments(request->args).value_or(Json::object());
      if (!self->service(call, name, args)) call->error(bridge::unknown_command_text(name));
      return TRUE;
    }
    // The handler may respond from any thread, hence answer_on_main. When it returns false it has
    // not responded, and the refusal below is then the one answer.
    bool known = self->invoke_ && self->invoke_(self->app_, name, std::string(request->args),
                                                [call](Answer a) { answer_on_main(call, a); });
    if (!known) call->error(bridge::unknown_command_text(name));
    return TRUE;
  }

  // The shell's own services; false for a name outside them.
  bool service(const CallPtr& call, const std::string& name, const Json& args) {
    // Answers the call with the error and returns true if an argument could not be read. The
    // branches then return true as well, because that result means the name is known, not that the
    // call succeeded.
    auto refused = [&](const auto& r) {
      if (r) return false;
      call->error(r.error());
      return true;
    };

    if (name == "shell:listen" || name == "shell:unlisten") {
      auto event = bridge::read_arg<std::string>(args, name, "event");
      if (refused(event)) return true;
      call->ok(nullptr);
      // After the answer, so the page's handler is in place when waiting events arrive.
      if (name == "shell:listen") {
        events_.listen(*event);
      } else {
        events_.unlisten(*event);
      }
      return true;
    }
    if (name == "shell:token_get" || name == "shell:token_set" || name == "shell:token_clear") {
      std::string token;
      if (name == "shell:token_set") {
        auto t = bridge::read_arg<std::string>(args, name, "token");
        if (refused(t)) return true;
        token = std::move(t).value();
      }
      // The token store may block, so it is used on the worker and not on the main loop. One
      // worker for all three commands keeps their order: a get sent after a set sees that set's
      // result.
      token_worker_.post([this, call, name, token = std::move(token)] {
        Answer answer;
        if (name == "shell:token_get") {
          auto got = tokens_.get();
          // There are two layers to unwrap: the result of the read, then the token that may be
          // absent. No token answers null, which the page can tell from a failure.
          answer = got ? Answer{true, *got ? bridge::dump_compact(Json(**got)) : "null"}
                       : Answer{false, got.error()};
        } else {
          auto done = name == "shell:token_set" ? tokens_.set(token) : tokens_.clear();
          answer = done ? Answer{true, "null"} : Answer{false, done.error()};
        }
        answer_on_main(call, std::move(answer));
      });
      return true;
    }
    // If the service was not switched on, the name falls through to the end and is reported as an
    // unknown command.
    if (opener_ && name == "shell:open_url") {
      auto url = bridge::read_arg<std::string>(args, name, "url");
      if (!refused(url)) open_url(call, *url);
      return true;
    }
    if (opener_ && name == "shell:reveal_item_in_dir") {
      auto path = bridge::read_arg<std::string>(args, name, "path");
      if (!refused(path)) reveal_item(call, *path);
      return true;
    }
    if (dialogs_ && name == "shell:open_folder") {
      auto title = bridge::read_arg<std::string>(args, name, "title");
      if (refused(title)) return true;
      auto start = bridge::read_arg<std::optional<std::string>>(args, name, "defaultPath");
      if (!refused(start)) open_folder(call, *title, *start);
      return true;
    }
    if (dialogs_ && name == "shell:open_files") {
      auto title = bridge::read_arg<std::optional<std::string>>(args, name, "title");
      if (refused(title)) return true;
      auto multiple = bridge::read_arg<bool>(args, name, "multiple");
      if (refused(multiple)) return true;
      auto filters = bridge::read_arg<std::vector<FileFilter>>(args, name, "filters");
      if (!refused(filters)) open_files(call, *title, *multiple, *filters);
      return true;
    }
    // In ordinary builds the test commands are not recognised and end in the same refusal as any
    // unknown name.
    if constexpr (AUTOMATION) {
      if (name == "shell:test_pick") {
        // The next picker answers these paths (null: as if cancelled) instead of showing.
        auto paths = bridge::read_arg<std::optional<std::vector<std::string>>>(args, name, "paths");
        if (refused(paths)) return true;
        test_picks_.push_back(std::move(paths).value());
        call->ok(nullptr);
        return true;
      }
      if (name == "shell:test_dialogs") {
        // The page's alerts and confirms shown so far, with the title each one showed.
        Json shown = Json::array();
        for (const ShownDialog& d : shown_dialogs_) {
          shown.push_back({{"title", d.title}, {"message", d.message}});
        }
        call->ok(shown);
        return true;
      }
      if (name == "shell:test_emit") {
        // An event emitted from a worker thread, as a watch emits.
        auto event = bridge::read_arg<std::string>(args, name, "event");
        if (refused(event)) return true;
        // A missing payload is sent as null.
        std::string payload = bridge::dump_compact(args.value("payload", Json()));
        app_.spawn([this, event = *event, payload] { app_.emit(event, payload); });
        call->ok(nullptr);
        return true;
      }
    }
    return false;
  }

  AppHandle& app_;
  Context context_;
  std::optional<OpenerOptions> opener_;
  bool dialogs_;
  SetupHook setup_;
  InvokeHandler invoke_;
  EventHub events_;
  // Used only by jobs on token_worker_, so it has no lock. The worker is declared after it and so
  // would be destroyed first, finishing its jobs while the store still exists.
  TokenStore tokens_;
  SerialWorker token_worker_;
  // Queued answers for coming pickers, oldest first; nullopt stands for a cancelled picker.
  std::deque<std::optional<std::vector<std::string>>> test_picks_;
  struct ShownDialog {
    std::string title;
    std::string message;
  };
  std::vector<ShownDialog> shown_dialogs_;  // under automation: the page's alerts and confirms
  bool setup_done_ = false;

  GtkApplication* application_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
};

}  // namespace

// The handle starts with an empty event sink, so state can be registered through app() before run;
// GtkShell::start puts the real sink in place.
Builder::Builder() : app_(std::make_unique<AppHandle>(platform::user_config_home, EventSink())) {}

Builder::~Builder() = default;

// Without this call the opener commands are unknown and links meant for the browser are dropped.
Builder& Builder::opener(OpenerOptions options) {
  opener_ = options;
  return *this;
}

Builder& Builder::dialogs() {
  // While this is false, the picker commands are unknown and WebKit shows the page's alert and
  // confirm itself.
  dialogs_ = true;
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
  invoke_ = std::move(handler);
  return *this;
}

Status Builder::run(Context context) {
  g_set_prgname(context.identity.identifier.c_str());
  g_set_application_name(context.identity.product_name.c_str());
  // Reports a missing display by its return value, where gtk_init would end the process; the
  // caller thus gets a failure it can show.
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
  gdk_set_program_class(context.identity.product_name.c_str());

  // One application per session under its identifier: a second start (which would share the
  // configuration folder with the first) only asks the first to bring its window forward, and
  // ends. Without a session bus every start runs on its own. The automation build is started
  // again and again by the web view's driver on one bus, each time with folders of its own, so it
  // never hands over to an instance that is still on its way out.
  const std::string id = context.identity.identifier;
  const GApplicationFlags flags =
      AUTOMATION ? G_APPLICATION_NON_UNIQUE : G_APPLICATION_DEFAULT_FLAGS;
  // An identifier that is not valid as an application id is passed as null, which gives up the
  // single-instance behaviour instead of failing.
  GtkApplication* application =
      gtk_application_new(g_application_id_is_valid(id.c_str()) ? id.c_str() : nullptr, flags);
  // The shell lives until the process ends: callbacks may still arrive while the loop winds down.
  GtkShell* shell = nullptr;
  // The first activation builds the shell, and later ones only present its window. Context and
  // hooks are moved out in the first, so it must not be repeated. The captures by reference hold
  // because g_application_run blocks in this frame.
  std::function<void(GtkApplication*)> activate = [&](GtkApplication* running) {
    if (shell != nullptr) {
      shell->present();
      return;
    }
    shell = new GtkShell(*app_, std::move(context), opener_, dialogs_, std::move(setup_),
                         std::move(invoke_));
    shell->start(running);
  };
  g_signal_connect(application, "activate", G_CALLBACK(+[](GtkApplication* running, gpointer fn) {
                     (*static_cast<std::function<void(GtkApplication*)>*>(fn))(running);
                   }),
                   &activate);
  // Returns once the window's destruction quits the application. A second start that handed over
  // to a running one also ends here with status 0, so success does not prove that a window was
  // shown.
  int status = g_application_run(G_APPLICATION(application), 0, nullptr);
  if (status != 0) return fail("the application could not start (status {})", status);
  return {};
}

}  // namespace snapvale::shell
