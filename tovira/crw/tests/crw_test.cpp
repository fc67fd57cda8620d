/*
 * Checks the Canon CRW reader against files built in memory by the fixture writer. Most tests fill
 * a Spec, turn it into bytes with cf::write and pass them to read_crw; others lay out bare record
 * heaps with cf::write_crw. The heap walk, entropy decoder and level estimators are also called
 * directly on small inputs whose results can be worked out by hand. The writer encodes with the
 * reader's own table sets, so a wrong table entry could cancel out in a round trip; only the
 * worked-value test pins bits to samples independently.
 */
#include "tovira/crw/crw.h"

#include <gtest/gtest.h>

#include "tovira/crw/tests/crw_test_writer.h"

namespace {

namespace cf = crw_fixture;
using tovira_crw::CrwError;
using tovira_crw::CrwRect;
using tovira_crw::read_crw;
namespace crw = tovira_crw::crw;
using U16s = std::vector<std::uint16_t>;

// Far above the 1,200 pixels of the default 48 x 25 frame, so the size limit takes no part except
// where a test passes its own.
constexpr std::uint64_t kPixels = 8'388'608;

// The samples the reader should return for the written values. A 12-bit sample is the decoded
// value times 4 plus its two low bits, so 500 with low bits 3 gives 2003; a 10-bit sample ignores
// `low`.
U16s stored(const std::vector<std::int32_t>& values, const std::vector<std::uint8_t>& low, std::uint32_t bits) {
  U16s out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const auto v = std::uint16_t(values[i]);
    out.push_back(bits == 12 ? std::min<std::uint16_t>(std::uint16_t(v * 4 + (low[i] & 3)), 4095)
                             : std::min<std::uint16_t>(v, 1023));
  }
  return out;
}

TEST(CrwRead, SamplesOfEveryTableSetAndBothDepths) {
  struct Case {
    std::uint32_t bits, table;
    bool big_endian;
  };
  // The four cases cover table sets 0 to 2, and each depth appears in both byte orders.
  for (const Case c : {Case{10, 0, false}, Case{12, 1, true}, Case{10, 2, true}, Case{12, 2, false}}) {
    cf::Spec s;
    s.bits = c.bits;
    s.table = c.table;
    s.big_endian = c.big_endian;
    s.values = cf::varied_values(s.width * s.height, 20, 1000, c.table + 1);
    // The low bits run 0, 3, 2, 1, so each full byte of the packed plane holds four different
    // pairs and a wrong order within the byte shows up.
    for (std::size_t i = 0; i < s.values.size(); ++i) s.low.push_back(std::uint8_t(i * 7 % 4));
    // Words 5 to 8 are the left, top, right and bottom borders, the last two inclusive: columns 4
    // to 45 make a width of 42 and rows 2 to 23 a height of 22.
    s.sensor_info = {0, 48, 25, 0, 0, 4, 2, 45, 23};
    s.rotation = -90;
    s.capture_time = 1'100'000'000;
    const auto img = read_crw(cf::write(s), kPixels, 0, true);
    ASSERT_TRUE(img.has_value()) << c.bits << " bits, table " << c.table << ": " << img.error().text;
    EXPECT_EQ(img->bits, c.bits);
    EXPECT_EQ(img->table, c.table);
    EXPECT_EQ(img->width, 48u);
    EXPECT_EQ(img->height, 25u);
    EXPECT_EQ(img->samples, stored(s.values, s.low, c.bits)) << c.bits << " bits, table " << c.table;
    EXPECT_EQ(img->missing, 0u);
    EXPECT_EQ(img->crop, (CrwRect{4, 2, 42, 22}));
    EXPECT_EQ(img->make, "Canon");
    EXPECT_EQ(img->model, "Canon EOS D30");
    EXPECT_FALSE(img->powershot_g1);
    EXPECT_EQ(img->orientation, 8);  // -90 is 270
    EXPECT_EQ(img->capture_time, 1'100'000'000u);

    // The same file without decoding: the metadata must still be read, while the levels take their
    // fixed defaults of 0 and 2^bits - 1.
    const auto header = read_crw(cf::write(s), kPixels, 0, false);
    ASSERT_TRUE(header.has_value());
    EXPECT_TRUE(header->samples.empty());
    EXPECT_EQ(header->bits, c.bits);
    EXPECT_EQ(header->white, float((1u << c.bits) - 1));
    EXPECT_EQ(header->black, (std::array<float, 4>{0, 0, 0, 0}));
  }
}

TEST(CrwRead, FirstTableWorkedValue) {
  // Table set 0's first table: code 00 is the value 0x04, a 4-bit difference; 1010 is +10, so the
  // only sample is 512 + 10.
  const auto e = crw::decode_entropy(std::vector<std::uint8_t>{0x28}, 1, 1, 0);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->samples, U16s{522});
  EXPECT_EQ(e->missing, 0u);
  // 0101 as the difference is -10.
  EXPECT_EQ(crw::decode_entropy(std::vector<std::uint8_t>{0x14}, 1, 1, 0)->samples, U16s{502});
}

