/*
 * Checks how TIFF bytes become a directory tree and what survives when the stream is damaged. Most
 * streams are placed by hand with RawTiff at fixed offsets, then read through parse_header,
 * Tiff::parse, parse_tiff with chosen limits, or parse_ifd_at. The result is either an error
 * compared by its text, or a tree whose `complete` flag tells whether something was left out. One
 * table covers damage and resource limits, and separate tests cover depth, shared directories and
 * base offsets. The last test runs the other way, building directories with the writer and
 * comparing every value after reading them back.
 */
#include <gtest/gtest.h>

#include <functional>

#include "tovira/tiff/tests/test_util.h"
#include "tovira/tiff/tiff.h"
#include "tovira/tiff/writer.h"

namespace {

using namespace tovira_tiff;
using tiff_test::RawTiff;
using V = TiffValue;

// Raw field type codes, since RawEntry takes plain numbers; that also lets a test store codes such
// as 0 or 14 that the reader must skip.
constexpr std::uint16_t kByte = 1, kAscii = 2, kShort = 3, kLong = 4, kRational = 5;

// Folds success and failure into one string, so a table row can state either outcome in its
// `expect` field.
std::string error_of(const std::expected<Tiff, TiffError>& r) {
  return r ? "ok" : r.error().message();
}

TEST(TiffHeader, Forms) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    bool allow_maker;
    std::string expect;  // "ok" or the error text
  };
  // A truncation error names the start of the field that was cut, not the end of the data: a
  // BigTIFF header of 5 bytes fails at 4 (offset size), one of 7 bytes at 6 (reserved word), one
  // of 12 bytes at 8 (first offset). A wrong offset size or a nonzero reserved word counts as a
  // bad header instead.
  const Case cases[] = {
      {{'I', 'I', 42}, true, "not a TIFF stream (bad header)"},
      {{'X', 'X', 42, 0, 8, 0, 0, 0}, true, "not a TIFF stream (bad header)"},
      {{'I', 'I', 42, 0, 8, 0}, true, "data truncated at offset 4"},
      {{'I', 'I', 43, 0, 8}, true, "data truncated at offset 4"},
      {{'I', 'I', 43, 0, 8, 0, 0}, true, "data truncated at offset 6"},
      {{'I', 'I', 43, 0, 8, 0, 0, 0, 16, 0, 0, 0}, true, "data truncated at offset 8"},
      {{'I', 'I', 43, 0, 4, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0}, true, "not a TIFF stream (bad header)"},
      {{'I', 'I', 43, 0, 8, 0, 1, 0, 16, 0, 0, 0, 0, 0, 0, 0}, true, "not a TIFF stream (bad header)"},
      {{'I', 'I', 0x52, 0x4F, 8, 0, 0, 0}, false, "not a TIFF stream (bad header)"},
      {{'I', 'I', 0x2B, 0x2A, 8, 0, 0, 0}, true, "not a TIFF stream (bad header)"},
  };
  for (const auto& c : cases) {
    const auto h = parse_header(c.bytes, c.allow_maker);
    EXPECT_EQ(h ? "ok" : h.error().message(), c.expect) << testing::PrintToString(c.bytes);
  }
  const std::vector<std::uint8_t> orf = {'I', 'I', 0x52, 0x4F, 8, 0, 0, 0};
  EXPECT_EQ(parse_header(orf, true)->first_ifd, 8u);
  const std::vector<std::uint8_t> rw2 = {'M', 'M', 0, 0x55, 0, 0, 0, 9};
  // Sniffing takes no flag for maker magics and accepts this one, here stored big-endian.
  ASSERT_TRUE(sniff_header(rw2));
  EXPECT_TRUE(sniff_header(rw2)->big_endian);
  EXPECT_FALSE(sniff_header(rw2)->bigtiff);
  // The 64-bit first offset fills bytes 8 to 15 and ends in 1, 0, which is 256 in big-endian
  // order.
  const std::vector<std::uint8_t> big = {'M', 'M', 0, 43, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0};
  EXPECT_EQ(parse_header(big, false)->first_ifd, 256u);
  // Byte order and magic are valid here, but the first offset is absent, so four bytes are not
  // enough for a header.
  EXPECT_FALSE(sniff_header(std::vector<std::uint8_t>{'M', 'M', 0, 42}));

  // A maker magic parses through Tiff::parse and is refused when not allowed.
  RawTiff t(26);
  // Overwrites the 42 stored by the RawTiff constructor; written little-endian, the bytes become
  // 0x52, 0x4F.
  t.u16(2, 0x4F52);
  t.dir(8, {{274, kShort, 1, 1}});
  EXPECT_TRUE(Tiff::parse(t.span()));
  TiffLimits strict;
  strict.allow_maker_magic = false;
  EXPECT_EQ(error_of(parse_tiff(t.span(), strict)), "not a TIFF stream (bad header)");
  // A first offset of 0 means no directory at all, which is an error of structure and not of the
  // header. The temporary stream lives until the end of the full expression, so its span stays
  // valid during the parse.
  EXPECT_EQ(error_of(Tiff::parse(RawTiff(16, 0).span())), "invalid TIFF structure: no IFDs");
}

