/*
 * Round-trips ARW6 strips through a test encoder and the real decoder, then breaks them on purpose
 * and compares the exact error text. A pattern of known codes is cut into tiles, encoded and
 * joined into a strip, while the expected image is built straight from the same codes and the tone
 * curve, so the decoder is never checked against itself. The last argument of decode_arw6_tiles
 * selects a structure check, which returns no samples and reads less of the data than a full
 * decode. The Llvc tests then take the codec's steps one at a time with values small enough to
 * work out by hand.
 */
#include "tovira/raw/arw6.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include "tovira/raw/curves.h"
#include "tovira/raw/decode.h"
#include "tovira/raw/llvc_codec.h"
#include "tovira/raw/tests/dng_writer.h"
#include "tovira/raw/tests/llvc_test_encoder.h"

namespace {

namespace llvc = tovira_raw::llvc;
namespace arw = tovira_raw::arw;
using llvc_fixture::Bytes;
using I32s = std::vector<std::int32_t>;

// Copies any sample container into one vector type, so planes can be compared with literal lists
// and printed by the test framework when they differ.
template <class V>
I32s values(const V& v) {
  return I32s(v.begin(), v.end());
}

// A code pattern with structure in every direction, within 12 bits.
std::int32_t pattern(std::size_t x, std::size_t y) {
  return static_cast<std::int32_t>((x * 97 + y * 211 + (x * y) % 37 * 29) % 4096);
}

// Position and size are in image pixels, not plane cells; an empty opt in a braced list leaves the
// encoder at its defaults.
struct Placed {
  std::uint32_t x, y, w, h;
  llvc_fixture::Options opt;
};

// The strip of tiles cut from the pattern, and the samples a decoder must give.
std::pair<Bytes, std::vector<std::uint16_t>> arw6_strip(std::uint32_t width, std::uint32_t height,
                                                        const std::vector<Placed>& tiles) {
  std::vector<llvc_fixture::PlacedTile> placed;
  // Starts at 0, so pixels that no tile covers would be expected as 0; the callers' tiles cover
  // the whole image.
  std::vector<std::uint16_t> expect(std::size_t{width} * height);
  const auto& curve = arw::arw6_code_curve();
  for (const Placed& t : tiles) {
    // The pattern is sampled at image coordinates, not tile coordinates, so a tile decoded to the
    // wrong place gives wrong values rather than a matching copy.
    const auto codes = llvc_fixture::codes_from(t.w, t.h, [&](std::size_t x, std::size_t y) { return pattern(t.x + x, t.y + y); });
    // Each cell holds a 2 x 2 block: k / 2 picks its row and k % 2 its column. In a 48-wide image,
    // cell 1 of the first row of a tile at x = 16 puts k = 3 at (0 + 1) * 48 + 16 + 2 + 1 = 67.
    // Codes pass through the curve here because the decoder returns linear values, not codes.
    for (std::size_t y = 0; y < t.h / 2; ++y)
      for (std::size_t i = 0; i < t.w / 2; ++i)
        for (std::size_t k = 0; k < 4; ++k)
          expect[(t.y + 2 * y + k / 2) * width + t.x + 2 * i + k % 2] = curve[codes.cells[y * (t.w / 2) + i][k]];
    // Encoding takes the raw codes and the tile's own options, so tiles of one strip can differ in
    // how their rows are split.
    placed.push_back({t.x, t.y, t.w, t.h, llvc_fixture::encode_tile(codes, t.opt).bytes});
  }
  return {llvc_fixture::strip_of(placed), expect};
}

raw_test::Bytes arw6_file(std::uint32_t width, std::uint32_t height, Bytes strip) {
  using namespace raw_test;
  IfdBuilder ifd = strip_ifd(width, height, std::move(strip));
  // Compression 32766 selects the ARW6 path. The 14 bits declared here are not what the decoded
  // image reports: the tests expect 16.
  ifd.set(271, ascii("SONY")).set(272, ascii("ILCE-7M4")).set(259, shorts({32766})).set(258, shorts({14}));
  ifd.set(262, shorts({32803})).set(277, shorts({1}));
  return write({ifd});
}

// Halving 24 image rows gives 12 plane rows. With 3 in the first half, 9 remain, one more than the
// 8 a following half takes, so a second TU is needed; with 6 the rest fits in one.
TEST(Arw6, TwoTilesRoundTripThroughTheArwBranch) {
  // A 16-wide tile whose first half holds 3 rows (two TUs, the last half empty) beside a
  // 32-wide one with 6 (one TU).
  llvc_fixture::Options three, six;
  three.first_half_rows = 3;
  six.first_half_rows = 6;
  const auto [strip, expect] = arw6_strip(48, 24, {{0, 0, 16, 24, three}, {16, 0, 32, 24, six}});
  const auto samples = arw::decode_arw6_tiles(strip, 48, 24, false);
  ASSERT_TRUE(samples) << samples.error().fmt();
  EXPECT_EQ(*samples, expect);
  // One worker gives the same image.
  tbb::task_arena one(1);
  one.execute([&] { EXPECT_EQ(*arw::decode_arw6_tiles(strip, 48, 24, false), expect); });
  // The structure check succeeds with an empty vector, so a caller must not take success as a sign
  // that there are samples.
  const auto check = arw::decode_arw6_tiles(strip, 48, 24, true);
  ASSERT_TRUE(check) << check.error().fmt();
  EXPECT_TRUE(check->empty());

  const auto file = arw6_file(48, 24, strip);
  // Both modes must describe the image alike; only the samples may be missing when just the
  // metadata is wanted.
  for (bool metadata_only : {false, true}) {
    const auto img = tovira_raw::decode_raw(file, metadata_only, tovira_raw::RawDecodeLimits{});
    ASSERT_TRUE(img) << img.error().fmt();
    EXPECT_EQ(img->bits_per_sample, 16u);
    EXPECT_EQ(img->white, std::vector<float>{32766.0f});
    EXPECT_EQ(img->black, tovira_raw::CellLevels::uniform(1024.0f));
    EXPECT_EQ(*img->samples.u16(), metadata_only ? std::vector<std::uint16_t>{} : expect);
  }
}

// The image is 42 rows high, which makes an odd count of 21 plane rows, so the low and high bands
// of a level cannot all have equal sizes.
TEST(Arw6, EveryFirstHalfRowCount) {
  // 21 plane rows: for r = 2..7 the tile has one or two TUs; every phase triple is exercised.
  for (std::uint64_t r = 2; r <= 7; ++r) {
    SCOPED_TRACE(r);
    llvc_fixture::Options opt;
    opt.first_half_rows = r;
    const auto [strip, expect] = arw6_strip(32, 42, {{0, 0, 32, 42, opt}});
    const auto samples = arw::decode_arw6_tiles(strip, 32, 42, false);
    ASSERT_TRUE(samples) << samples.error().fmt();
    EXPECT_EQ(*samples, expect);
  }
}

// Levels stored on the 14-bit scale are doubled to match the decoded samples: white 16383 becomes
// 32766, and the four blacks of 500 become 1000. Doubling one without the other would shift the
// image's range.
TEST(Arw6, WhiteLevelTagIsDoubled) {
  const auto [strip, expect] = arw6_strip(16, 8, {{0, 0, 16, 8, {}}});
  using namespace raw_test;
  IfdBuilder ifd = strip_ifd(16, 8, strip);
  ifd.set(271, ascii("SONY")).set(259, shorts({32766})).set(258, shorts({14})).set(262, shorts({32803})).set(50717, shorts({16383}));
  ifd.set(0x7310, shorts({500, 500, 500, 500}));
  const auto img = tovira_raw::decode_raw(write({ifd}), false, tovira_raw::RawDecodeLimits{});
  ASSERT_TRUE(img) << img.error().fmt();
  EXPECT_EQ(img->white, std::vector<float>{32766.0f});
  EXPECT_EQ(img->black, (tovira_raw::CellLevels{{1000, 1000, 1000, 1000}, {}, {}, 2, 2}));
}

// Overwrites n bytes in place, least significant first. It does not grow the buffer, so at + n
// must lie within it.
void put_le(Bytes& b, std::size_t at, std::uint64_t v, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) b[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
}

// The table starts with a 4-byte tile count, and its entries begin at byte 8. Each takes 24 bytes:
// offset (8), then x, y, width and height (4 each). With two tiles the table ends at 8 + 2 * 24 =
// 56, which is where the first tile's own header starts.
TEST(Arw6, TileTableRefusals) {
  const auto [good, expect] = arw6_strip(32, 8, {{0, 0, 16, 8, {}}, {16, 0, 16, 8, {}}});
  // The unpatched strip has to pass first, otherwise a refusal below would prove nothing about its
  // patch.
  ASSERT_TRUE(arw::decode_arw6_tiles(good, 32, 8, true));
  struct Case {
    const char* name;
    // Edits a private copy of the good strip, so a case cannot affect the ones after it.
    std::function<void(Bytes&)> patch;
    std::uint32_t width, height;
    std::string error;
  };
  const std::size_t t1 = 8 + 24;  // tile 1's entry
  // Each patch has to get past the checks that come before the one it aims at. An x of 18 gives 18
  // + 16 = 34, past the width of 32, while 14 stays inside but overlaps the first tile, which ends
  // at 16. A height of 6 leaves two rows uncovered. The oversized tile comes with an equally
  // enlarged image, so that the size limit is hit and not the bounds check.
  const std::vector<Case> cases = {
      {"short", [](Bytes& b) { b.resize(3); }, 32, 8, "corrupt raw data: ARW6: truncated tile table"},
      {"none", [](Bytes& b) { put_le(b, 0, 0, 4); }, 32, 8, "unsupported raw variant: ARW6 tile count outside 1..=16"},
      {"seventeen", [](Bytes& b) { put_le(b, 0, 17, 4); }, 32, 8, "unsupported raw variant: ARW6 tile count outside 1..=16"},
      {"entry cut", [](Bytes& b) { b.resize(20); }, 32, 8, "corrupt raw data: ARW6: truncated tile table"},
      {"offset", [&](Bytes& b) { put_le(b, t1, b.size(), 8); }, 32, 8, "corrupt raw data: ARW6: tile offset outside the strip"},
      {"order", [&](Bytes& b) { put_le(b, t1, 8, 8); }, 32, 8, "corrupt raw data: ARW6: tile offsets do not increase"},
      {"width 8", [&](Bytes& b) { put_le(b, t1 + 16, 8, 4); }, 32, 8, "unsupported raw variant: ARW6 tile geometry"},
      {"odd x", [&](Bytes& b) { put_le(b, t1 + 8, 15, 4); }, 32, 8, "unsupported raw variant: ARW6 tile geometry"},
      {"outside", [&](Bytes& b) { put_le(b, t1 + 8, 18, 4); }, 32, 8, "corrupt raw data: ARW6: tile outside the image"},
      {"overlap", [&](Bytes& b) { put_le(b, t1 + 8, 14, 4); }, 32, 8, "corrupt raw data: ARW6: tiles overlap"},
      {"gap", [&](Bytes& b) { put_le(b, t1 + 20, 6, 4); }, 32, 8, "corrupt raw data: ARW6: tiles do not cover the image"},
      {"too large", [&](Bytes& b) { put_le(b, t1 + 16, 1u << 16, 4), put_le(b, t1 + 20, 1u << 15, 4); }, 1u << 17, 1u << 15,
       "limit exceeded: ARW6 tile too large"},
      {"variant", [](Bytes& b) { b[56 + 14] = 0x6A; }, 32, 8,
       "unsupported raw variant: ARW6 picture header variant (HS 16, VS 4, BBD 16, NC 3, NW 2, NP 0b1000000000)"},
      {"header", [](Bytes& b) { b[56 + 9] = 32; }, 32, 8,
       "unsupported raw variant: ARW6 picture header variant (HS 32, VS 4, BBD 16, NC 3, NW 3, NP 0b1000000000)"},
      {"groups", [](Bytes& b) { b[56 + 48 + 16] = 2; }, 32, 8, "unsupported raw variant: ARW6 group stream count"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = good;
    c.patch(b);
    // Table and header faults must give the same text in both modes, so the cheap check can stand
    // in for a full decode here.
    for (bool check : {false, true}) {
      const auto r = arw::decode_arw6_tiles(b, c.width, c.height, check);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().fmt(), c.error);
    }
  }
  // Tiles that touch along an edge do not overlap; the first tile's 8 bytes of table precede it.
  EXPECT_EQ(*arw::decode_arw6_tiles(good, 32, 8, false), expect);
}

// Separates what the structure check can detect from what only a full decode finds. Code that
// relies on the check alone must still expect the decode to fail.
TEST(Arw6, HalfFaultsAndTheStructureCheck) {
  // Eight lines in the residual's first half.
  llvc_fixture::Options eight;
  eight.first_half_rows = 8;
  const auto [eight_rows, e1] = arw6_strip(16, 24, {{0, 0, 16, 24, eight}});
  EXPECT_EQ(arw::decode_arw6_tiles(eight_rows, 16, 24, true).error().fmt(),
            "unsupported raw variant: ARW6 first-half row count outside 2..=7");

  // A byte more than its lines in a detail half.
  llvc_fixture::Options padded;
  // One spare byte in half 0 of stream 10 leaves every line readable, so only a decode that
  // compares the consumed length with the half's length notices it.
  padded.pad_stream = 10, padded.pad_half = 0, padded.pad_bytes = 1;
  const auto [early, e2] = arw6_strip(16, 24, {{0, 0, 16, 24, padded}});
  EXPECT_TRUE(arw::decode_arw6_tiles(early, 16, 24, true));
  EXPECT_EQ(arw::decode_arw6_tiles(early, 16, 24, false).error().fmt(), "corrupt raw data: ARW6: half ends early");

  // Damage to a wavelet stream's data passes the structure check but not the decode; damage
  // to the residual's first half fails both.
  const auto codes = llvc_fixture::codes_from(32, 24, pattern);
  const auto tile = llvc_fixture::encode_tile(codes);
  // Wraps the bytes as the only tile of a 32 x 24 strip, with a fresh table, so that damage stays
  // confined to the tile's contents.
  const auto strip_with = [&](const Bytes& t) { return llvc_fixture::strip_of({{0, 0, 32, 24, t}}); };
  for (std::size_t s : {0u, 7u, 12u}) {
    SCOPED_TRACE(s);
    Bytes damaged = tile.bytes;
    // The pair is a byte offset into the tile and a length; index 1 is the second half. Stream 12
    // is damaged here too, which shows that even for the residual the check does not notice a bad
    // second half.
    const auto [at, len] = tile.halves[s][1];
    // An empty half would leave nothing to damage, and the test would pass or fail for the wrong
    // reason.
    ASSERT_GT(len, 0u);
    std::fill_n(damaged.begin() + static_cast<std::ptrdiff_t>(at), len, std::uint8_t{0xFF});
    const Bytes strip = strip_with(damaged);
    EXPECT_TRUE(arw::decode_arw6_tiles(strip, 32, 24, true));
    const auto full = arw::decode_arw6_tiles(strip, 32, 24, false);
    ASSERT_FALSE(full);
    EXPECT_TRUE(full.error().is_corrupt()) << full.error().fmt();
  }
  Bytes first = tile.bytes;
  const auto [at, len] = tile.halves[12][0];
  std::fill_n(first.begin() + static_cast<std::ptrdiff_t>(at), len, std::uint8_t{0});
  EXPECT_FALSE(arw::decode_arw6_tiles(strip_with(first), 32, 24, true));

  // A stream whose data runs past the tile.
  Bytes cut = tile.bytes;
  // Dropping 16 bytes from the end leaves the declared stream lengths as they were, so the last
  // data now reaches past the tile.
  cut.resize(cut.size() - 16);
  EXPECT_EQ(arw::decode_arw6_tiles(strip_with(cut), 32, 24, true).error().fmt(),
            "corrupt raw data: ARW6: stream outside the tile");
}

TEST(Llvc, PhasesRowsAndTus) {
  // Indexed by r - 2, so the first triple belongs to two rows in the first half and the last to
  // seven.
  const std::array<unsigned, 3> triples[] = {{0, 1, 1}, {1, 1, 1}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}};
  for (std::uint64_t r = 2; r <= 7; ++r) EXPECT_EQ(llvc::phase_bits(r), triples[r - 2]) << r;
  // VS <= R: one TU, the second half empty; VS - R of 9..16: two TUs, the last half empty.
  EXPECT_EQ(llvc::tu_count(4, 5), 1u);
  // With only 4 rows and room for 5, the first half ends at 4: a half is cut to the rows that
  // exist, and the second is still listed, but empty.
  const auto rows = llvc::half_rows(4, 5);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].end, 4u);
  EXPECT_EQ(rows[1].start, rows[1].end);
  // The first half takes 3 rows and the next 8, so the third starts at 3 + 8 = 11 and stops at the
  // last of the 15 rows.
  const auto two = llvc::half_rows(3 + 12, 3);
  ASSERT_EQ(two.size(), 4u);
  EXPECT_EQ((std::pair{two[2].start, two[2].end}), (std::pair<std::uint64_t, std::uint64_t>{11, 15}));
  EXPECT_EQ(two[3].start, two[3].end);
  // Level-3 low rows are plane rows R + 4 + 8k.
  const auto r6 = llvc::half_rows(40, 6);
  std::vector<std::uint64_t> ll3;
  for (const auto& h : r6)
    for (std::uint64_t v : h.level3.low) ll3.push_back(v);
  EXPECT_EQ(ll3, (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));  // plane rows 2, 10, 18, 26, 34
  // A row v lands at v / 2 in its band: 2 and 3 both go to index 1, 4 and 5 both to index 2, one
  // of each pair in the low band and the other in the high.
  const auto split = llvc::split_rows(std::vector<std::uint64_t>{2, 3, 4, 5}, 1);
  EXPECT_EQ(split.low, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(split.high, (std::vector<std::uint64_t>{1, 2}));
}