TEST(CrwRead, MissingSamplesTakeTheirPredictors) {
  cf::Spec s;  // 48 x 25 = 1,200 samples
  s.values = cf::varied_values(1200, 100, 800);
  // Sample 1000 is column 40 of row 20. The stream ends inside a code announcing ten difference
  // bits, more than the padding of the last byte can supply, so that sample counts as missing too.
  s.stop_at = 1000;
  const cf::Bytes file = cf::write(s);
  const auto refused = read_crw(file, kPixels, 0, true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), CrwError::corrupt("entropy stream ends 200 samples before the frame does"));
  // The allowance is inclusive: exactly 200 missing samples pass with 200 allowed.
  const auto img = read_crw(file, kPixels, 200, true);
  ASSERT_TRUE(img.has_value()) << img.error().text;
  EXPECT_EQ(img->missing, 200u);
  for (std::size_t i = 0; i < 1000; ++i) ASSERT_EQ(img->samples[i], s.values[i]) << i;
  // The rest of row 20 keeps the last values of each parity; later rows start again at 512.
  for (std::size_t i = 1000; i < 1008; ++i) EXPECT_EQ(img->samples[i], s.values[998 + i % 2]) << i;
  for (std::size_t i = 1008; i < 1200; ++i) EXPECT_EQ(img->samples[i], 512) << i;
}

TEST(CrwRead, TenBitValuesClampToTheRange) {
  cf::Spec s;
  s.width = 8;
  s.height = 2;
  // Clamping must touch only the stored samples, not the predictors. 1050 is coded as -50 from the
  // 1100 two places before; from a predictor clamped to 1023 it would come out as 973. The -5 is
  // stored as its low 16 bits, 65531, and so clamps to 1023 instead of 0.
  s.values = {100, 1100, -5, 1050, 1000, 1024, 0, 7, 5, 6, 7, 8, 9, 10, 11, 12};
  const auto img = read_crw(cf::write(s), kPixels, 0, true);
  ASSERT_TRUE(img.has_value()) << img.error().text;
  EXPECT_EQ(img->samples, (U16s{100, 1023, 1023, 1023, 1000, 1023, 0, 7, 5, 6, 7, 8, 9, 10, 11, 12}));
}

