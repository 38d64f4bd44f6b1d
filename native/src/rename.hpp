// Numbered renaming of a folder's photos: the plan and its two-phase apply.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/records.hpp"
#include "result.hpp"

namespace snapvale {

// Widest zero padding a plan accepts.
inline constexpr uint32_t MAX_RENAME_PAD = 65535;

// The prefix with white space and then every run of blanks, "-" and "_" removed from both ends.
std::string clean_rename_prefix(std::string_view prefix);

// The new file name of one photo (its own name, no folder) for a cleaned prefix and a number.
std::string renamed_file_name(std::string_view stem, std::string_view extension,
                              std::string_view clean_prefix, uint32_t number, uint32_t pad);

// Where a step waits between the two phases of an apply.
std::string staging_name(const RenamePlan& step, size_t position);

// Both first finish what an apply cut short left in the folder (of each target, for the apply):
// a staged file goes to its target when that is free, else to "{stem}-{n}" beside it.
Result<std::vector<RenamePlan>> plan_rename(std::string dir, std::string prefix, uint32_t start,
                                            uint32_t pad);
Result<uint32_t> apply_rename(std::vector<RenamePlan> plan);

}  // namespace snapvale