// Damaged and hostile streams: each either fails with its fixed text or parses with what could
// be read and `complete` cleared. None may crash or allocate beyond the limits.
TEST(TiffReader, HostileInputs) {
  // One damaged stream with its limits and outcome. `build` is a function so that each buffer is
  // made only when its row runs, and `check` is null for rows that expect an error.
  struct Case {
    const char* name;
    std::function<std::vector<std::uint8_t>()> build;
    TiffLimits limits;
    std::string expect;                       // "ok" or the error text
    std::function<void(const Tiff&)> check;   // for "ok": complete is always expected false
  };
  TiffLimits few_entries;
  // The limit counts entries over the whole stream: four in IFD0 fail the parse, while two in IFD0
  // plus two in its Exif directory only lose the child.
  few_entries.max_entries = 3;
  TiffLimits tight_values;
  tight_values.max_value_bytes = 10;
  TiffLimits two_ifds;
  two_ifds.max_ifds = 2;
  TiffLimits shared_budget;
  // Pointer arrays are charged too: two LONG offsets take 8 bytes and the SubIFD's rational 8
  // more, which reaches 16 exactly. The second use of the same SubIFD is charged again and
  // refused.
  shared_budget.max_value_bytes = 16;

  // Offsets follow from the classic layout: a directory of n entries takes 2 + 12n + 4 bytes, so
  // one entry takes 18. Directories placed from 8 therefore start at 8, 26, 44, and a 22-byte
  // stream ends just before the next position.
  const std::vector<Case> cases = {
      {"chain returns to IFD0",
       [] { RawTiff t(26); t.dir(8, {{274, kShort, 1, 1}}, 8); return t.b; }, {}, "ok",
       [](const Tiff& t) { EXPECT_EQ(t.ifds.size(), 1u); }},
      {"chain cycle of two",
       [] { RawTiff t(44); t.dir(8, {{274, kShort, 1, 1}}, 26); t.dir(26, {{274, kShort, 1, 2}}, 8); return t.b; },
       {}, "ok", [](const Tiff& t) { EXPECT_EQ(t.ifds.size(), 2u); }},
      {"Exif pointer back to its IFD0",
       [] { RawTiff t(26); t.dir(8, {{34665, kLong, 1, 8}}); return t.b; }, {}, "ok",
       [](const Tiff& t) {
         EXPECT_FALSE(t.ifds[0].exif);
         // Refusing to follow a pointer does not remove its entry, so the stored offset can still
         // be read.
         EXPECT_TRUE(t.ifds[0].contains(34665));
       }},
      {"Exif directory pointing at itself",
       [] { RawTiff t(44); t.dir(8, {{34665, kLong, 1, 26}}); t.dir(26, {{34665, kLong, 1, 26}}); return t.b; },
       {}, "ok",
       [](const Tiff& t) {
         // The first visit to the directory at 26 is legitimate; only its pointer back to itself
         // is refused.
         ASSERT_TRUE(t.ifds[0].exif);
         EXPECT_FALSE(t.ifds[0].exif->exif);
       }},
      {"depth bomb of 40 nested SubIFDs",
       [] {
         RawTiff t(8 + 40 * 18);
         // Directory i starts at 8 + 18i and points to the one after it. The last pointer equals
         // the buffer size, but the depth limit stops the walk long before it.
         for (std::uint32_t i = 0; i < 40; ++i) t.dir(8 + i * 18, {{330, kLong, 1, 8 + (i + 1) * 18}});
         return t.b;
       },
       {}, "ok",
       [](const Tiff& t) {
         int levels = 0;
         for (const Ifd* d = &t.ifds[0]; d; d = d->sub_ifds.empty() ? nullptr : &d->sub_ifds[0]) ++levels;
         EXPECT_EQ(levels, 11);  // levels 0..10
       }},
      {"fan-out bomb: 5000 SubIFDs each with 5000 SubIFDs",
       [] {
         // IFD0's 5000 offsets occupy 100 to 20099 and all name the directory at 40100. Its own
         // 5000 offsets occupy 20100 to 40099 and all name the one at 40200. Followed in full,
         // this would give over 25 million directories from about 40 KB.
         RawTiff t(40300);
         t.dir(8, {{330, kLong, 5000, 100}});
         t.dir(40100, {{330, kLong, 5000, 20100}});
         t.dir(40200, {{274, kShort, 1, 1}});
         for (std::uint32_t i = 0; i < 5000; ++i) {
           t.u32(100 + 4 * i, 40100);
           t.u32(20100 + 4 * i, 40200);
         }
         return t.b;
       },
       {}, "ok",
       [](const Tiff& t) {
         // Directories are counted on each use and children are followed depth first: IFD0, its
         // first SubIFD and 1022 grandchildren make 1024, which leaves nothing for IFD0's other
         // pointers.
         EXPECT_EQ(t.all_ifds().size(), 1024u);
         EXPECT_EQ(t.ifds[0].sub_ifds.size(), 1u);
         EXPECT_EQ(t.ifds[0].sub_ifds[0].sub_ifds.size(), 1022u);
       }},
      {"entry count past the per-directory limit",
       [] {
         // Entries are written field by field because `dir` takes a list fixed in the source. Tags
         // run from 1 to 10000 without repeats, so dropped duplicates cannot affect the final
         // count.
         RawTiff t(8 + 2 + 10000 * 12 + 4);
         t.u16(8, 10000);
         for (std::uint32_t j = 0; j < 10000; ++j) {
           t.u16(10 + j * 12, static_cast<std::uint16_t>(j + 1));
           t.u16(12 + j * 12, kShort);
           t.u32(14 + j * 12, 1);
         }
         return t.b;
       },
       {}, "ok",
       [](const Tiff& t) {
         EXPECT_EQ(t.ifds.size(), 1u);
         EXPECT_EQ(t.ifds[0].entries.size(), 8192u);
       }},
      {"entry total past the limit in IFD0", [] {
         RawTiff t(64);
         t.dir(8, {{1, kShort, 1, 1}, {2, kShort, 1, 1}, {3, kShort, 1, 1}, {4, kShort, 1, 1}});
         return t.b;
       }, few_entries, "resource limit exceeded: entry count", nullptr},
      {"entry total past the limit in a child", [] {
         RawTiff t(80);
         t.dir(8, {{1, kShort, 1, 1}, {34665, kLong, 1, 40}});
         t.dir(40, {{2, kShort, 1, 1}, {3, kShort, 1, 1}});
         return t.b;
       }, few_entries, "ok", [](const Tiff& t) { EXPECT_FALSE(t.ifds[0].exif); }},
      {"value offset outside the file",
       [] { RawTiff t(64); t.dir(8, {{274, kShort, 1, 1}, {282, kRational, 1, 1000}}); return t.b; },
       {}, "ok",
       [](const Tiff& t) {
         ASSERT_EQ(t.ifds[0].entries.size(), 1u);
         EXPECT_EQ(t.ifds[0].entries[0].tag, 274);
       }},
      {"value count of 4 Gi elements",
       [] { RawTiff t(64); t.dir(8, {{273, kLong, 0xFFFFFFFF, 30}, {274, kShort, 1, 1}}); return t.b; },
       {}, "ok", [](const Tiff& t) { EXPECT_EQ(t.ifds[0].entries.size(), 1u); }},
      {"BigTIFF count whose size overflows",
       [] {
         // BigTIFF sizes: 16 for the header, 8 for the entry count, two entries of 20 and 8 for
         // the next offset.
         std::vector<std::uint8_t> b(16 + 8 + 40 + 8, 0);
         const std::uint8_t head[] = {'I', 'I', 43, 0, 8, 0, 0, 0, 16};
         std::copy(std::begin(head), std::end(head), b.begin());
         b[16] = 2;                                  // two entries
         // The count fills bytes 28 to 35, so 0x40 in the top byte is 2^62. Times 8 bytes per
         // DOUBLE that is 2^65, which wraps to 0 in 64 bits and would look like a tiny inline
         // value if the product were not checked.
         b[24] = 2; b[26] = 12; b[35] = 0x40;        // tag 2, DOUBLE, count 2^62
         b[44] = 0x12; b[45] = 0x01; b[46] = 3; b[48] = 1; b[56] = 7;  // 274 SHORT 1 = 7
         return b;
       },
       {}, "ok",
       [](const Tiff& t) {
         EXPECT_TRUE(t.bigtiff);
         ASSERT_EQ(t.ifds[0].entries.size(), 1u);
         EXPECT_EQ(t.ifds[0].get_u16(274), 7);
       }},
      {"unknown field type",
       [] { RawTiff t(64); t.dir(8, {{274, kShort, 1, 1}, {275, 14, 1, 1}, {276, 0, 1, 1}}); return t.b; },
       {}, "ok", [](const Tiff& t) { EXPECT_EQ(t.ifds[0].entries.size(), 1u); }},
      {"count of 5000 with 3 entries in the buffer",
       [] {
         // The buffer ends right after the third entry (8 + 2 + 36 = 46), so `dir` leaves out the
         // next position, while the stored count claims 5000.
         RawTiff t(46);
         t.dir(8, {{1, kShort, 1, 1}, {2, kShort, 1, 1}, {3, kShort, 1, 1}}, 0, 5000);
         return t.b;
       },
       {}, "ok", [](const Tiff& t) { EXPECT_EQ(t.ifds[0].entries.size(), 3u); }},
      {"duplicate tags keep the first",
       [] { RawTiff t(64); t.dir(8, {{271, kAscii, 2, 'A'}, {271, kAscii, 2, 'B'}}); return t.b; },
       {}, "ok", [](const Tiff& t) { EXPECT_EQ(t.ifds[0].get_string(271), "A"); }},
      {"next position cut off",
       [] { RawTiff t(22); t.dir(8, {{274, kShort, 1, 1}}); return t.b; }, {}, "ok",
       [](const Tiff& t) { EXPECT_EQ(t.ifds.size(), 1u); }},
      {"empty IFD1 keeps IFD0",
       [] { RawTiff t(64); t.dir(8, {{274, kShort, 1, 1}}, 40); return t.b; }, {}, "ok",
       [](const Tiff& t) { EXPECT_EQ(t.ifds.size(), 1u); }},
      {"empty IFD0", [] { return RawTiff(64).b; }, {}, "invalid TIFF structure: empty IFD at 8",
       nullptr},
      {"IFD0 beyond the file", [] { return RawTiff(64, 1000).b; }, {},
       "data truncated at offset 1000", nullptr},
      {"IFD0 whose entries do not fit", [] { RawTiff t(16); t.u16(8, 1); return t.b; }, {},
       "data truncated at offset 8", nullptr},
      {"value budget skips only the entries over it",
       [] {
         RawTiff t(64);
         t.dir(8, {{1, kRational, 1, 48}, {2, kRational, 1, 48}, {3, kShort, 1, 9}});
         return t.b;
       },
       tight_values, "ok",
       [](const Tiff& t) {
         // With a budget of 10, the first rational uses 8 bytes, the second would make 16 and is
         // skipped without being charged, and the SHORT brings the total to exactly 10.
         ASSERT_EQ(t.ifds[0].entries.size(), 2u);
         EXPECT_EQ(t.ifds[0].entries[0].tag, 1);
         EXPECT_EQ(t.ifds[0].get_u16(3), 9);
       }},
      {"shared SubIFD counted on every use",
       [] { RawTiff t(64); t.dir(8, {{330, kLong, 2, 30}}); t.u32(30, 40); t.u32(34, 40); t.dir(40, {{274, kShort, 1, 1}}); return t.b; },
       two_ifds, "ok", [](const Tiff& t) { EXPECT_EQ(t.ifds[0].sub_ifds.size(), 1u); }},
      {"shared SubIFD whose reuse exceeds the value budget",
       [] { RawTiff t(80); t.dir(8, {{330, kLong, 2, 30}}); t.u32(30, 40); t.u32(34, 40); t.dir(40, {{282, kRational, 1, 60}}); return t.b; },
       shared_budget, "ok", [](const Tiff& t) { EXPECT_EQ(t.ifds[0].sub_ifds.size(), 1u); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = c.build();
    const auto r = parse_tiff(bytes, c.limits);
    // A mismatch here ends the whole test, so later rows do not run; an ASSERT inside a `check`
    // function only leaves that function.
    ASSERT_EQ(error_of(r), c.expect);
    if (r) {
      // Holds for every row that parses, because each of them loses something: an entry, a child,
      // or part of the chain.
      EXPECT_FALSE(r->complete);
      if (c.check) c.check(*r);
    }
  }
}

TEST(TiffReader, DepthLimitIsExact) {
  // A chain of Exif pointers 12 deep: with max_depth 10 level 10 is read, level 11 is not.
  RawTiff t(8 + 12 * 18);
  for (std::uint32_t i = 0; i < 12; ++i) {
    t.dir(8 + i * 18, {{34665, kLong, 1, i == 11 ? 0u : 8 + (i + 1) * 18}});
  }
  // Replaces the pointer entry the loop wrote for i = 11, so the deepest directory has no child
  // and nothing but depth can stop the walk.
  t.dir(8 + 11 * 18, {{274, kShort, 1, 1}});
  const auto r = Tiff::parse(t.span());
  ASSERT_TRUE(r);
  int levels = 0;
  for (const Ifd* d = &r->ifds[0]; d; d = d->exif.get()) ++levels;
  EXPECT_EQ(levels, 11);
  EXPECT_FALSE(r->complete);

  TiffLimits deep;
  // One more level reaches the last directory, and `complete` becomes true, which shows that the
  // depth limit alone had cleared it.
  deep.max_depth = 11;
  const auto full = parse_tiff(t.span(), deep);
  ASSERT_TRUE(full);
  EXPECT_TRUE(full->complete);
}

TEST(TiffReader, SharedDirectoriesAndTheCache) {
  // IFD0 {SubIFDs [S, S], Exif X}; S {Exif X}; X {GPS Y}. With max_depth 2, X read at depth 2
  // (under S) cannot reach Y, while X read at depth 1 (under IFD0) can: the cache must not hand
  // the shallower reader the deeper copy.
  RawTiff t(200);
  t.dir(8, {{330, kLong, 2, 100}, {34665, kLong, 1, 120}});  // IFD0
  t.u32(100, 140);
  t.u32(104, 140);
  t.dir(140, {{34665, kLong, 1, 120}});                      // S
  t.dir(120, {{34853, kLong, 1, 160}});                      // X
  t.dir(160, {{1, kShort, 1, 1}});                           // Y
  TiffLimits limits;
  // IFD0 is at depth 0 and S at 1. Under S, X sits at 2 and Y would be at 3, over the limit;
  // directly under IFD0, X sits at 1 and Y at 2, which is allowed.
  limits.max_depth = 2;
  const auto r = parse_tiff(t.span(), limits);
  ASSERT_TRUE(r);
  const Ifd& ifd0 = r->ifds[0];
  ASSERT_EQ(ifd0.sub_ifds.size(), 2u);
  ASSERT_TRUE(ifd0.sub_ifds[1].exif);
  EXPECT_FALSE(ifd0.sub_ifds[0].exif->gps);  // depth 3 refused
  ASSERT_TRUE(ifd0.exif);
  EXPECT_TRUE(ifd0.exif->gps);
  EXPECT_FALSE(r->complete);
  // Both SubIFD pointers name offset 140, so the second use must look the same as the first.
  EXPECT_EQ(ifd0.sub_ifds[0].offset, ifd0.sub_ifds[1].offset);
  EXPECT_EQ(ifd0.sub_ifds[0].entries.size(), ifd0.sub_ifds[1].entries.size());

  // Children are not followed on request; their pointer entries stay.
  TiffLimits flat;
  flat.follow_children = false;
  const auto f = parse_tiff(t.span(), flat);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->ifds[0].sub_ifds.empty());
  EXPECT_FALSE(f->ifds[0].exif);
  EXPECT_TRUE(f->ifds[0].contains(34665));
  // Leaving children out on request also clears the flag, although the stream has no damage.
  EXPECT_FALSE(f->complete);
}

TEST(TiffReader, ParseIfdAtUsesBase) {
  // A directory at 20 whose out-of-line value is stored relative to base 10.
  RawTiff t(64);
  // The directory position 20 is absolute, but offsets stored inside it are relative to the base:
  // the value at 30 resolves to 40 and the next directory at 5 resolves to 15.
  t.dir(20, {{282, kRational, 1, 30}}, 5);
  t.u32(40, 72);
  t.u32(44, 1);
  const auto r = parse_ifd_at(t.span(), 20, false, 10, false, TiffLimits{});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ifd.offset, 20u);
  EXPECT_EQ(r->ifd.get_f64(282), 72.0);
  EXPECT_EQ(r->ifd.entries[0].offset, 40u);
  EXPECT_EQ(r->next, 15u);
  // A base that overflows the stored offset makes the entry unusable.
  const auto o = parse_ifd_at(t.span(), 20, false, ~std::uint64_t{0} - 4, false, TiffLimits{});
  ASSERT_TRUE(o);
  // The base is 2^64 - 5, so adding 30 would wrap to 25, a position inside the buffer. Without an
  // overflow check the entry would be read from unrelated bytes.
  EXPECT_TRUE(o->ifd.entries.empty());
  // Base plus the stored 5 is exactly 2^64, which does not fit either; the result is 0, the value
  // that ends a chain.
  EXPECT_EQ(o->next, 0u);
}

