/*
 * Finds the merged image behind the header and the layer and mask section, then extracts its
 * channel planes. decode parses the header and hands an Info to decode_planes, which walks to the
 * compression word and returns a Merged holding offsets and a view of the file. read_psd_merged
 * goes back to those file bytes later, so the buffer must outlive the Merged. Offsets are compared
 * with the file size before be reads a number there. A compression other than 0 or 1 passes the
 * first step and fails in the second.
 */
#include "tovira/psd/merged.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>

namespace tovira_psd {
namespace {

// Expands to several statements, so it cannot be the unbraced body of an if. On failure it returns
// the error from the enclosing function; on success var is a copy of the value.
#define PSD_TRY(var, expr)                               \
  auto var##_r = (expr);                                 \
  if (!var##_r) return std::unexpected(var##_r.error()); \
  auto var = *var##_r

// Reads n big-endian bytes, n at most 8, without a bounds check: the caller must have shown that
// at + n lies within b. The bytes 01 2C give 300.
std::uint64_t be(Bytes b, std::uint64_t at, unsigned n) {
  std::uint64_t v = 0;
  for (unsigned i = 0; i < n; ++i) v = (v << 8) | b[at + i];
  return v;
}

// Returns false when the sum wraps; out then holds the wrapped value and must not be used as an
// offset.
bool add(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return !__builtin_add_overflow(a, b, &out); }

// Keys whose tagged-block length is eight bytes wide in a large document.
bool long_key_in_psb(std::string_view key) {
  static constexpr std::string_view kKeys[] = {"LMsk", "Lr16", "Lr32", "Layr", "Mt16", "Mt32", "Mtrn",
                                               "Alph", "FMsk", "lnk2", "FEid", "FXid", "PxSD", "lnk3",
                                               "lnkE", "extd", "extn", "artd", "cinf", "pths", "FELS"};
  return std::find(std::begin(kKeys), std::end(kKeys), key) != std::end(kKeys);
}

// Whether the layer and mask section says the merged image's first extra channel is its
// transparency. A section this scan does not understand simply answers no.
bool scan_merged_alpha(Bytes section, bool psb) {
  const std::uint64_t size = section.size();
  const unsigned field = psb ? 8 : 4;
  if (size < field) return false;
  const std::uint64_t layer_len = be(section, 0, field);
  std::uint64_t pos = field;
  // A layer length of 2 or more means a layer count follows, a signed 16-bit number. Its top bit
  // marks it negative, as in FF FF for -1, and that sign is the answer; the tagged blocks are not
  // consulted.
  if (layer_len >= 2) return pos + 2 <= size && (section[pos] & 0x80) != 0;
  pos += layer_len;
  if (pos + 4 > size) return false;
  const std::uint64_t mask_len = be(section, pos, 4);
  // mask_len has at most 32 bits, so this cannot wrap, but it may land past the end. The loop
  // therefore tests pos <= size before the unsigned subtraction.
  pos += 4 + mask_len;
  while (pos <= size && size - pos >= 12) {
    const std::string_view sig(reinterpret_cast<const char*>(section.data() + pos), 4);
    if (sig != "8BIM" && sig != "8B64") return false;
    const std::string_view key(reinterpret_cast<const char*>(section.data() + pos + 4), 4);
    pos += 8;
    std::uint64_t len = 0;
    if (psb && long_key_in_psb(key)) {
      // The loop condition vouches for 12 bytes, enough for signature, key and a four-byte length.
      // An eight-byte length needs 16, hence this second check.
      if (size - pos < 8) return false;
      len = be(section, pos, 8);
      pos += 8;
    } else {
      len = be(section, pos, 4);
      pos += 4;
    }
    if (key == "Lr16" || key == "Lr32") {
      if (pos + 2 <= size && (section[pos] & 0x80) != 0) return true;
    } else if (key == "Mtrn" || key == "Mt16" || key == "Mt32" || key == "MTrn") {
      return true;
    }
    // Block data is padded to a multiple of four: a length of 3 or 4 advances by 4, a length of 5
    // by 8. Both additions are checked, since an eight-byte length can be close to the 64-bit
    // maximum.
    std::uint64_t padded = 0;
    if (!add(len, 3, padded)) return false;
    padded &= ~std::uint64_t{3};
    if (!add(pos, padded, pos)) return false;
  }
  return false;
}

bool over_pixels(std::uint64_t w, std::uint64_t h, std::uint64_t max_pixels) {
  return w * h > max_pixels;  // both sides are at most 32 bits wide, so the product fits
}

}  // namespace

Result<void> unpack_bits_row(Bytes in, std::span<std::uint8_t> row) {
  std::size_t i = 0, o = 0;
  while (o < row.size() && i < in.size()) {
    const auto h = static_cast<std::int8_t>(in[i++]);
    if (h >= 0) {
      std::size_t n = std::size_t(h) + 1;
      // A literal cut off by the end of the input is shortened first, so it is judged against the
      // row by the bytes it really has.
      n = std::min(n, in.size() - i);
      if (n > row.size() - o) return std::unexpected(Error::invalid("RLE row overruns its width"));
      std::memcpy(row.data() + o, in.data() + i, n);
      i += n;
      o += n;
    } else if (h != -128) {
      if (i >= in.size()) break;
      // A negative header h repeats the next byte 1 - h times: 0xFD is -3 and gives 4 copies, -127
      // gives 128. The value -128 falls through both branches and consumes just its header.
      const std::size_t n = std::size_t(1 - int(h));
      if (n > row.size() - o) return std::unexpected(Error::invalid("RLE row overruns its width"));
      std::memset(row.data() + o, in[i++], n);
      o += n;
    }
  }
  return {};
}

Result<Merged> decode_planes(Bytes file, Info info, std::uint64_t max_pixels) {
  const Header& h = info.header;
  // Repeated here because an Info from read_info arrives without passing through decode's early
  // check.
  if (over_pixels(h.width, h.height, max_pixels)) return std::unexpected(Error::limit("pixel count"));
  const std::uint64_t size = file.size();
  const unsigned field = h.psb ? 8 : 4;
  std::uint64_t field_end = 0;
  if (!add(info.layer_mask_offset, field, field_end)) return std::unexpected(Error::limit("offset"));
  if (field_end > size) return std::unexpected(Error::invalid("truncated"));
  const std::uint64_t length = be(file, info.layer_mask_offset, field);
  std::uint64_t section_end = 0;
  if (!add(field_end, length, section_end)) return std::unexpected(Error::limit("offset"));
  if (section_end > size) return std::unexpected(Error::invalid("truncated"));
  const bool alpha = scan_merged_alpha(file.subspan(field_end, length), h.psb);
  // section_end is known to be at most size here, so the subtraction cannot go below zero.
  if (size - section_end < 2) return std::unexpected(Error::invalid("truncated"));
  Merged m;
  m.compression = std::uint16_t(be(file, section_end, 2));
  m.image_data_offset = section_end + 2;
  m.merged_alpha = alpha;
  m.file = file;
  m.header = info.header;
  m.layer_mask_offset = info.layer_mask_offset;
  m.color_mode_data = std::move(info.color_mode_data);
  m.resources = std::move(info.resources);
  return m;
}

Result<Merged> decode(Bytes file, std::uint64_t max_pixels) {
  // Height sits at byte 14 and width at byte 18, so 22 bytes suffice to refuse a huge image before
  // parsing. This error wins over one read_header would report; shorter files go straight to
  // read_header.
  if (file.size() >= 22 && over_pixels(be(file, 18, 4), be(file, 14, 4), max_pixels))
    return std::unexpected(Error::limit("pixel count"));
  PSD_TRY(head, read_header(file));
  // info.resources stays empty on this path. A caller that needs the resource blocks in the Merged
  // uses read_info and decode_planes instead.
  Info info;
  try {
    info.color_mode_data.assign(head.color_mode_data.begin(), head.color_mode_data.end());
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::out_of_memory("color-mode data"));
  }
  info.header = head.header;
  info.layer_mask_offset = head.layer_mask_offset;
  return decode_planes(file, std::move(info), max_pixels);
}

Result<Planes> read_psd_merged(const Merged& m, std::uint64_t count) {
  const Header& h = m.header;
  if (count > h.channels) return std::unexpected(Error::invalid("too few channels"));
  std::uint64_t sample = 0;
  switch (h.depth) {
    case 8: sample = 1; break;
    case 16: sample = 2; break;
    case 32: sample = 4; break;
    default: return std::unexpected(Error::unsupported("merged depth"));
  }
  std::uint64_t row_bytes = 0, plane_bytes = 0;
  if (__builtin_mul_overflow(sample, std::uint64_t{h.width}, &row_bytes) ||
      __builtin_mul_overflow(row_bytes, std::uint64_t{h.height}, &plane_bytes))
    return std::unexpected(Error::limit("plane size"));
  Planes planes;
  try {
    planes.reserve(count);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::out_of_memory("planes"));
  }
  const Bytes file = m.file;
  const std::uint64_t size = file.size();
  // The zero fill matters for packed rows: unpack_bits_row leaves the tail of a short row
  // untouched.
  const auto new_plane = [&](std::vector<std::uint8_t>& plane) -> bool {
    try {
      plane.assign(plane_bytes, 0);
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    }
  };

