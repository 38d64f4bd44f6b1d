// Client favourites: the CSV list and the copies into "Client Favourites".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "bridge/json.hpp"
#include "result.hpp"

namespace snapvale {

Result<std::vector<std::string>> parse_favorites_csv(std::string path);
Result<std::string> favourites_dest(std::string parent_dir, std::optional<std::string> client);
Result<bridge::OrderedJson> extract_client_favourites(std::vector<std::string> names,
                                                      std::string parent_dir,
                                                      std::optional<std::string> client,
                                                      bool match_by_stem);
Result<bridge::OrderedJson> extract_selected(std::vector<std::string> names,
                                             std::string source_dir, std::string dest_dir,
                                             bool match_by_stem);

}  // namespace snapvale
