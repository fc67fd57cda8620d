#include "tovira/raw/raf.h"

#include <algorithm>
#include <cstring>

namespace tovira_raw::raf {
namespace {

using Span = std::span<const std::uint8_t>;

std::uint32_t be32(Span b, std::size_t at) {
  return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 |
         std::uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// The region of an (offset, length) header pair: absent when either is 0, the offset lies
// beyond the file or nothing would remain; cut at the end of the file.
std::optional<Span> region(Span file, std::size_t field) {
  const std::uint64_t offset = be32(file, field), length = be32(file, field + 4);
  if (offset == 0 || length == 0 || offset >= file.size()) return std::nullopt;
  const std::uint64_t end = std::min<std::uint64_t>(offset + length, file.size());
  return file.subspan(std::size_t(offset), std::size_t(end - offset));
}

}  // namespace

RawResult<RafHeader> parse_header(Span file) {
  if (file.size() < 108 || std::memcmp(file.data(), "FUJIFILMCCD-RAW", 15) != 0)
    return std::unexpected(RawError::not_recognised());
  RafHeader header;
  header.jpeg = region(file, 84);
  header.raw = region(file, 100);
  if (const auto dir = region(file, 92); dir && dir->size() >= 4) {
    const std::uint32_t count = std::min<std::uint32_t>(be32(*dir, 0), 4096);
    std::size_t pos = 4;
    for (std::uint32_t i = 0; i < count; ++i) {
      if (dir->size() - pos < 4) break;
      const std::uint16_t tag = std::uint16_t((*dir)[pos] << 8 | (*dir)[pos + 1]);
      const std::size_t size = std::size_t((*dir)[pos + 2] << 8 | (*dir)[pos + 3]);
      if (dir->size() - pos - 4 < size) break;
      header.tags.push_back({tag, dir->subspan(pos + 4, size)});
      pos += 4 + size;
    }
  }
  return header;
}

}  // namespace tovira_raw::raf
