#include "lib.hpp"

#include <system_error>

#include "files.hpp"
#include "scope.hpp"
#include "text.hpp"
#include "watcher.hpp"

namespace snapvale {

Result<std::filesystem::path> config_dir(const AppHandle& app) {
  auto base = app.roaming_dir();
  if (!base) return fail("config dir: {}", base.error());
  std::filesystem::path dir = *base / std::string(APP_IDENTIFIER);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // create_directories reports no error for an existing non-folder in some cases; check it.
  if (!ec && !std::filesystem::is_directory(dir, ec) && !ec) {
    ec = std::make_error_code(std::errc::not_a_directory);
  }
  if (ec) return fail("mkdir {}: {}", path_text(dir), os_error_text(ec));
  return dir;
}

void register_states(AppHandle& app) {
  app.manage(std::make_unique<WatcherState>());
  app.manage(std::make_unique<ScopeState>());
}

void setup_app(AppHandle& app) {
  try {
    (void)restore_scopes(app);
  } catch (...) {
    // The start must go on; the stale set stays as it was.
  }
}

}  // namespace snapvale
