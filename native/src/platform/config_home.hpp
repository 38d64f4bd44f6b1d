// The per-user folder that the application's configuration directory lives in.
#pragma once

#include <filesystem>

#include "result.hpp"

namespace snapvale::platform {

// $XDG_CONFIG_HOME when it is an absolute path, else the home folder's ".config". Read anew at
// every call.
Result<std::filesystem::path> user_config_home();

}  // namespace snapvale::platform
