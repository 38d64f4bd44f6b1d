// Folder links: the link record, "folders.json" and the link commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app.hpp"
#include "bridge/json.hpp"
#include "result.hpp"

namespace snapvale {

Result<bridge::OrderedJson> list_links(AppHandle& app);
Result<bridge::OrderedJson> add_link(AppHandle& app, std::string path, std::string event_id,
                                     std::string event_title, std::string quality);
Result<bridge::OrderedJson> update_link(AppHandle& app, std::string id,
                                        std::optional<bool> active,
                                        std::optional<std::string> quality,
                                        std::optional<std::string> event_id,
                                        std::optional<std::string> event_title,
                                        std::optional<bool> file_originals,
                                        std::optional<uint64_t> add_uploaded,
                                        std::optional<bool> touch_sync);
Status remove_link(AppHandle& app, std::string id);

}  // namespace snapvale