TEST(TiffReader, RoundTripsEveryKind) {
  using writer::IfdBuilder;
  IfdBuilder ifd0;
  // Tags 1 to 16 each use a different value type and 17 has a count of 0. The five bytes of tag 1
  // lie out of line in classic TIFF but fit BigTIFF's 8-byte field, so the format loop below tests
  // both placements. The IFD values under 13 and 16 are plain numbers here, because those tags are
  // not followed as pointers.
  ifd0.set(1, V::Byte{{1, 2, 3, 4, 5}})
      .set(2, V::Ascii{"Model X"})
      .set(3, V::Short{{1, 65535}})
      .set(4, V::Long{{7, 0xFFFFFFFF, 9}})
      .set(5, V::Rational{{{1, 3}, {5, 0}}})
      .set(6, V::SByte{{-1}})
      .set(7, V::Undefined{{0, 9}})
      .set(8, V::SShort{{-32768}})
      .set(9, V::SLong{{-5, 6}})
      .set(10, V::SRational{{{-1, 3}}})
      .set(11, V::Float{{1.5f, -0.25f}})
      .set(12, V::Double{{3.25}})
      .set(13, V::Ifd{{77}})
      .set(14, V::Long8{{1ull << 40}})
      .set(15, V::SLong8{{-(1ll << 40)}})
      .set(16, V::Ifd8{{99}})
      .set(17, V::Short{{}});
  IfdBuilder exif;
  exif.set(33434, V::Rational{{{1, 250}}});
  // `children` is keyed by the tag of the pointer entry that the writer creates. This child is
  // filled in before `exif` is assigned into ifd0 below.
  exif.children[40965].set(1, V::Ascii{"R98"});
  ifd0.children[34665] = exif;
  ifd0.children[34853].set(0, V::Byte{{2, 3, 0, 0}});
  ifd0.sub_ifds.resize(2);
  ifd0.sub_ifds[0].set(254, V::Long{{1}});
  ifd0.sub_ifds[1].set(254, V::Long{{2}});
  IfdBuilder ifd1;
  ifd1.set(259, V::Short{{6}});

  for (const bool be : {false, true}) {
    for (const bool big : {false, true}) {
      SCOPED_TRACE(testing::Message() << "big_endian " << be << " bigtiff " << big);
      const IfdBuilder chain[] = {ifd0, ifd1};
      const auto bytes = writer::write_tiff({be, big}, chain);
      ASSERT_TRUE(bytes);
      const auto r = Tiff::parse(*bytes);
      ASSERT_TRUE(r);
      EXPECT_TRUE(r->complete);
      EXPECT_EQ(r->big_endian, be);
      EXPECT_EQ(r->bigtiff, big);
      ASSERT_EQ(r->ifds.size(), 2u);
      const Ifd& d = r->ifds[0];
      // Covers only values set by hand; the pointer entries for children are added by the writer
      // and checked separately below.
      for (const auto& [tag, value] : ifd0.entries) {
        const auto* e = d.entry(tag);
        ASSERT_NE(e, nullptr) << tag;
        EXPECT_EQ(e->value, value) << tag;
        // The entry's offset locates its bytes as stored.
        const auto stored = value.to_bytes(be);
        // Must stop the test on failure, since the comparison below would otherwise read past the
        // end of the file. The check also covers inline values, whose offset is the value field
        // itself.
        ASSERT_LE(e->offset + stored.size(), bytes->size());
        EXPECT_TRUE(std::equal(stored.begin(), stored.end(), bytes->begin() + e->offset)) << tag;
      }
      ASSERT_TRUE(d.exif);
      EXPECT_EQ(d.exif->get_f64(33434), 1.0 / 250);
      ASSERT_TRUE(d.exif->interop);
      EXPECT_EQ(d.exif->interop->get_string(1), "R98");
      ASSERT_TRUE(d.gps);
      EXPECT_EQ(d.gps->get_bytes(0)->size(), 4u);
      ASSERT_EQ(d.sub_ifds.size(), 2u);
      EXPECT_EQ(d.sub_ifds[1].get_u32(254), 2u);
      EXPECT_EQ(r->ifds[1].get_u16(259), 6);
      // These are kinds, not TIFF field types: kind 13 is LONG8 and kind 3 is LONG, whereas field
      // type 13 would be IFD. The writer widens its pointers to 64 bits in BigTIFF.
      EXPECT_EQ(d.entry(34665)->value.kind(), big ? 13 : 3);
    }
  }
}

}  // namespace
