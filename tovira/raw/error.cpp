/*
 * Turns a RawError into its display text by visiting the variant, and builds two fixed
 * corrupt-data errors for the crx and llvc decoders.
 */
#include "tovira/raw/error.h"

namespace tovira_raw {

std::string RawError::fmt() const {
  // There is one overload per alternative and no catch-all, so a new alternative without its own
  // text fails to compile.
  struct Visitor {
    std::string operator()(const NotRecognised&) const { return "not a recognised raw file"; }
    std::string operator()(const Unsupported& u) const { return "unsupported raw variant: " + u.what; }
    std::string operator()(const Corrupt& c) const { return "corrupt raw data: " + c.what; }
    std::string operator()(const Limit& l) const { return "limit exceeded: " + std::string(l.what); }
    std::string operator()(const Tiff& t) const { return t.error.message(); }
  };
  return std::visit(Visitor{}, v);
}

namespace crx {
RawError sample_out_of_range_error() {
  return RawError::corrupt("Canon CRX: decoded sample outside its bit depth");
}
}  // namespace crx

namespace llvc {
RawError index_entry_error() { return RawError::corrupt("ARW6: index entry"); }
}  // namespace llvc

}  // namespace tovira_raw