TEST(CrwRead, Refusals) {
  cf::Spec ok;
  ok.width = 8;
  ok.height = 2;
  ok.values = cf::varied_values(16, 0, 1000);
  // Each case changes one thing in a copy of a valid 8 x 2 file, so the expected error can come
  // only from that change.
  auto with = [&](auto change) {
    cf::Spec s = ok;
    change(s);
    return cf::write(s);
  };
  cf::Bytes long_header = cf::write(ok);
  // Byte 2 is the low byte of the little-endian header length, which goes from 26 to 255.
  long_header[2] = 0xFF;
  cf::Bytes mixed = cf::write(ok);
  mixed[1] = 'M';
  const auto corrupt = [](const char* t) { return CrwError::corrupt(t); };
  // An empty error is the default, NotCrw. The cases also fix the order of checks: the files with
  // a missing or short DecoderTable have no raw data either, yet must be refused for the table.
  const struct {
    const char* name;
    cf::Bytes file;
    CrwError error;
  } cases[] = {
      {"one byte", {'I'}, {}},
      {"IM", mixed, {}},
      {"no HEAPCCDR", cf::Bytes(20, 'I'), {}},
      {"header past the end", long_header, corrupt("header length beyond the file")},
      {"empty heap", cf::write_crw({}), corrupt("no SensorInfo record")},
      {"short SensorInfo", with([](cf::Spec& s) { s.sensor_info = {0, 8}; }), corrupt("SensorInfo too short")},
      {"zero height", with([](cf::Spec& s) { s.sensor_info = {0, 8, 0}; }), corrupt("zero sensor dimensions")},
      {"decoder table 3", with([](cf::Spec& s) { s.table = 3; }),
       CrwError::unsupported("decoder table 3")},
      {"PowerShot G5", with([](cf::Spec& s) { s.model = "Canon PowerShot G5"; }),
       CrwError::unsupported("Canon PowerShot G5 entropy coding; use the embedded JPEG")},
      {"no raw data", cf::write_crw({{0x300A, {}, {{0x1031, cf::u16s({0, 8, 2}), {}}, {0x1835, cf::Bytes(16, 0), {}}}}}),
       corrupt("no raw data record")},
      {"no DecoderTable", cf::write_crw({{0x1031, cf::u16s({0, 8, 2}), {}}}), corrupt("no DecoderTable record")},
      {"short DecoderTable", cf::write_crw({{0x1031, cf::u16s({0, 8, 2}), {}}, {0x1835, cf::Bytes(12, 0), {}}}),
       corrupt("DecoderTable too short")},
  };
  for (const auto& c : cases) {
    // Both modes must give the same error, so these checks may not depend on the sensor stream
    // being decoded.
    for (const bool decode : {true, false}) {
      const auto r = read_crw(c.file, kPixels, 0, decode);
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name << (decode ? "" : " (no decoding)");
    }
  }
  // 8 x 2 is 16 pixels, one over the limit.
  const auto big = read_crw(cf::write(ok), 15, 0, true);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error(), (CrwError::limit_of("image too large")));
  // SensorInfo borders reaching the width fall back to the whole sensor.
  const auto edge = read_crw(with([](cf::Spec& s) { s.sensor_info = {0, 8, 2, 0, 0, 1, 0, 8, 1}; }), kPixels, 0, false);
  ASSERT_TRUE(edge.has_value());
  EXPECT_EQ(edge->crop, (CrwRect{0, 0, 8, 2}));
  const auto g1 = read_crw(with([](cf::Spec& s) { s.model = "Canon PowerShot G1"; }), kPixels, 0, true);
  ASSERT_TRUE(g1.has_value());
  EXPECT_TRUE(g1->powershot_g1);
}

TEST(CrwRead, HeapWalkTakesTheFirstRecordOfAType) {
  const cf::Bytes file = cf::write_crw({{0x300A, {}, {{0x1031, cf::u16s({0, 8, 2}), {}}}},
                                        {0x1031, cf::u16s({0, 4, 4}), {}},
                                        {0x4000, cf::Bytes(4, 0), {}}});  // stored outside the heap
  crw::Directory dir;
  std::uint32_t budget = 4096;
  // The header written by write_crw takes 26 bytes, and the root heap fills the rest of the file.
  crw::walk_heap(file, false, 26, file.size() - 26, 0, budget, dir);
  ASSERT_EQ(dir.count(0x1031), 1u);
  EXPECT_EQ(dir.at(0x1031).size, 6u);
  // The second word of SensorInfo is the width, whose low byte tells the two records apart: 8 in
  // the sub-heap, 4 in the root.
  EXPECT_EQ(file[dir.at(0x1031).offset + 2], 8);  // the sub-heap's record came first
  EXPECT_EQ(dir.count(0x4000), 0u);
  // Visited records count even when they are not entered: the sub-heap, its one record, the
  // duplicate and the 0x4000 record.
  EXPECT_EQ(budget, 4096u - 4);
  // A budget of one record stops at the sub-heap.
  crw::Directory few;
  std::uint32_t one = 1;
  crw::walk_heap(file, false, 26, file.size() - 26, 0, one, few);
  EXPECT_TRUE(few.empty());
  // Nested deeper than 16 levels: the innermost records are not reached.
  std::vector<cf::Record> nest = {{0x1031, cf::u16s({0, 8, 2}), {}}};
  // The root heap is depth 0, so 17 wrappings put the SensorInfo record at depth 17, one past the
  // last level walked.
  for (int k = 0; k < 17; ++k) nest = {{0x300A, {}, nest}};
  const cf::Bytes deep = cf::write_crw(nest);
  crw::Directory none;
  // Refilled because the first walk spent part of it; here the depth, not the budget, must end the
  // walk.
  budget = 4096;
  crw::walk_heap(deep, false, 26, deep.size() - 26, 0, budget, none);
  EXPECT_TRUE(none.empty());
}

