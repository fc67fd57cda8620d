// Drives the DNG opcode-list parser and the profile gain-table-map reader over arbitrary bytes.
// The first byte picks the gain table's byte order (bit 0) and layout version (bit 1); the rest is
// read both as one opcode list and as one gain table. Parsed warp polynomials are evaluated across
// their radius range, so every value a list can carry reaches the arithmetic that later uses it.
#include <cstddef>
#include <cstdint>
#include <span>

#include "tovira/raw/dng_color.h"
#include "tovira/raw/opcodes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool big_endian = (data[0] & 1) != 0;
  const bool version_2 = (data[0] & 2) != 0;
  const std::span<const std::uint8_t> body(data + 1, size - 1);

  for (const auto& op : tovira_raw::parse_opcode_list(body)) {
    (void)op.kind_name();
    if (const auto* warp = op.get<tovira_raw::opcode::WarpRectilinear2>())
      for (const auto& plane : warp->planes)
        for (double r : {0.0, 0.5, 1.0, 2.0})
          (void)plane.eval_clamped(warp->reciprocal, r);
  }
  (void)tovira_raw::dng::parse_gain_table_map(body, big_endian, version_2);
  return 0;
}