// The limit passed to the reader is in bits. The output is returned even when decoding fails, so a
// caller testing a failure must look at error, which is written only then and keeps its old text
// after a success.
I32s decode_bits(const Bytes& b, std::size_t width, std::uint64_t* consumed = nullptr, std::string* error = nullptr) {
  llvc::BitReader reader(b, b.size() * 8);
  I32s out(width);
  const auto ok = llvc::decode_line(reader, out);
  if (!ok && error) *error = ok.error().fmt();
  if (consumed) *consumed = reader.consumed();
  return out;
}

TEST(Llvc, LineCodeWorkedValues) {
  // Width 5: two groups, five values back; signs after the next group's mode bits.
  llvc_fixture::BitWriter bw;
  // Groups hold four values, so the fifth opens a second group of which only one value is wanted
  // back.
  const I32s five = {3, -1, 0, 2, -7};
  llvc_fixture::encode_line(bw, five);
  EXPECT_EQ(decode_bits(bw.finish(), 5), five);
  // A line of zeros: the first group's mode bit, then a run to the end of the line.
  llvc_fixture::BitWriter zeros;
  llvc_fixture::encode_line(zeros, I32s(40, 0));
  std::uint64_t used = 0;
  EXPECT_EQ(decode_bits(zeros.finish(), 40, &used), I32s(40, 0));
  EXPECT_EQ(used, 1u + 1u + 3u);  // mode 0 bit, mode 1 bit, 9 groups after: n = 4, three zeros
  // DPT codes: 24 zeros then a one is 24; 25 zeros fail.
  Bytes code = {0, 0, 0, 0x80};
  // Three zero bytes and the 0x80 make 24 zeros and a one, the longest code that is accepted.
  llvc::BitReader r24(code, 32);
  EXPECT_EQ(*llvc::read_dpt_code(r24), 24u);
  Bytes none = {0, 0, 0, 0};
  llvc::BitReader r25(none, 32);
  EXPECT_EQ(llvc::read_dpt_code(r25).error().fmt(), "corrupt raw data: ARW6 VLD: DPT code exceeds MAX_DPT");
  // An increase to 25: mode 0, "10", code z = 24.
  llvc_fixture::BitWriter up;
  up.put(0b10, 2);
  // Writing 1 in 25 bits gives 24 zeros and a one, a valid code in itself. The failure comes from
  // the level it leads to, which is why the message differs from the one for an overlong code.
  up.put(1, 25);
  std::string error;
  decode_bits(up.finish(), 4, nullptr, &error);
  EXPECT_EQ(error, "corrupt raw data: ARW6 VLD: DPT exceeds MAX_DPT");
  // Values of every size round-trip through the writer.
  I32s mixed;
  // Magnitudes reach up to 22 bits, with odd indices negative and each seventh value zero.
  for (int i = 0; i < 61; ++i) mixed.push_back(i % 7 == 0 ? 0 : (i % 2 ? -1 : 1) * ((i * 7919) % (1 << (i % 23))));
  // Twenty zeros from index 10 cover the groups 12 to 27 completely, so a run of empty groups
  // occurs between non-zero ones.
  for (int i = 10; i < 30; ++i) mixed[i] = 0;
  llvc_fixture::BitWriter m;
  llvc_fixture::encode_line(m, mixed);
  EXPECT_EQ(decode_bits(m.finish(), mixed.size()), mixed);
  // Reading past the half.
  decode_bits(Bytes{0x80}, 4, nullptr, &error);
  EXPECT_EQ(error, "corrupt raw data: ARW6 VLD: past the end of its half");
}