TEST(CrwLevels, BorderBlackLevels) {
  // 24 x 12 with the crop at (10, 6): left patches at columns 2-9, top patches at rows 2-5.
  const std::uint32_t w = 24, h = 12;
  U16s samples(w * h, 900);
  // Each border sample encodes its cell's parity relative to the crop's corner. For x below 10 the
  // unsigned x - 10 wraps, but its lowest bit stays right: column 9 gives 1. The crop keeps 900,
  // so a patch reaching into it would spoil the levels.
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      if (x < 10 || y < 6) samples[y * w + x] = std::uint16_t(60 + ((x - 10) & 1) + 2 * ((y - 6) & 1));
  const auto levels = crw::border_black_levels(samples, w, h, {10, 6, 14, 6});
  EXPECT_EQ(levels, (std::array<float, 4>{60, 61, 62, 63}));
  EXPECT_EQ(crw::border_black_levels(samples, w, h, {0, 0, 24, 12}), (std::array<float, 4>{0, 0, 0, 0}));
  // A brighter patch beyond M + 8 is left out.
  for (std::uint32_t y = 6; y < h; ++y)
    for (std::uint32_t x = 2; x < 10; ++x) samples[y * w + x] = 200;
  // Only the left patches were raised to 200; the top patches still hold 60 to 63 and decide the
  // result alone.
  EXPECT_EQ(crw::border_black_levels(samples, w, h, {10, 6, 14, 6}), (std::array<float, 4>{60, 61, 62, 63}));
}

TEST(CrwLevels, WhiteLevelFromTheClippingPeak) {
  U16s samples;
  // Values 0 to 900 occur about 111 times each, with no peak at the top, so the full 10-bit range
  // is the answer.
  for (std::size_t i = 0; i < 100'000; ++i) samples.push_back(std::uint16_t(i % 901));
  EXPECT_EQ(crw::estimate_white_level(samples, 10), 1023.0f);
  samples.insert(samples.end(), 2000, 1000);
  EXPECT_EQ(crw::estimate_white_level(samples, 10), 997.0f);
  // A narrow peak passes the first rule: l = 4090 - 15.
  U16s narrow(100'000, 100);
  narrow.insert(narrow.end(), 64, 4090);
  EXPECT_EQ(crw::estimate_white_level(narrow, 12), 4075.0f);
  // A ramp fails it; the second rule takes the bin where 64 samples are passed, less 15.
  U16s ramp(100'000, 100);
  for (std::uint16_t v = 4000; v < 4095; ++v) ramp.insert(ramp.end(), 30, v);
  // Counting down from 4094 at 30 samples a value gives 30, 60, then 90 at 4092, the first total
  // above 64; 4092 - 15 = 4077.
  EXPECT_EQ(crw::estimate_white_level(ramp, 12), 4077.0f);
}

TEST(CrwLevels, AsShotWhiteBalanceGroupChoice) {
  auto wb = [](std::vector<std::uint16_t> levels, std::optional<std::uint16_t> setting) {
    cf::Spec s;
    s.width = 8;
    s.height = 2;
    s.values = cf::varied_values(16, 0, 1000);
    s.wb_levels = std::move(levels);
    s.wb_setting = setting;
    return read_crw(cf::write(s), kPixels, 0, false)->as_shot_wb;
  };
  // Group k: R = 1000 + 100 k, greens 1000, B = 2000.
  auto groups = [](std::size_t m) {
    // One leading word precedes the groups, so group k starts at index 1 + 4k.
    std::vector<std::uint16_t> v{0};
    for (std::size_t k = 0; k < m; ++k) v.insert(v.end(), {std::uint16_t(1000 + 100 * k), 1000, 1000, 2000});
    return v;
  };
  using Wb = std::optional<std::array<float, 3>>;
  // Group 2 has R = 1200 over greens of 1000, hence 1.2, and B = 2000 gives 2.0.
  EXPECT_EQ(wb(groups(5), 2), (Wb{{1.2f, 1.0f, 2.0f}}));
  EXPECT_EQ(wb(groups(5), 7), (Wb{{1.0f, 1.0f, 2.0f}}));   // above 6: group 0
  EXPECT_EQ(wb(groups(5), 4), (Wb{{1.0f, 1.0f, 2.0f}}));   // not below m - 1
  EXPECT_EQ(wb(groups(12), 2), (Wb{{1.3f, 1.0f, 2.0f}}));  // mapped to group 3
  EXPECT_EQ(wb(groups(12), 7), (Wb{{1.0f, 1.0f, 2.0f}}));  // mapped to group 0
  // A single group yields no balance at all, not even through the fallback to group 0.
  EXPECT_EQ(wb(groups(1), 0), Wb{});
  std::vector<std::uint16_t> dim = groups(2);
  dim[1] = 100;  // R / G = 0.1
  // The implausible ratio is refused outright; group 1, with a usable 1.1, is not tried in its
  // place.
  EXPECT_EQ(wb(dim, 0), Wb{});
}

}  // namespace
