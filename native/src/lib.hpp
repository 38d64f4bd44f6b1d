// Start-up and the per-user configuration directory.
#pragma once

#include <filesystem>
#include <string_view>

#include "app.hpp"
#include "result.hpp"

namespace snapvale {

inline constexpr std::string_view APP_IDENTIFIER = "com.snapvale.desktop";
inline constexpr std::string_view PRODUCT_NAME = "Snapvale";
inline constexpr std::string_view APP_VERSION = "1.0.1";

// The per-user configuration directory, resolved and created anew at every call.
Result<std::filesystem::path> config_dir(const AppHandle& app);

// Registers the shared state objects on a new handle, in start-up order.
void register_states(AppHandle& app);

// The start-up hook, run once on the main thread after the window exists and before the first
// command: restores the stale set of folder-access grants; never fails.
void setup_app(AppHandle& app);

}  // namespace snapvale
