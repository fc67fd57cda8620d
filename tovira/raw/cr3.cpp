#include "tovira/raw/cr3.h"

#include "tovira/raw/detect.h"

namespace tovira_raw::cr3 {

std::optional<tovira_tiff::Ifd> cmt_block_ifd(
    std::span<const std::uint8_t> file,
    const std::array<std::optional<tovira_metadata::container::ByteRange>, 4>& blocks,
    std::size_t k) {
  if (k >= blocks.size() || !blocks[k]) return std::nullopt;
  const auto& r = *blocks[k];
  if (r.offset > file.size() || r.length > file.size() - r.offset) return std::nullopt;
  auto tiff = tovira_tiff::parse_tiff(file.subspan(std::size_t(r.offset), std::size_t(r.length)),
                                      raw_tiff_limits());
  if (!tiff || tiff->ifds.empty()) return std::nullopt;
  return std::move(tiff->ifds.front());
}

}  // namespace tovira_raw::cr3
