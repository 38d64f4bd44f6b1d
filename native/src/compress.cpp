#include "compress.hpp"

#include "unbuilt.hpp"

namespace snapvale {

Result<bridge::OrderedJson> compress_tier(std::string, std::optional<std::string>, std::string) {
  return not_built("compress_tier");
}

}  // namespace snapvale