TEST(Llvc, DequantiserBandsAndLl3) {
  // With shift 1 the magnitude is doubled and 1 is added when it was even: 2 gives 5, 3 gives 6, 4
  // gives 9. The sign is put back afterwards, so results are symmetric around zero.
  EXPECT_EQ((I32s{llvc::dequantise(1, 1), llvc::dequantise(2, 1), llvc::dequantise(-3, 1), llvc::dequantise(-4, 1)}),
            (I32s{2, 5, -6, -9}));
  EXPECT_EQ(llvc::dequantise(7, 0), 7);
  // 2^20 shifted by 15 would be 2^35; the result stops at -(2^31 - 1), not at the lowest 32-bit
  // value, which has no positive counterpart.
  EXPECT_EQ(llvc::dequantise(-(1 << 20), 15), -2147483647);
  EXPECT_EQ(llvc::dequantise(0, 9), 0);

  llvc::Plane ll3 = llvc::Plane::zeros(3, 1);
  llvc::HalfLines half{0, 0, 0, 0, 0, 3, {1, 1, 1}};
  const std::vector<std::uint64_t> row0 = {0};
  ASSERT_TRUE(llvc::place_ll3_rows(ll3, row0, half, 0));
  // Samples are stored as differences from the left neighbour, the first one from 2048: 2048 + 1 =
  // 2049, then 2050 and 2051.
  EXPECT_EQ(values(ll3.samples), (I32s{2049, 2050, 2051}));
  half.p = 2;
  EXPECT_EQ(llvc::place_ll3_rows(ll3, row0, half, 0).error().fmt(), "unsupported raw variant: ARW6 LL3 quantiser index");

  // Detail bands take HL, LH, HH in turn; too few lines or a row past its band fail.
  llvc::Plane hl = llvc::Plane::zeros(2, 1), lh = llvc::Plane::zeros(2, 1), hh = llvc::Plane::zeros(2, 1);
  llvc::HalfLines lines{0, 0, 0, 1, 0, 2, {1, 2, 3, 4, 5, 6}};
  const llvc::BandTarget bands[] = {{&hl, row0, 0}, {&lh, row0, 1}, {&hh, row0, 0}};
  ASSERT_TRUE(llvc::place_band_rows(bands, lines));
  EXPECT_EQ(values(hl.samples), (I32s{1, 2}));
  EXPECT_EQ(values(lh.samples), (I32s{6, 9}));
  EXPECT_EQ(values(hh.samples), (I32s{5, 6}));
  // Four values at width 2 are two lines, one short of the three rows the bands ask for.
  lines.values.resize(4);
  EXPECT_EQ(llvc::place_band_rows(bands, lines).error().fmt(), "corrupt raw data: ARW6: half holds fewer lines than rows");
  const std::vector<std::uint64_t> row1 = {1};
  const llvc::BandTarget outside[] = {{&hl, row1, 0}};
  EXPECT_EQ(llvc::place_band_rows(outside, lines).error().fmt(), "corrupt raw data: ARW6: band row outside its band");

  // One low row and no high rows: copied. Mismatched bands are refused.
  llvc::Plane low{{4, 5, 6}, 3, 1}, empty = llvc::Plane::zeros(3, 0);
  EXPECT_EQ(values(llvc::combine_bands(low, empty, 0, llvc::Direction::Vertical)->samples), (I32s{4, 5, 6}));
  EXPECT_EQ(llvc::combine_bands(low, empty, 1, llvc::Direction::Vertical).error().fmt(),
            "corrupt raw data: ARW6 wavelet: band sizes do not match");
  llvc::Plane broken{{1, 2}, 3, 1};
  EXPECT_EQ(llvc::combine_bands(broken, empty, 0, llvc::Direction::Vertical).error().fmt(),
            "corrupt raw data: ARW6 wavelet: plane size mismatch");
  // This is reversible 5/3 lifting. The low samples are corrected first: 10 - ((4 + 4 + 2) >> 2) =
  // 8 and 20 - ((4 + 6 + 2) >> 2) = 17. The high ones then use those results: 4 + ((8 + 17) >> 1)
  // = 16, and 6 + 17 = 23 with the right neighbour mirrored at the edge. Reversing the two steps
  // would give other values.
  EXPECT_EQ(values(llvc::combine_bands(llvc::Plane{{10, 20}, 2, 1}, llvc::Plane{{4, 6}, 2, 1}, 0, llvc::Direction::Horizontal)->samples),
            (I32s{8, 16, 17, 23}));
}

