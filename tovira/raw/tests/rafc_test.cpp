/*
 * Checks the compressed RAF decoder against streams made by the test encoder, which reports what
 * it reconstructed alongside the bytes. Round trips compare the decoder's output with that
 * reconstruction, first on bare strips and then through a whole RAF file. The error tests take a
 * valid strip, damage one field or cut its end, and expect the exact message, so they also pin
 * down which check speaks first. The samples come from a fixed-seed generator, so the streams
 * repeat from run to run.
 */
#include "tovira/raw/rafc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tovira/raw/decode.h"
#include "tovira/raw/raf.h"
#include "tovira/raw/tests/raf_writer.h"

namespace {

using raf_test::Bytes;
namespace rafc = tovira_raw::rafc;

// A smooth picture with texture and a few hard edges, so every context and the escape codes show.
std::vector<std::uint16_t> picture(std::size_t w, std::size_t h, std::uint32_t bits) {
  std::vector<std::uint16_t> v(w * h);
  const std::uint32_t max = (1u << bits) - 1;
  std::uint32_t seed = 12345;
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) {
      // Unsigned wraparound is part of this generator; its top byte modulo 16 adds 0 to 15 to a
      // ramp of 0 to 299.
      seed = seed * 1103515245u + 12345u;
      std::uint32_t s = std::uint32_t((x * 7 + y * 13) % 300) + (seed >> 24) % 16;
      if ((x / 40 + y / 9) % 5 == 0) s += max / 2;  // edges
      if (x % 97 == 3) s = max;                      // clipped columns
      v[y * w + x] = std::uint16_t(std::min(s, max));
    }
  return v;
}

std::string error_text(const tovira_raw::RawError& e) { return e.fmt(); }

TEST(RafCompressed, LosslessRoundTrips) {
  // 800 and 780 columns make a full stripe plus a narrow one of 32 or 12, 768 exactly one, and 100
  // a single padded one. Heights of 12 and 18 carry line history across groups.
  const struct {
    std::size_t w, h;
    std::uint32_t bits;
    bool xtrans;
  } cases[] = {{800, 12, 14, false}, {780, 18, 12, true}, {100, 6, 16, false}, {768, 6, 14, true}};
  for (const auto& c : cases) {
    const auto samples = picture(c.w, c.h, c.bits);
    const auto enc = raf_test::encode_compressed(samples, c.w, c.h, c.bits, c.xtrans);
    ASSERT_EQ(enc.reconstructed, samples) << c.w;  // the encoder itself is lossless
    auto out = rafc::decode_compressed(enc.strip, c.w, c.h, c.bits, c.xtrans, false, 1u << 30);
    ASSERT_TRUE(out.has_value()) << error_text(out.error());
    EXPECT_EQ(*out, samples) << c.w << " x " << c.h;
    auto skipped = rafc::decode_compressed(enc.strip, c.w, c.h, c.bits, c.xtrans, true, 1u << 30);
    ASSERT_TRUE(skipped.has_value());
    EXPECT_TRUE(skipped->empty());
  }
}

TEST(RafCompressed, LossyWithChangingQBase) {
  // 36 rows are six groups, and 900 columns two stripes, hence two lists of six q-bases.
  const std::size_t w = 900, h = 36;
  const auto samples = picture(w, h, 14);
  // Groups: q-bases change, repeat and return, per stripe.
  const std::vector<std::vector<std::uint8_t>> q = {{0, 1, 1, 4, 2, 2}, {3, 3, 0, 5, 5, 1}};
  const auto enc = raf_test::encode_compressed(samples, w, h, 14, false, q);
  EXPECT_NE(enc.reconstructed, samples);
  std::uint64_t worst = 0;
  for (std::size_t i = 0; i < samples.size(); ++i)
    worst = std::max<std::uint64_t>(worst, std::uint64_t(std::abs(int(enc.reconstructed[i]) - int(samples[i]))));
  // Rounding to a step of 2q + 1 is off by at most q, and the largest q-base is 5.
  EXPECT_LE(worst, 5u);
  auto out = rafc::decode_compressed(enc.strip, w, h, 14, false, false, 1u << 30);
  ASSERT_TRUE(out.has_value()) << error_text(out.error());
  EXPECT_EQ(*out, enc.reconstructed);
}

