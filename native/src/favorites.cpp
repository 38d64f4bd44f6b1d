#include "favorites.hpp"

#include "unbuilt.hpp"

namespace snapvale {

Result<std::vector<std::string>> parse_favorites_csv(std::string) {
  return not_built("parse_favorites_csv");
}
Result<std::string> favourites_dest(std::string, std::optional<std::string>) {
  return not_built("favourites_dest");
}
Result<bridge::OrderedJson> extract_client_favourites(std::vector<std::string>, std::string,
                                                      std::optional<std::string>, bool) {
  return not_built("extract_client_favourites");
}
Result<bridge::OrderedJson> extract_selected(std::vector<std::string>, std::string, std::string,
                                             bool) {
  return not_built("extract_selected");
}

}  // namespace snapvale