TEST(Llvc, GreenUpdateAndAssemblyEdges) {
  // Row 0 and the last column use their own row and column twice.
  llvc::Plane c0{{100, 100, 100, 100}, 2, 2}, d{{8, 16, 0, 40}, 2, 2};
  // Each cell loses an eighth of the rounded sum of four differences: its own, the right one, and
  // the two above them. The sums 52, 68, 68 and 116 shift down to 6, 8, 8 and 14, which leaves 94,
  // 92, 92 and 86.
  const auto g1 = llvc::undo_green_update(c0, d);
  EXPECT_EQ(std::vector<std::int64_t>(g1.samples.begin(), g1.samples.end()), (std::vector<std::int64_t>{100 - ((8 + 16 + 8 + 16 + 4) >> 3), 100 - ((16 + 16 + 16 + 16 + 4) >> 3),
                                                   100 - ((0 + 40 + 8 + 16 + 4) >> 3), 100 - ((40 + 40 + 16 + 16 + 4) >> 3)}));
  // Cells beyond 12 bits clamp before the curve; negative values give entry 0.
  llvc::Plane64 g{{5000, -7}, 2, 1};
  llvc::Plane c1{{0, 0}, 2, 1}, c2{{-3000, 0}, 2, 1}, zero{{0, 0}, 2, 1};
  const auto& curve = arw::arw6_code_curve();
  // Two cells side by side make a 4 x 2 image, so indices 1 and 3 are the top right pixels of the
  // two cells and index 5 is the bottom right one of the first. Without the clamp these values
  // would index outside the curve's table.
  const auto out = llvc::assemble_cfa(g, c1, c2, zero, curve);
  ASSERT_EQ(out.size(), 8u);
  EXPECT_EQ(out[1], curve[4095]);
  EXPECT_EQ(out[3], curve[0]);
  EXPECT_EQ(out[5], curve[0]);
}

}  // namespace