TEST(RafCompressed, HeaderAndTableErrors) {
  constexpr std::size_t w = 800, h = 12;
  const auto enc = raf_test::encode_compressed(picture(w, h, 14), w, h, 14, false);
  const auto error = [&](Bytes strip, bool xtrans = false, std::size_t width = 800, std::size_t height = 12,
                         std::uint32_t bits = 14) {
    auto r = rafc::decode_compressed(strip, width, height, bits, xtrans, false, 1u << 30);
    return r ? std::string("ok") : error_text(r.error());
  };
  const std::string p = "corrupt raw data: Fujifilm compressed RAF: ";
  EXPECT_EQ(error(Bytes(enc.strip.begin(), enc.strip.begin() + 15)), p + "truncated header");
  Bytes bad = enc.strip;
  bad[1] = 'X';
  EXPECT_EQ(error(bad), p + "missing compression signature");
  bad = enc.strip, bad[2] = 2;
  EXPECT_EQ(error(bad), p + "invalid compression flag");
  EXPECT_EQ(error(enc.strip, true), p + "compression sensor type disagrees with CFA");
  // Header and caller both say 10 bits, so they agree and the depth itself is refused.
  bad = enc.strip, bad[4] = 10;
  EXPECT_EQ(error(bad, false, w, h, 10), "unsupported raw variant: Fujifilm compressed RAF at 10 bits");
  EXPECT_EQ(error(enc.strip, false, w, 18), p + "inconsistent compression dimensions");
  // Byte 12 is the low byte of the stripe width, turning 768 into 769.
  bad = enc.strip, bad[12] = 1;
  EXPECT_EQ(error(bad), p + "inconsistent compression dimensions");
  // A stripe of size zero is refused with the same message as one past the end.
  bad = enc.strip, bad[16] = bad[17] = bad[18] = bad[19] = 0;
  EXPECT_EQ(error(bad), p + "stripe outside file");
  bad = enc.strip, bad[20] = 0x7F;  // the second stripe passes the end
  EXPECT_EQ(error(bad), p + "stripe outside file");
  // The header is whole at 16 bytes, but only 2 bytes of the size table remain.
  EXPECT_EQ(error(Bytes(enc.strip.begin(), enc.strip.begin() + 18)), p + "truncated stripe size table");
  // 800 x 12 is 9600 samples, above the limit of 9000.
  auto limited = rafc::decode_compressed(enc.strip, w, h, 14, false, false, 9000);
  EXPECT_EQ(error_text(limited.error()), "limit exceeded: image too large");

  // The lossy form needs its quantiser slots: 16 x ceil(lines / 16) bytes per stripe.
  const auto lossy = raf_test::encode_compressed(picture(w, h, 14), w, h, 14, false,
                                                 std::vector<std::vector<std::uint8_t>>{{1, 2}, {0, 0}});
  // Two stripes of two line groups need one 16-byte slot each after the first 32 bytes; 48 bytes
  // keep only the first slot.
  EXPECT_EQ(error(Bytes(lossy.strip.begin(), lossy.strip.begin() + 32 + 16)), p + "truncated quantizer tables");
}

TEST(RafCompressed, EntropyStreamErrors) {
  const std::size_t w = 100, h = 6;
  const auto enc = raf_test::encode_compressed(picture(w, h, 14), w, h, 14, false);
  // Cut the one stripe short and shrink its size entry to match.
  Bytes cut(enc.strip.begin(), enc.strip.end() - 40);
  // The 32 bytes are the header and padded size table. With the entry matching the shorter file,
  // the stripe bounds check passes and the bit reader is what runs out.
  raf_test::put_be(cut, 16, enc.strip.size() - 32 - 40, 4);
  auto r = rafc::decode_compressed(cut, w, h, 14, false, false, 1u << 30);
  EXPECT_EQ(error_text(r.error()), "corrupt raw data: truncated entropy stream");
  // Zero bits past the escape length (41 for 14 bits) at the first coded sample.
  Bytes zeros(enc.strip.begin(), enc.strip.begin() + 32);
  zeros.resize(32 + 64, 0);
  raf_test::put_be(zeros, 16, 64, 4);
  r = rafc::decode_compressed(zeros, w, h, 14, false, false, 1u << 30);
  EXPECT_EQ(error_text(r.error()), "corrupt raw data: invalid residual escape");
  // Exactly 41 zeros, a one and 14 raw bits of 16383: residual 16384 = TV is allowed, then the
  // stream ends.
  Bytes escape(enc.strip.begin(), enc.strip.begin() + 32);
  raf_test::BitWriter bw;
  // 41 + 1 + 14 bits fill seven bytes exactly, so no padding follows. The truncation message shows
  // that the first residual was accepted.
  bw.zeros(41), bw.put(1, 1), bw.put(16383, 14);
  const Bytes tail = bw.finish();
  escape.insert(escape.end(), tail.begin(), tail.end());
  raf_test::put_be(escape, 16, tail.size(), 4);
  r = rafc::decode_compressed(escape, w, h, 14, false, false, 1u << 30);
  EXPECT_EQ(error_text(r.error()), "corrupt raw data: truncated entropy stream");
}

TEST(RafCompressed, ThroughTheContainer) {
  const std::size_t w = 780, h = 12;
  const auto samples = picture(w, h, 14);
  for (const bool xtrans : {false, true}) {
    for (const std::uint32_t mode : {2u, 3u}) {
      raf_test::RafFile f;
      f.compression = mode;
      f.raw_entries = raf_test::geometry(w, h, 14);
      if (xtrans) {
        const auto x = tovira_raw::raf::xtrans_layout();
        // The tag takes the layout's colours in reverse order.
        f.tags = {{0x0131, Bytes(x.colors.rbegin(), x.colors.rend())}};
      }
      // Container word 3 goes with the lossy stream and 2 with the lossless one. 780 x 12 gives
      // two stripes of two groups, hence two lists of two.
      const auto q = mode == 3 ? std::optional(std::vector<std::vector<std::uint8_t>>{{0, 2}, {1, 1}})
                               : std::nullopt;
      const auto enc = raf_test::encode_compressed(samples, w, h, 14, xtrans, q);
      f.strip = enc.strip;
      const Bytes file = raf_test::write_raf(f);
      auto img = tovira_raw::decode_raw(file, false, {});
      ASSERT_TRUE(img.has_value()) << img.error().fmt();
      EXPECT_EQ(*img->samples.u16(), enc.reconstructed);
      EXPECT_EQ(img->cfa->width, xtrans ? 6u : 2u);
      auto meta = tovira_raw::decode_raw(file, true, {});
      ASSERT_TRUE(meta.has_value()) << meta.error().fmt();
      EXPECT_TRUE(meta->samples.empty());
      // Header byte 2 against the container's word.
      f.compression = mode == 2 ? 3 : 2;
      EXPECT_EQ(tovira_raw::decode_raw(raf_test::write_raf(f), true, {}).error().fmt(),
                "corrupt raw data: RAF container and stream compression modes disagree");
    }
  }
}

}  // namespace
