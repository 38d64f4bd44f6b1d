// Numbered renaming of a folder's photos: the plan and its two-phase apply.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "records.hpp"
#include "result.hpp"

namespace snapvale {

Result<std::vector<RenamePlan>> plan_rename(std::string dir, std::string prefix, uint32_t start,
                                            uint32_t pad);
Result<uint32_t> apply_rename(std::vector<RenamePlan> plan);

}  // namespace snapvale
