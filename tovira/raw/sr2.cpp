// tovira/raw/sr2.cpp -- SR2 private data of Sony raw files (see sr2.h).

#include "tovira/raw/sr2.h"

#include "tovira/raw/shared_read.h"

#include <algorithm>
#include <array>

namespace tovira_raw::arw {

namespace {

constexpr std::uint16_t kPrivateDataTag = 50740;
constexpr std::uint16_t kBlockOffsetTag = 29184;
constexpr std::uint16_t kBlockLengthTag = 29185;
constexpr std::uint16_t kBlockKeyTag = 29217;
// One mebibyte; it bounds the copy that deciphering makes, whatever length the file states.
constexpr std::size_t kMaxBlockLength = 1 << 20;
constexpr std::size_t kMaxEntries = 8192;

// Compares by subtraction, since pos + len could wrap for offsets taken from a damaged file. An
// empty range ending exactly at size fits.
bool fits(std::uint64_t pos, std::uint64_t len, std::uint64_t size) { return pos <= size && len <= size - pos; }

}  // namespace

// Expands the key into four words with a linear congruential step modulo 2^32, stretches those to
// 127 words, then runs a 128-slot ring. The same key gives the same stream, and a longer request
// only extends it.
std::vector<std::uint32_t> sr2_key_stream(std::uint32_t key, std::size_t words) {
  std::array<std::uint32_t, 128> p{};
  for (std::size_t i = 0; i < 4; ++i) {
    key = key * 48828125u + 1u;
    p[i] = key;
  }
  // Must come before the loop below, which reads the changed p[3] from its first step on.
  p[3] = (p[3] << 1) | ((p[0] ^ p[2]) >> 31);
  for (std::size_t i = 4; i < 127; ++i) p[i] = ((p[i - 4] ^ p[i - 2]) << 1) | ((p[i - 3] ^ p[i - 1]) >> 31);
  std::vector<std::uint32_t> out(words);
  std::size_t j = 127;
  for (auto& w : out) {
    // Slot 127 is the first one written, from slots 0 and 64. From then on each word is the XOR of
    // the words 127 and 63 places before it, and it replaces the oldest slot of the ring.
    p[j % 128] = p[(j + 1) % 128] ^ p[(j + 65) % 128];
    w = p[j % 128];
    ++j;
  }
  return out;
}

// Works on a copy, so the file bytes stay untouched. A tail of one to three bytes after the last
// whole word is kept as stored.
Sr2Private sr2_decipher(std::span<const std::uint8_t> stored, std::uint64_t base, bool big_endian,
                        std::uint32_t key) {
  Sr2Private out{{stored.begin(), stored.end()}, base, big_endian};
  const auto stream = sr2_key_stream(key, stored.size() / 4);
  for (std::size_t k = 0; k < stream.size(); ++k) {
    // Cipher words are big-endian whatever the file's byte order; big_endian is only recorded for
    // later reads of the directory inside.
    const auto w = static_cast<std::uint32_t>(read_uint(out.bytes, 4 * k, 4, true)) ^ stream[k];
    for (std::size_t i = 0; i < 4; ++i) out.bytes[4 * k + i] = static_cast<std::uint8_t>(w >> (24 - 8 * i));
  }
  return out;
}

std::optional<std::uint64_t> entry_first_value(std::span<const std::uint8_t> file, const StoredEntry& entry,
                                               bool big_endian) {
  std::size_t size = 0;
  bool is_signed = false;
  switch (entry.type) {
    case 1: case 7: size = 1; break;
    case 6: size = 1; is_signed = true; break;
    case 3: size = 2; break;
    case 8: size = 2; is_signed = true; break;
    case 4: case 13: size = 4; break;
    case 9: size = 4; is_signed = true; break;
    case 16: case 18: size = 8; break;
    case 17: size = 8; is_signed = true; break;
    default: return std::nullopt;
  }
  // Only the first value has to lie in the file, not the whole array, because nothing after it is
  // read.
  if (entry.count == 0 || !fits(entry.value_pos, size, file.size())) return std::nullopt;
  const std::uint64_t v = read_uint(file, static_cast<std::size_t>(entry.value_pos), size, big_endian);
  // Tests the sign bit at the value's own width: an SSHORT 0xFFFE shifted right by 15 gives 1, so
  // it is rejected and not returned as 65534.
  if (is_signed && (v >> (8 * size - 1)) != 0) return std::nullopt;
  return v;
}

std::optional<Sr2Private> read_sr2_private(std::span<const std::uint8_t> file, const tovira_tiff::Ifd& ifd,
                                           bool big_endian) {
  const tovira_tiff::TiffEntry* pointer = ifd.entry(kPrivateDataTag);
  if (!pointer) return std::nullopt;
  const auto pointer_bytes = pointer->as_bytes();
  if (!pointer_bytes || pointer_bytes->size() < 4) return std::nullopt;
  // The tag's first four bytes are a file offset in the file's own byte order, pointing to a
  // second directory.
  const std::uint64_t off = read_uint(*pointer_bytes, 0, 4, big_endian);
  const std::uint64_t size = file.size();
  if (!fits(off, 2, size)) return std::nullopt;
  const std::uint64_t count = read_uint(file, static_cast<std::size_t>(off), 2, big_endian);
  if (count == 0) return std::nullopt;

  // Limits the walk to entries lying whole in the file: a 100-byte file with the directory at 10
  // has room for 88 / 12 = 7. The subtraction cannot wrap, as the two count bytes were checked
  // above.
  const std::uint64_t walk = std::min<std::uint64_t>({count, (size - off - 2) / 12, kMaxEntries});
  // Total value bytes that the walk accepts, so many entries claiming the same large range are cut
  // off. Capping size at 2^40 keeps the product within a signed 64-bit number.
  std::int64_t budget = static_cast<std::int64_t>(std::min<std::uint64_t>(size, 1ull << 40) * 8 + (1u << 20));
  std::optional<std::uint64_t> block_offset, block_length;
  std::optional<std::uint32_t> key;
  for (std::uint64_t k = 0; k < walk; ++k) {
    const std::uint64_t at = off + 2 + 12 * k;
    const auto tag = static_cast<std::uint16_t>(read_uint(file, at, 2, big_endian));
    const auto type = static_cast<std::uint16_t>(read_uint(file, at + 2, 2, big_endian));
    const std::uint64_t n = read_uint(file, at + 4, 4, big_endian);
    const auto type_size = tovira_tiff::field_type_size(type);
    if (!type_size || *type_size == 0) continue;
    const std::uint64_t bytes = n * *type_size;  // at most 2^32 x 8: no overflow
    // Values of up to four bytes sit in the entry itself; larger ones are reached through the
    // offset stored there.
    const std::uint64_t pos = bytes <= 4 ? at + 8 : read_uint(file, at + 8, 4, big_endian);
    if (!fits(pos, bytes, size)) continue;
    if (static_cast<std::int64_t>(bytes) > budget) continue;
    budget -= static_cast<std::int64_t>(bytes);
    const StoredEntry entry{tag, type, n, pos};
    // An unreadable first value is stored as the largest integer. That keeps a later duplicate
    // from taking its place, and the range check after the loop then rejects the block.
    if (tag == kBlockOffsetTag && !block_offset) block_offset = entry_first_value(file, entry, big_endian).value_or(~0ull);
    if (tag == kBlockLengthTag && !block_length) block_length = entry_first_value(file, entry, big_endian).value_or(~0ull);
    // Any type will do as long as the data is four bytes; an entry of another size is passed over
    // and a later one may supply the key.
    if (tag == kBlockKeyTag && !key && bytes == 4)
      key = static_cast<std::uint32_t>(read_uint(file, static_cast<std::size_t>(pos), 4, big_endian));
  }
  if (!block_offset || !block_length || !key || *block_length > kMaxBlockLength ||
      !fits(*block_offset, *block_length, size))
    return std::nullopt;
  // The block's file offset becomes base, which find_sr2_values subtracts from the offsets stored
  // inside.
  return sr2_decipher(file.subspan(static_cast<std::size_t>(*block_offset), static_cast<std::size_t>(*block_length)),
                      *block_offset, big_endian, *key);
}

// A failed read is remembered too, so it is not tried again, and later calls ignore the file, ifd
// and big_endian arguments. The pointer refers into the cell and lasts only while the cell keeps
// its state.
const Sr2Private* sr2_private_ifd(Sr2Cell& cell, std::span<const std::uint8_t> file, const tovira_tiff::Ifd& ifd,
                                  bool big_endian) {
  if (!cell.state) cell.state = read_sr2_private(file, ifd, big_endian);
  return *cell.state ? &**cell.state : nullptr;
}

namespace {

// Meaningful only after Lookup::Found: type and count are already written when a lookup ends as
// Unreadable.
struct Sr2Values {
  std::uint16_t type = 0;
  std::uint64_t count = 0;
  std::size_t start = 0;  // index into the deciphered bytes
};

enum class Lookup { Found, Missing, Unreadable };

// Steps of the SR2 tag scan: the first entry of `tag` among the whole entries of the data, with a
// SHORT or SSHORT type and its values inside the data.
Lookup find_sr2_values(const Sr2Private& sr2, std::uint16_t tag, Sr2Values& out) {
  const auto& b = sr2.bytes;
  if (b.size() < 2) return Lookup::Missing;
  const std::uint64_t n = read_uint(b, 0, 2, sr2.big_endian);
  for (std::uint64_t k = 0; k < n && 2 + 12 * k + 12 <= b.size(); ++k) {
    const std::size_t at = static_cast<std::size_t>(2 + 12 * k);
    if (read_uint(b, at, 2, sr2.big_endian) != tag) continue;
    out.type = static_cast<std::uint16_t>(read_uint(b, at + 2, 2, sr2.big_endian));
    out.count = read_uint(b, at + 4, 4, sr2.big_endian);
    if (out.type != 3 && out.type != 8) return Lookup::Unreadable;
    // Two 16-bit values fill the four-byte value field, so up to two are stored in place. A count
    // of zero is Found as well and gives an empty list.
    if (out.count <= 2) {
      out.start = at + 8;
      return Lookup::Found;
    }
    const std::uint64_t o = read_uint(b, at + 8, 4, sr2.big_endian);
    // Stored offsets are file offsets, so one before base lies outside the block and would wrap
    // when base is subtracted.
    if (o < sr2.base || !fits(o - sr2.base, 2 * out.count, b.size())) return Lookup::Unreadable;
    out.start = static_cast<std::size_t>(o - sr2.base);
    return Lookup::Found;
  }
  return Lookup::Missing;
}

}  // namespace

std::optional<std::vector<double>> sr2_tag_values(const Sr2Private& sr2, std::uint16_t tag) {
  Sr2Values v;
  if (find_sr2_values(sr2, tag, v) != Lookup::Found) return std::nullopt;
  std::vector<double> out;
  out.reserve(static_cast<std::size_t>(v.count));
  for (std::size_t i = 0; i < v.count; ++i) {
    const auto w = static_cast<std::uint16_t>(read_uint(sr2.bytes, v.start + 2 * i, 2, sr2.big_endian));
    // SSHORT words go through int16_t to regain their sign: 0xFFFE becomes -2, but as a SHORT it
    // stays 65534.
    out.push_back(v.type == 8 ? static_cast<double>(static_cast<std::int16_t>(w)) : static_cast<double>(w));
  }
  return out;
}

std::optional<float> sr2_black_levels(Sr2Cell& cell, std::span<const std::uint8_t> file, const tovira_tiff::Ifd& ifd,
                                      bool big_endian) {
  const Sr2Private* sr2 = sr2_private_ifd(cell, file, ifd, big_endian);
  if (!sr2) return std::nullopt;
  Sr2Values v;
  // The second tag is tried only when the first lookup fails. A 0x7310 that is found but is not
  // four SHORT values ends with no level.
  if (find_sr2_values(*sr2, 0x7310, v) != Lookup::Found && find_sr2_values(*sr2, 0x7300, v) != Lookup::Found)
    return std::nullopt;
  if (v.type != 3 || v.count != 4) return std::nullopt;
  std::array<std::uint32_t, 4> x{};
  for (std::size_t i = 0; i < 4; ++i)
    x[i] = static_cast<std::uint32_t>(read_uint(sr2->bytes, v.start + 2 * i, 2, sr2->big_endian));
  const auto [lo, hi] = std::minmax_element(x.begin(), x.end());
  // Accepts levels from 64 to 4096 that differ by at most 64: 512, 512, 514, 512 pass and average
  // to 512.5. The upper bound is tested on the lowest level only.
  if (*lo < 64 || *lo > 4096 || *hi - *lo > 64) return std::nullopt;
  return static_cast<float>(x[0] + x[1] + x[2] + x[3]) / 4.0f;
}

std::vector<float> scale_cell_levels(std::span<const float> levels, float factor) {
  std::vector<float> out(levels.begin(), levels.end());
  for (auto& l : out) l *= factor;
  return out;
}

}  // namespace tovira_raw::arw
