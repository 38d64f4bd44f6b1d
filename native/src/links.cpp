#include "links.hpp"

#include "unbuilt.hpp"

namespace snapvale {

Result<bridge::OrderedJson> list_links(AppHandle&) { return not_built("list_links"); }
Result<bridge::OrderedJson> add_link(AppHandle&, std::string, std::string, std::string,
                                     std::string) {
  return not_built("add_link");
}
Result<bridge::OrderedJson> update_link(AppHandle&, std::string, std::optional<bool>,
                                        std::optional<std::string>, std::optional<std::string>,
                                        std::optional<std::string>, std::optional<bool>,
                                        std::optional<uint64_t>, std::optional<bool>) {
  return not_built("update_link");
}
Status remove_link(AppHandle&, std::string) { return not_built("remove_link"); }

}  // namespace snapvale