  if (m.compression == 0) {
    // Raw planes lie back to back, and each is checked just before it is copied. A file cut inside
    // its last plane can still deliver the earlier ones when count is smaller.
    for (std::uint64_t i = 0; i < count; ++i) {
      std::uint64_t start = 0, end = 0;
      if (__builtin_mul_overflow(i, plane_bytes, &start) || !add(m.image_data_offset, start, start) ||
          !add(start, plane_bytes, end))
        return std::unexpected(Error::limit("offset"));
      if (end > size) return std::unexpected(Error::invalid("truncated"));
      std::vector<std::uint8_t> plane;
      if (!new_plane(plane)) return std::unexpected(Error::out_of_memory("plane"));
      std::memcpy(plane.data(), file.data() + start, plane_bytes);
      planes.push_back(std::move(plane));
    }
    return planes;
  }

  if (m.compression == 1) {
    const unsigned entry = h.psb ? 4 : 2;
    // channels <= 56, height <= 300000: the table size cannot overflow
    const std::uint64_t table_size = std::uint64_t{h.channels} * h.height * entry;
    std::uint64_t table_end = 0;
    if (!add(m.image_data_offset, table_size, table_end)) return std::unexpected(Error::limit("offset"));
    if (table_end > size) return std::unexpected(Error::invalid("truncated"));
    const auto entry_at = [&](std::uint64_t index) { return be(file, m.image_data_offset + index * entry, entry); };
    const std::uint64_t rows = count * h.height;
    if (count > 0) {
      // Two packed bytes yield at most 128 row bytes, so 128 needs at least 2 and 129 at least 4.
      // Together with the total below, this bounds the planes' size by the data the file actually
      // holds.
      const std::uint64_t min_len = 2 * ((row_bytes + 127) / 128);
      std::uint64_t total = 0;
      for (std::uint64_t k = 0; k < rows; ++k) {
        const std::uint64_t len = entry_at(k);
        if (len < min_len) return std::unexpected(Error::invalid("RLE row too short for its width"));
        // A wrapped sum is pinned to the maximum, which the comparison after the loop then
        // refuses.
        if (!add(total, len, total)) total = ~std::uint64_t{0};
      }
      if (total > size - table_end) return std::unexpected(Error::invalid("truncated"));
    }
    std::uint64_t pos = table_end;
    for (std::uint64_t p = 0; p < count; ++p) {
      std::vector<std::uint8_t> plane;
      if (!new_plane(plane)) return std::unexpected(Error::out_of_memory("plane"));
      for (std::uint64_t r = 0; r < h.height; ++r) {
        const std::uint64_t len = entry_at(p * h.height + r);
        std::uint64_t end = 0;
        if (!add(pos, len, end)) return std::unexpected(Error::limit("offset"));
        if (end > size) return std::unexpected(Error::invalid("truncated"));
        auto ok = unpack_bits_row(file.subspan(pos, len), std::span(plane).subspan(r * row_bytes, row_bytes));
        if (!ok) return std::unexpected(ok.error());
        // Advances by the table's length, not by what the unpacker consumed, so leftover input in
        // one row does not shift the next.
        pos = end;
      }
      planes.push_back(std::move(plane));
    }
    return planes;
  }

  return std::unexpected(Error::unsupported("merged compression"));
}

}  // namespace tovira_psd
