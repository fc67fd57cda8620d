/*
 * Checks how a lens value that can sit under one tag in directory A and under another in directory
 * B is read, judged and chosen. The tests build the inputs by hand, A as a parsed directory, as
 * stored bytes or as both, and B as stored bytes, and pass them to a lookup with the two tags. The
 * result holds a status and a detail for each side, whether the two agree, and the side taken:
 * source 0 is A, 1 is B and 2 is neither. Stored bytes are written for a chosen file offset, and
 * the view over them has to carry that same offset for its values to be found.
 */
#include "tovira/raw/arw_lens_tags.h"

#include <gtest/gtest.h>

namespace {

namespace lens = tovira_raw::arw_lens;
using tovira_tiff::TiffValue;
using Bytes = std::vector<std::uint8_t>;

// count is written as given and never checked against values, so an entry can claim a value that
// it does not hold.
struct Stored {
  std::uint16_t tag, type;
  std::uint32_t count;
  std::vector<std::int16_t> values;  // written at the end of the view when longer than 4 bytes
};

// A little-endian stored directory at file offset `base`.
Bytes stored_view(const std::vector<Stored>& entries, std::uint64_t base) {
  Bytes b;
  // Writes the low n bytes of v, lowest first, and grows the buffer with zeros when the write ends
  // past it.
  auto put = [&](std::size_t at, std::uint64_t v, std::size_t n) {
    if (b.size() < at + n) b.resize(at + n, 0);
    for (std::size_t i = 0; i < n; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  put(0, entries.size(), 2);
  // Values start after the 2-byte entry count and 12 bytes per entry, at 14 for one entry. The
  // resize below keeps an entry without values at its full 12 bytes.
  std::size_t data = 2 + 12 * entries.size();
  b.resize(data);
  for (std::size_t k = 0; k < entries.size(); ++k) {
    const std::size_t at = 2 + 12 * k;
    const Stored& e = entries[k];
    put(at, e.tag, 2);
    put(at + 2, e.type, 2);
    put(at + 4, e.count, 4);
    if (e.values.size() * 2 <= 4) {
      for (std::size_t i = 0; i < e.values.size(); ++i) put(at + 8 + 2 * i, static_cast<std::uint16_t>(e.values[i]), 2);
    } else {
      // The offset counts from the start of the file, not of the view: with base 1000 and one
      // entry it is 1014.
      put(at + 8, base + data, 4);
      for (std::size_t i = 0; i < e.values.size(); ++i) put(data + 2 * i, static_cast<std::uint16_t>(e.values[i]), 2);
      data += 2 * e.values.size();
    }
  }
  return b;
}

// The values after the leader are first + i, so knots(16, 100) is 16, 101, ..., 116. n counts the
// leader and must be at least 1.
std::vector<std::int16_t> knots(std::int16_t lead, std::int16_t first, std::size_t n = 17) {
  std::vector<std::int16_t> v(n);
  v[0] = lead;
  for (std::size_t i = 1; i < n; ++i) v[i] = static_cast<std::int16_t>(first + i);
  return v;
}

tovira_tiff::Ifd parsed(std::vector<std::pair<std::uint16_t, TiffValue>> entries) {
  tovira_tiff::Ifd ifd;
  for (auto& [tag, v] : entries) {
    tovira_tiff::TiffEntry e;
    e.tag = tag;
    e.value = std::move(v);
    ifd.entries.push_back(std::move(e));
  }
  return ifd;
}

constexpr std::uint16_t kA = 28727, kB = 31106;

TEST(ArwLensTags, KnotSourcesAndChoice) {
  const auto k = knots(16, 100);
  const auto a = parsed({{kA, TiffValue::SShort{k}}});
  const Bytes b_good = stored_view({{kB, 8, 17, k}}, 1000);
  const Bytes b_other = stored_view({{kB, 8, 17, knots(16, 200)}}, 1000);
  const Bytes b_lead = stored_view({{kB, 8, 17, knots(15, 100)}}, 1000);

  // With A alone there is nothing to compare, which agreement reports as 2. The leading 16 is
  // dropped from the result, so knots[0] is 101.
  auto r = lens::lookup_knots({&a, std::nullopt, std::nullopt}, kA, kB);
  EXPECT_EQ(r.status_a, lens::kFound);
  EXPECT_EQ(r.status_b, lens::kAbsent);
  EXPECT_EQ(r.source, 0);
  EXPECT_EQ(r.agreement, 2);
  EXPECT_EQ(r.knots[0], 101);
  EXPECT_EQ(r.knots[15], 116);

  const lens::StoredView good{b_good, 1000, false, false}, other{b_other, 1000, false, false},
      lead{b_lead, 1000, false, false};
  EXPECT_EQ(lens::lookup_knots({&a, std::nullopt, good}, kA, kB).agreement, 1);
  // Sound but different knots give agreement 0, and A still wins.
  r = lens::lookup_knots({&a, std::nullopt, other}, kA, kB);
  EXPECT_EQ(r.agreement, 0);
  EXPECT_EQ(r.source, 0);

  // Sixteen values in A: a problem there chooses nothing, whatever B holds.
  const auto short_a = parsed({{kA, TiffValue::SShort{knots(16, 100, 16)}}});
  r = lens::lookup_knots({&short_a, std::nullopt, good}, kA, kB);
  EXPECT_EQ(r.status_a, lens::kWrongCount);
  // The detail of a wrong count is the count found, leader included.
  EXPECT_EQ(r.detail_a, 16);
  EXPECT_FALSE(r.chosen);
  EXPECT_EQ(r.source, 2);

  // B only: used when sound; a leading 15 is refused.
  const tovira_tiff::Ifd empty;
  r = lens::lookup_knots({&empty, std::nullopt, good}, kA, kB);
  EXPECT_EQ(r.source, 1);
  EXPECT_EQ(r.knots[0], 101);
  r = lens::lookup_knots({&empty, std::nullopt, lead}, kA, kB);
  EXPECT_EQ(r.status_b, lens::kBadLeader);
  EXPECT_EQ(r.detail_b, 15);
  EXPECT_FALSE(r.chosen);
  // Values outside B's data.
  const lens::StoredView shifted{b_good, 1100, false, false};
  // The entry still points to 1014, which lies before a view said to start at 1100.
  EXPECT_EQ(lens::lookup_knots({&empty, std::nullopt, shifted}, kA, kB).status_b, lens::kOutside);
  // Wrong type in the parsed directory.
  const auto shorts = parsed({{kA, TiffValue::Short{std::vector<std::uint16_t>(17, 16)}}});
  // Count and leader are both right here, so only the type can be refused. The detail is the TIFF
  // type code of SHORT, 3.
  r = lens::lookup_knots({&shorts, std::nullopt, good}, kA, kB);
  EXPECT_EQ(r.status_a, lens::kWrongType);
  EXPECT_EQ(r.detail_a, 3);
}

TEST(ArwLensTags, StoredOnlyEntriesAndDuplicates) {
  // The tag stored twice in A and missing from its parsed form: the first copy is judged.
  const tovira_tiff::Ifd empty;
  const Bytes twice = stored_view({{kA, 8, 17, knots(16, 1)}, {kA, 8, 17, knots(16, 2)}}, 500);
  auto r = lens::lookup_knots({&empty, lens::StoredView{twice, 500, false, false}, std::nullopt}, kA, kB);
  EXPECT_TRUE(r.duplicate_a);
  EXPECT_EQ(r.status_a, lens::kStoredOnly);
  // The detail is the file offset of the first copy's values, just after the two entries: 526. The
  // second copy's values would be at 526 + 34 = 560.
  EXPECT_EQ(r.detail_a, 500 + 2 + 24);
  EXPECT_FALSE(r.chosen);
  // Type 14 is no TIFF type.
  const Bytes odd = stored_view({{kA, 14, 1, {}}}, 0);
  const lens::StoredView odd_view{odd, 0, false, false};
  // The entry starts at 2, after the entry count, and the last argument is the number of bytes
  // from there to the end, here 12.
  const auto c = lens::check_entry(odd_view, 2, odd.size() - 2);
  EXPECT_EQ(c.status, lens::kWrongType);
  EXPECT_EQ(c.detail, 14u);
  // A value beyond the view.
  Bytes far = stored_view({{kA, 8, 17, knots(16, 1)}}, 0);
  // The entry stays whole but only 10 of its 34 value bytes remain.
  far.resize(2 + 12 + 10);
  EXPECT_EQ(lens::check_entry({far, 0, false, false}, 2, far.size() - 2).status, lens::kOutside);
}

TEST(ArwLensTags, SwitchClasses) {
  using lens::Correction;
  // The class depends on the correction as well as the value: 17 is class 2 for distortion but 4
  // for chromatic aberration.
  EXPECT_EQ(lens::switch_class(Correction::Distortion, 17), 2);
  EXPECT_EQ(lens::switch_class(Correction::ChromaticAberration, 17), 4);
  EXPECT_EQ(lens::switch_class(Correction::Vignetting, 0x101), 1);
  EXPECT_EQ(lens::switch_class(Correction::Vignetting, 0x110), 1);
  EXPECT_EQ(lens::switch_class(Correction::Vignetting, 1), 4);
  EXPECT_EQ(lens::switch_class(Correction::Vignetting, 0x1FF), 3);
  EXPECT_EQ(lens::switch_class(Correction::Distortion, 255), 3);

  const auto neg = parsed({{28726, TiffValue::SShort{{-1}}}});
  auto r = lens::lookup_correction({&neg, std::nullopt, std::nullopt}, 28726, 31105, Correction::Distortion);
  EXPECT_EQ(r.status_a, lens::kNegative);
  // A refused value leaves the chosen class at 0xFFFF.
  EXPECT_EQ(r.chosen_class, 0xFFFF);
  const auto on = parsed({{28726, TiffValue::Short{{17}}}});
  const Bytes b = stored_view({{31105, 3, 1, {1}}}, 0);
  // A holds 17, class 2, and B holds 1, class 1. They disagree and A is taken, as with knots.
  r = lens::lookup_correction({&on, std::nullopt, lens::StoredView{b, 0, false, false}}, 28726, 31105,
                              Correction::Distortion);
  EXPECT_EQ(r.chosen_class, 2);
  EXPECT_EQ(r.chosen_value[0], 17);
  EXPECT_EQ(r.agreement, 0);
  const tovira_tiff::Ifd empty;
  r = lens::lookup_correction({&empty, std::nullopt, lens::StoredView{b, 0, false, false}}, 28726, 31105,
                              Correction::Distortion);
  EXPECT_EQ(r.source, 1);
  EXPECT_EQ(r.chosen_class, 1);
  const auto two = parsed({{28726, TiffValue::Short{{1, 1}}}});
  r = lens::lookup_correction({&two, std::nullopt, std::nullopt}, 28726, 31105, Correction::Distortion);
  EXPECT_EQ(r.status_a, lens::kWrongCount);
  // On a wrong count raw_a carries the count, 2, and not the stored value, which is 1 in both
  // places.
  EXPECT_EQ(r.raw_a, 2);
}

}  // namespace
