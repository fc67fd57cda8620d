// End to end: Fujifilm RAF fixtures (Bayer and X-Trans, packed words, plain words and compressed
// stripes) written here and read back through the dravik_rawinfo command.

#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "base/format.h"
#include "tovira/raw/cfa.h"
#include "tovira/raw/tests/raf_writer.h"
#include "tools/tests/rawinfo_tool.h"

namespace ri = rawinfo_tool;

namespace rawinfo_fuji {
namespace {

using raf_test::Bytes;

// Gives a repeatable pattern in which each row adds 7 on top of the running step of 131, wrapped
// to the bit depth. With w = 60 and 14 bits, sample 126 is 126 * 131 + 2 * 7 = 16520, which wraps
// to 136. bits has to stay below 32 for the shift.
std::vector<std::uint16_t> ramp(std::size_t w, std::size_t h, std::uint32_t bits) {
  std::vector<std::uint16_t> v(w * h);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = std::uint16_t((i * 131 + i / w * 7) % (1u << bits));
  return v;
}

// The samples are what the reader must return, which for lossy data is not the ramp that went into
// the encoder.
struct Fixture {
  std::string name;
  Bytes file;
  std::vector<std::uint16_t> samples;
  std::string cfa;
};

// The tag stores the 36 colours last to first, so the pattern is written backwards and the reader
// has to turn it round.
Bytes xtrans_tag() {
  const auto x = tovira_raw::CfaPattern::standard_xtrans();
  return Bytes(x.colors.rbegin(), x.colors.rend());
}

// The order of the entries matters: the cut-file test takes index 0 as the packed Bayer file and
// index 2 as the compressed Bayer file.
std::vector<Fixture> fixtures() {
  std::vector<Fixture> out;
  // Each tag holds two big-endian shorts with the vertical value first: top 6, left 12, then
  // height 24, width 36. The command prints left and top first, hence 12 6 36 24. Both offsets are
  // multiples of 6, so cropping leaves the phase of the 2x2 and 6x6 patterns unchanged.
  const std::vector<std::pair<std::uint16_t, Bytes>> crop = {{0x0110, {0, 6, 0, 12}}, {0x0111, {0, 24, 0, 36}}};
  // Bayer, 14-bit samples in packed 32-bit little-endian words.
  {
    const std::size_t w = 60, h = 36;
    raf_test::RafFile f;
    f.model = "X-T5";
    f.tags = crop;
    // Stored in reverse like the X-Trans tag: 2 1 1 0 read backwards is R G G B.
    f.tags.push_back({0x0130, {2, 1, 1, 0}});
    f.raw_entries = raf_test::geometry(w, h, 14);
    f.raw_entries.emplace_back(0xF006, raf_test::long_value(1));
    const auto s = ramp(w, h, 14);
    for (std::size_t y = 0; y < h; ++y) {
      // The accumulator restarts with each row, so rows begin on a word boundary.
      std::uint64_t acc = 0;
      int held = 0;
      std::vector<std::uint32_t> words;
      for (std::size_t x = 0; x < w; ++x) {
        acc = acc << 14 | s[y * w + x];
        held += 14;
        // Fewer than 32 bits are held before a sample is added, so one sample completes at most
        // one word. After the third sample 42 bits are held: the top 32 go out and 10 remain. The
        // cast drops older bits still sitting above them.
        if (held >= 32) words.push_back(std::uint32_t(acc >> (held - 32))), held -= 32;
      }
      // A row of 60 samples is 840 bits, 26 words and 8 bits over. Those 8 bits move to the top of
      // a 27th word, with zeros below.
      if (held > 0) words.push_back(std::uint32_t(acc << (32 - held)));
      for (const std::uint32_t word : words)
        for (int i = 0; i < 4; ++i) f.strip.push_back(std::uint8_t(word >> (8 * i)));
    }
    out.push_back({"bayer-packed.raf", raf_test::write_raf(f), s, "RGGB (2x2)"});
  }
  // X-Trans, 16-bit big-endian words.
  {
    const std::size_t w = 60, h = 36;
    raf_test::RafFile f;
    f.model = "X-H2S";
    f.big_endian = true;
    f.tags = crop;
    f.tags.push_back({0x0131, xtrans_tag()});
    f.raw_entries = raf_test::geometry(w, h, 14);
    const auto s = ramp(w, h, 14);
    for (const std::uint16_t v : s) f.strip.push_back(std::uint8_t(v >> 8)), f.strip.push_back(std::uint8_t(v));
    out.push_back({"xtrans-words.raf", raf_test::write_raf(f), s, "GGRGGBGGBGGRBRGRBGGGBGGRGGRGGBRBGBRG (6x6)"});
  }
  // Compressed: Bayer lossless (word 2) and X-Trans lossy (word 3).
  for (const bool xtrans : {false, true}) {
    const std::size_t w = 800, h = 36;
    raf_test::RafFile f;
    f.compression = xtrans ? 3 : 2;
    f.tags = crop;
    if (xtrans) f.tags.push_back({0x0131, xtrans_tag()});
    f.raw_entries = raf_test::geometry(w, h, 14);
    // Only the lossy X-Trans stripes get these tables; the lossless Bayer ones pass none.
    const auto q = xtrans ? std::optional(std::vector<std::vector<std::uint8_t>>{{0, 1, 1, 2, 3, 0}, {2, 2, 0, 0, 1, 4}})
                          : std::nullopt;
    const auto enc = raf_test::encode_compressed(ramp(w, h, 14), w, h, 14, xtrans, q);
    f.strip = enc.strip;
    // The encoder's own reconstruction is the expected result, because lossy coding may change the
    // ramp.
    out.push_back({xtrans ? "xtrans-compressed.raf" : "bayer-compressed.raf", raf_test::write_raf(f), enc.reconstructed,
                   xtrans ? "GGRGGBGGBGGRBRGRBGGGBGGRGGRGGBRBGBRG (6x6)" : "RGGB (2x2)"});
  }
  return out;
}

TEST(RawInfoFuji, PrintsTheRecordWritten) {
  for (const Fixture& fx : fixtures()) {
    const std::string path = ri::write_fixture(fx.name, fx.file);
    const ri::Run full = ri::run(path);
    ASSERT_EQ(full.status, 0) << fx.name << "\n" << full.out;
    EXPECT_EQ(ri::field(full.out, "format"), "Raf") << fx.name;
    EXPECT_EQ(ri::field(full.out, "cfa"), fx.cfa) << fx.name;
    EXPECT_EQ(ri::field(full.out, "active area"), "12 6 36 24") << fx.name;
    EXPECT_EQ(ri::field(full.out, "crop"), "0 0 36 24") << fx.name;
    EXPECT_EQ(ri::field(full.out, "bits"), "14") << fx.name;
    EXPECT_EQ(ri::field(full.out, "samples"), ri::samples_line(fx.samples)) << fx.name;
    const ri::Run meta = ri::run(path + " --metadata");
    ASSERT_EQ(meta.status, 0) << fx.name << "\n" << meta.out;
    for (const char* key : {"format", "size", "cfa", "active area", "crop"})
      EXPECT_EQ(ri::field(meta.out, key), ri::field(full.out, key)) << fx.name << " " << key;
    EXPECT_EQ(ri::field(meta.out, "samples").substr(0, 6), "0 u16 ") << fx.name;
  }
}

TEST(RawInfoFuji, CutFilePrintsItsError) {
  const auto all = fixtures();
  Bytes cut = all[0].file;
  cut.resize(cut.size() - 100);  // the header still names the whole raw region
  const ri::Run r = ri::run(ri::write_fixture("cut.raf", cut));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "error: corrupt raw data: RAF strip outside file\n");
  // The compressed file gives the same message as the packed one, so the strip's bounds must be
  // checked before its stripes are decoded.
  Bytes cut_stripes = all[2].file;
  cut_stripes.resize(cut_stripes.size() - 100);
  const ri::Run c = ri::run(ri::write_fixture("cut-compressed.raf", cut_stripes));
  EXPECT_EQ(c.status, 1);
  EXPECT_EQ(c.out, "error: corrupt raw data: RAF strip outside file\n");
}

}  // namespace
}  // namespace rawinfo_fuji
