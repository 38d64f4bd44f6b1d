#include "ledger.hpp"

#include "unbuilt.hpp"

namespace snapvale {

Result<uint64_t> ledger_mark(AppHandle&, std::string, std::vector<MarkEntry>) {
  return not_built("ledger_mark");
}
Status ledger_reset(AppHandle&, std::string) { return not_built("ledger_reset"); }
Result<bridge::OrderedJson> scan_folder(AppHandle&, std::string) {
  return not_built("scan_folder");
}

}  // namespace snapvale
