#include "rename.hpp"

#include "unbuilt.hpp"

namespace snapvale {

Result<std::vector<RenamePlan>> plan_rename(std::string, std::string, uint32_t, uint32_t) {
  return not_built("plan_rename");
}
Result<uint32_t> apply_rename(std::vector<RenamePlan>) { return not_built("apply_rename"); }

}  // namespace snapvale
