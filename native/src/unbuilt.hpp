// The answer of a command whose module is not in this build yet.
#pragma once

#include <string_view>

#include "bridge/json.hpp"
#include "result.hpp"

namespace snapvale {

inline Failure not_built(std::string_view command) {
  return fail("{} is not available in this build", command);
}

}  // namespace snapvale
