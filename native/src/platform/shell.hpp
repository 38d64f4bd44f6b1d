// The narrow window-shell interface: the generated context (built-in configuration and the
// page's files), a builder that assembles the shell with its services, and `run`. The Linux
// backend (GTK 3 + WebKitGTK) lives in shell_gtk.cpp; another platform's backend would be a
// sibling file behind the same interface.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app.hpp"
#include "bridge/dispatch.hpp"
#include "platform/shell_pages.hpp"
#include "result.hpp"

namespace snapvale {

// Builds and runs the application; ends the process when the window closes.
int run();

}  // namespace snapvale

namespace snapvale::shell {

struct Identity {
  std::string identifier;
  std::string product_name;
  std::string version;
};

struct WindowConfig {
  std::string label;
  std::string page;  // a path of the page's files, without the leading "/"
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
};

struct WindowIcon {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;  // four bytes a pixel, row by row from the top
};

// The built-in configuration together with the page's files; built once at start.
struct Context {
  Identity identity;
  WindowConfig window;
  WindowIcon icon;
  std::span<const PageFile> pages;
};

Result<Context> generate_context();

struct OpenerOptions {
  // Links the page opens in a new window (or that are clicked with Ctrl or Shift) go to the
  // system browser when they are web, mail or telephone addresses.
  bool links_to_browser = true;
};

using SetupHook = std::function<void(AppHandle&)>;
// Takes one command call; answers false, without responding, for a name it does not know.
using InvokeHandler = std::function<bool(AppHandle&, std::string_view name, std::string args_json,
                                         bridge::Responder respond)>;

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  // The opener service: open_url and reveal_item_in_dir for the page.
  Builder& opener(OpenerOptions options);
  // The dialog service: folder and file pickers, and the page's alert and confirm as native
  // message dialogs.
  Builder& dialogs();
  // The application handle on which state objects are registered.
  AppHandle& app() { return *app_; }
  // Runs once on the main loop after the window exists and before the page's first call.
  Builder& setup(SetupHook hook);
  Builder& invoke_handler(InvokeHandler handler);

  // Creates the window from the context and runs the event loop on this thread until the window
  // closes; the shell's own text when it cannot start.
  Status run(Context context);

 private:
  std::unique_ptr<AppHandle> app_;
  std::optional<OpenerOptions> opener_;
  bool dialogs_ = false;
  SetupHook setup_;
  InvokeHandler invoke_;
};

}  // namespace snapvale::shell
