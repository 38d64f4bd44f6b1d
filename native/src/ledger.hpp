// The upload ledger of each link and the folder scan.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app.hpp"
#include "bridge/json.hpp"
#include "records.hpp"
#include "result.hpp"

namespace snapvale {

Result<uint64_t> ledger_mark(AppHandle& app, std::string link_id, std::vector<MarkEntry> entries);
Status ledger_reset(AppHandle& app, std::string link_id);
Result<bridge::OrderedJson> scan_folder(AppHandle& app, std::string link_id);

}  // namespace snapvale
