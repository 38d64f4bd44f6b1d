#include "watcher.hpp"

#include "unbuilt.hpp"

namespace snapvale {

Status start_watch(AppHandle&, WatcherState&, std::string, std::string, uint64_t) {
  return not_built("start_watch");
}
Status stop_watch(WatcherState&, std::string) { return not_built("stop_watch"); }
Status stop_all_watches(WatcherState&) { return not_built("stop_all_watches"); }
Result<std::vector<std::string>> active_watches(WatcherState&) {
  return not_built("active_watches");
}
Result<std::string> move_ingested(std::string, std::string) { return not_built("move_ingested"); }

}  // namespace snapvale
