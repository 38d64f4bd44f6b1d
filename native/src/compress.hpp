// The compression command (module lib): one photo to the JPEG of a quality tier, or a copy.
#pragma once

#include <optional>
#include <string>

#include "bridge/json.hpp"
#include "result.hpp"

namespace snapvale {

Result<bridge::OrderedJson> compress_tier(std::string src_path, std::optional<std::string> dest_path,
                                          std::string tier);

}  // namespace snapvale
