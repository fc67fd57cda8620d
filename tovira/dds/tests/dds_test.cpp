/*
 * Builds DDS files byte by byte in memory, reads and decodes them, and compares the samples or the
 * exact error text with values worked out by hand. A Fields value describes the header, make()
 * turns it into bytes and appends the pixel data, and the u8, u16 and error_text helpers run the
 * reader followed by a decoder. The block and masked helpers prepare Fields for the two main
 * families of format, while colour_half and bc4_half pack compressed blocks. Some tests call the
 * block decoders and pixel_data directly, to check palettes and sizes apart from the container.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "tovira/dds/dds.h"

namespace tovira_dds {
namespace {

using Buffer = std::vector<std::uint8_t>;
using Kind = Format::Kind;

// Packs four characters with the first in the lowest byte, so that put32 writes them back in
// reading order: "DXT1" becomes 0x31545844. The array reference accepts only four-character
// literals, and the inner casts stop a negative char from spreading its sign into the upper bytes.
constexpr std::uint32_t cc(const char (&s)[5]) {
  return std::uint32_t(std::uint8_t(s[0])) | std::uint32_t(std::uint8_t(s[1])) << 8 |
         std::uint32_t(std::uint8_t(s[2])) << 16 | std::uint32_t(std::uint8_t(s[3])) << 24;
}

// The five words of the extension in file order. Tests fill them by position, as in Dx10{87}, so
// reordering the members would silently change what those tests mean.
struct Dx10 {
  std::uint32_t dxgi = 28, dimension = 3, misc = 0, array_size = 1, misc2 = 0;
};

// The fields of a hand-written header; the defaults describe a 4 x 4 DXT1 texture.
struct Fields {
  // The default flags leave bit 0x8 clear, so `pitch` has no effect until a test sets that bit as
  // well.
  std::uint32_t flags = 0x1007, height = 4, width = 4, pitch = 0, depth = 0, mips = 0;
  std::uint32_t pf_flags = 0x4, fourcc = cc("DXT1"), bits = 0;
  std::uint32_t red = 0, green = 0, blue = 0, alpha = 0, caps2 = 0;
  std::optional<Dx10> dx10;
};

// Overwrites four bytes, lowest first, in a buffer that must already reach at + 4; it never grows
// the buffer.
void put32(Buffer& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = std::uint8_t(v >> (8 * i));
}

// Header words that are not set here stay 0. No consistency is checked, so tests can describe
// contradictory or truncated textures.
Buffer make(const Fields& s, const Buffer& data = {}) {
  Buffer b(s.dx10 ? 148 : 128, 0);
  std::memcpy(b.data(), "DDS ", 4);
  put32(b, 4, 124);
  put32(b, 8, s.flags);
  put32(b, 12, s.height);
  put32(b, 16, s.width);
  put32(b, 20, s.pitch);
  put32(b, 24, s.depth);
  put32(b, 28, s.mips);
  put32(b, 76, 32);
  put32(b, 80, s.pf_flags);
  // An extension replaces the four-character code, so `fourcc` is ignored whenever dx10 is set.
  put32(b, 84, s.dx10 ? cc("DX10") : s.fourcc);
  put32(b, 88, s.bits);
  put32(b, 92, s.red);
  put32(b, 96, s.green);
  put32(b, 100, s.blue);
  put32(b, 104, s.alpha);
  put32(b, 108, 0x1000);
  put32(b, 112, s.caps2);
  if (s.dx10) {
    put32(b, 128, s.dx10->dxgi);
    put32(b, 132, s.dx10->dimension);
    put32(b, 136, s.dx10->misc);
    put32(b, 140, s.dx10->array_size);
    put32(b, 144, s.dx10->misc2);
  }
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

// An alpha mask also sets pixel format bit 0x1. Tests that need luminance or a bare alpha format
// overwrite pf_flags afterwards.
Fields masked(std::uint32_t bits, std::uint32_t r, std::uint32_t g, std::uint32_t b,
            std::uint32_t a = 0, std::uint32_t width = 1, std::uint32_t height = 1) {
  Fields s;
  s.pf_flags = 0x40 | (a ? 0x1 : 0);
  s.fourcc = 0;
  s.bits = bits;
  s.red = r, s.green = g, s.blue = b, s.alpha = a;
  s.width = width, s.height = height;
  return s;
}

Fields block(const char (&name)[5], std::uint32_t width, std::uint32_t height) {
  Fields s;
  s.fourcc = cc(name);
  s.width = width, s.height = height;
  return s;
}

// Returns the first error from either stage, or "ok". The ceiling is the largest 64-bit value, so
// LimitExceeded cannot hide the fault under test.
std::string error_text(const Buffer& file) {
  auto h = read_header(file);
  if (!h) return h.error().fmt();
  auto d = decode_u8(*h, std::numeric_limits<std::uint64_t>::max());
  return d ? std::string("ok") : d.error().fmt();
}

Buffer u8(const Buffer& file, std::uint64_t max_alloc = 1 << 20) {
  auto h = read_header(file);
  // The streamed text is evaluated only when the expectation fails, so error() is not called on a
  // successful result. EXPECT does not leave the function, hence the separate early return.
  EXPECT_TRUE(h) << h.error().fmt();
  if (!h) return {};
  auto d = decode_u8(*h, max_alloc);
  EXPECT_TRUE(d) << d.error().fmt();
  return d ? *d : Buffer{};
}

std::vector<std::uint16_t> u16(const Buffer& file) {
  auto h = read_header(file);
  EXPECT_TRUE(h) << h.error().fmt();
  if (!h) return {};
  auto d = decode_u16(*h, 1 << 20);
  EXPECT_TRUE(d) << d.error().fmt();
  return d ? *d : std::vector<std::uint16_t>{};
}

// A BC1/BC4-style colour half: two 5:6:5 colours and sixteen 2-bit indices.
Buffer colour_half(std::uint16_t c0, std::uint16_t c1, std::uint32_t indices) {
  // Colours and indices are stored low byte first, and pixel 0 takes the lowest two index bits.
  return {std::uint8_t(c0), std::uint8_t(c0 >> 8), std::uint8_t(c1), std::uint8_t(c1 >> 8),
          std::uint8_t(indices), std::uint8_t(indices >> 8), std::uint8_t(indices >> 16),
          std::uint8_t(indices >> 24)};
}

// A BC4 block whose pixel i takes index idx[i].
Buffer bc4_half(std::uint8_t a0, std::uint8_t a1, const std::array<std::uint8_t, 16>& idx) {
  // Mirrors the decoder: index i occupies bits 3i to 3i + 2 of a 48-bit number stored low byte
  // first. For kRamp the first byte is 0 | 1 << 3 | 2 << 6 = 0x88.
  std::uint64_t bits = 0;
  for (int i = 0; i < 16; ++i) bits |= std::uint64_t(idx[i] & 7) << (3 * i);
  Buffer b{a0, a1};
  for (int i = 0; i < 6; ++i) b.push_back(std::uint8_t(bits >> (8 * i)));
  return b;
}

// Uses each of the eight palette entries twice, so the first eight decoded pixels list the palette
// in order.
constexpr std::array<std::uint8_t, 16> kRamp{0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7};

Buffer cat(std::initializer_list<Buffer> parts) {
  Buffer out;
  for (const Buffer& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Pins the exact texts and, where a file has two faults, which one is reported first.
TEST(DdsHeader, RefusalsInOrder) {
  Buffer full = make(block("DXT1", 4, 4), Buffer(8, 0));
  auto cut = [&](std::size_t n) { return Buffer(full.begin(), full.begin() + n); };
  // Cut to 120 bytes, which still includes the word at 112. The cube map must be reported before
  // the short header; the same cut without that bit gives the truncation error.
  Buffer cube120 = cut(120);
  put32(cube120, 112, 0x200);
  Fields bad_size;
  Buffer wrong = make(bad_size);
  put32(wrong, 4, 100);
  Fields volume = block("DXT1", 4, 4);
  // A volume can be announced by a header flag with a depth or by a caps bit alone; this case and
  // the next cover one each.
  volume.flags |= 0x800000;
  volume.depth = 2;
  Fields volume_caps = block("DXT1", 4, 4);
  volume_caps.caps2 = 0x200000;
  Fields zero = block("DXT1", 0, 4);
  Fields dx10;
  dx10.dx10 = Dx10{};
  // Cutting at 140 leaves the 128-byte base header whole but ends inside the extension, which must
  // count as a truncated header.
  Buffer dx10_140 = make(dx10, Buffer(64, 0));
  dx10_140.resize(140);
  auto with_dx10 = [](Dx10 d) {
    Fields s;
    s.dx10 = d;
    return make(s, Buffer(64, 0));
  };
  Fields dxt2 = block("DXT2", 4, 4), bc5s = block("BC5S", 4, 4), yuy2 = block("YUY2", 4, 4),
       num = block("DXT1", 4, 4);
  // This code is not four printable characters, so the message shows it as a decimal number: 0x71
  // is 113.
  num.fourcc = 0x71;
  Fields alpha_only = masked(32, 0, 0, 0, 0xff);
  // Replaces the RGB bit set by masked(), so the refusal comes from the flags. The later case with
  // the same masks keeps that bit and reaches the check for missing colour masks instead.
  alpha_only.pf_flags = 0x2;
  Fields lum_zero = masked(16, 0, 0, 0, 0xff00);
  // Only the alpha mask is set, so luminance has no field to read and the masks are refused.
  lum_zero.pf_flags = 0x20001;

  const std::pair<Buffer, std::string> cases[] = {
      {Buffer{'D', 'D', 'S'}, "malformed DDS: missing the `DDS ` signature"},
      {Buffer{'D', 'D', 'S', 'X', 124, 0, 0, 0}, "malformed DDS: missing the `DDS ` signature"},
      {cut(7), "malformed DDS: truncated header"},
      {wrong, "malformed DDS: header size is not 124"},
      {cut(100), "malformed DDS: truncated header"},
      {cube120, "unsupported DDS: cubemaps are not supported"},
      {cut(120), "malformed DDS: truncated header"},
      {make(volume), "unsupported DDS: volume textures are not supported"},
      {make(volume_caps), "unsupported DDS: volume textures are not supported"},
      {make(zero), "malformed DDS: texture dimensions must be nonzero"},
      {dx10_140, "malformed DDS: truncated header"},
      {with_dx10({28, 3, 0x4, 1, 0}), "unsupported DDS: cubemaps are not supported"},
      {with_dx10({28, 4, 0, 1, 0}),
       "unsupported DDS: only 2D textures are supported (resource dimension 4)"},
      {with_dx10({28, 3, 0, 6, 0}),
       "unsupported DDS: texture arrays are not supported (6 textures)"},
      {with_dx10({77, 3, 0, 1, 2}),
       "unsupported DDS: premultiplied-alpha DX10 textures are not supported (DXGI format 77)"},
      {with_dx10({84, 3, 0, 1, 0}), "unsupported DDS: signed (SNORM) BC4 and BC5 textures are "
                                    "not supported (DXGI format 84)"},
      {with_dx10({2, 3, 0, 1, 0}),
       "unsupported DDS: DXGI format 2 is not supported (BC1 to BC5, 8-bit RGBA or BGRA and "
       "16-bit R, RG or RGBA are)"},
      {make(dxt2), "unsupported DDS: premultiplied-alpha DXT2/DXT4 textures are not supported"},
      {make(bc5s), "unsupported DDS: signed (SNORM) `BC5S` textures are not supported"},
      {make(num), "unsupported DDS: compression `113` is not supported (DXT1, DXT3, DXT5, "
                  "ATI1/BC4U and ATI2/BC5U are)"},
      {make(yuy2), "unsupported DDS: compression `YUY2` is not supported (DXT1, DXT3, DXT5, "
                   "ATI1/BC4U and ATI2/BC5U are)"},
      {make(alpha_only), "unsupported DDS: pixel format flags 0x2 are not RGB, luminance or a "
                         "supported compression"},
      {make(masked(12, 0xf, 0, 0)), "malformed DDS: 12 bits per pixel is not 8, 16, 24 or 32"},
      {make(masked(16, 0x0f0f, 0, 0)),
       "malformed DDS: channel mask 0xf0f is not a contiguous field of a 16-bit pixel"},
      {make(masked(16, 0xff0000, 0, 0)),
       "malformed DDS: channel mask 0xff0000 is not a contiguous field of a 16-bit pixel"},
      {make(masked(32, 0, 0, 0, 0xff)), "malformed DDS: the pixel format has no colour channel masks"},
      {make(lum_zero), "malformed DDS: the pixel format has no colour channel masks"},
      // A bare header reads; the missing pixels are the decoder's to report.
      {make(block("DXT1", 4, 4)), "malformed DDS: truncated pixel data: 8 bytes needed"},
  };
  // Comparing through error_text lets header and decoder failures share one table.
  for (const auto& [file, text] : cases) EXPECT_EQ(error_text(file), text);
}

TEST(DdsHeader, FormatsLayoutsAndBitDepths) {
  // Falls back to an empty Header on failure, so the remaining expectations still run and report.
  auto header = [](const Buffer& b) {
    auto h = read_header(b);
    EXPECT_TRUE(h) << h.error().fmt();
    return h ? *h : Header{};
  };
  auto dx = [&](std::uint32_t dxgi, std::uint32_t misc2 = 0) {
    Fields s;
    s.dx10 = Dx10{dxgi, 3, 0, 0, misc2};  // array size 0 counts as one texture
    return header(make(s));
  };
  const Header h28 = dx(28), h29 = dx(29);
  // Two different DXGI codes must settle on one identical format, compared member by member.
  EXPECT_EQ(h28.format, h29.format);
  EXPECT_EQ(h28.data_offset, 148u);
  EXPECT_EQ(h28.color_layout(), ColorLayout::Rgba);
  // 88 and 87 differ in whether alpha is present: Rgb for the first, Rgba for the second.
  EXPECT_EQ(dx(88).color_layout(), ColorLayout::Rgb);
  EXPECT_EQ(dx(87).color_layout(), ColorLayout::Rgba);
  EXPECT_EQ(dx(71, 2).format.kind, Kind::Bc1);  // premultiplied BC1 is accepted
  EXPECT_EQ(dx(35).color_layout(), ColorLayout::Rgb);
  EXPECT_EQ(dx(56).color_layout(), ColorLayout::Gray);
  EXPECT_EQ(dx(11).format.sample_bits(), 16u);
  EXPECT_EQ(dx(83).color_layout(), ColorLayout::Rgb);
  EXPECT_EQ(dx(80).color_layout(), ColorLayout::Gray);

  Fields both = masked(16, 0xf800, 0x07e0, 0x001f);
  // With both the RGB and luminance bits set, RGB wins. The depth is 6 because the green mask
  // 0x07e0 is the widest of the three.
  both.pf_flags = 0x40 | 0x20000;
  const Header rgb = header(make(both));
  EXPECT_EQ(rgb.color_layout(), ColorLayout::Rgb);
  EXPECT_EQ(rgb.format.sample_bits(), 6u);
  EXPECT_EQ(rgb.data_offset, 128u);
  // Adding bit 0x4 makes the four-character code decide, although the masks are still filled in.
  both.pf_flags |= 0x4;
  both.fourcc = cc("DXT5");
  EXPECT_EQ(header(make(both)).format.kind, Kind::Bc3);
  Fields num36 = block("DXT1", 1, 1);
  // A numeric code can also select a supported format; compare 0x71, which is refused.
  num36.fourcc = 36;
  EXPECT_EQ(header(make(num36)).color_layout(), ColorLayout::Rgba);

  EXPECT_EQ(header(make(masked(32, 0x3ff, 0xffc00, 0x3ff00000, 0xc0000000))).format.sample_bits(),
            10u);
  Fields lum = masked(16, 0xffff, 0, 0);
  lum.pf_flags = 0x20000;
  EXPECT_EQ(header(make(lum)).format.sample_bits(), 16u);
  EXPECT_EQ(header(make(lum)).color_layout(), ColorLayout::Gray);
  lum.pf_flags = 0x20001;
  lum.bits = 16, lum.red = 0xff, lum.alpha = 0xff00;
  EXPECT_EQ(header(make(lum)).color_layout(), ColorLayout::GrayA);
  // The widest possible field: its maximum fills all 32 bits.
  EXPECT_EQ(header(make(masked(32, 0xffffffff, 0, 0))).format.sample_bits(), 32u);
  // A single green mask still gives three channels; the missing red and blue do not shrink the
  // layout.
  EXPECT_EQ(header(make(masked(32, 0, 0xff00, 0))).color_layout(), ColorLayout::Rgb);
  EXPECT_EQ(fourcc_text(0x71), "113");
}

TEST(DdsBlocks, Bc1PalettesAndEdgeBlocks) {
  // 5 x 3: two blocks across, one block row. Block 0: white / black four-colour mode, pixels
  // 0..3 take indices 0..3. Block 1: three-colour mode (black <= white), indices 0..3 again.
  const Buffer data =
      cat({colour_half(0xffff, 0x0000, 0xe4), colour_half(0x0000, 0xffff, 0xe4)});
  auto h = read_header(make(block("DXT1", 5, 3), data));
  ASSERT_TRUE(h);
  // Two 8-byte blocks make 16 source bytes, although the image covers only 15 of their 32 pixels.
  auto d = pixel_data(*h, 1, 1000);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->needed, 16u);
  EXPECT_EQ(d->output_bytes, 5u * 3 * 4);
  const Buffer px = u8(make(block("DXT1", 5, 3), data));
  ASSERT_EQ(px.size(), 5u * 3 * 4);
  auto at = [&](int x, int y) { return Buffer(px.begin() + (y * 5 + x) * 4, px.begin() + (y * 5 + x) * 4 + 4); };
  EXPECT_EQ(at(0, 0), (Buffer{255, 255, 255, 255}));
  EXPECT_EQ(at(1, 0), (Buffer{0, 0, 0, 255}));
  // Entry 2 is (2 * 255 + 0 + 1) / 3 = 170, and entry 3 is (255 + 0 + 1) / 3 = 85.
  EXPECT_EQ(at(2, 0), (Buffer{170, 170, 170, 255}));
  EXPECT_EQ(at(3, 0), (Buffer{85, 85, 85, 255}));
  EXPECT_EQ(at(0, 1), (Buffer{255, 255, 255, 255}));  // index 0 everywhere else
  EXPECT_EQ(at(4, 0), (Buffer{0, 0, 0, 255}));        // block 1, pixel 0: colour 0 black
  // Pixel 8 of block 1, on the last image row: it shows that the clipped block lands in the right
  // column on rows below the first.
  EXPECT_EQ(at(4, 2), (Buffer{0, 0, 0, 255}));

  // Three-colour mode: entry 2 is the midpoint, entry 3 transparent black.
  auto three = decode_bc1_colour(colour_half(0x0000, 0xffff, 0xe4).data(), true);
  // (0 + 255 + 1) / 2 = 128: the midpoint rounds up.
  EXPECT_EQ(three[2], (Rgba8{128, 128, 128, 255}));
  EXPECT_EQ(three[3], (Rgba8{0, 0, 0, 0}));
  // Equal colours in BC2/BC3 stay four-colour.
  const Buffer equal = colour_half(0xf800, 0xf800, 0xe4);
  // The same bytes give transparent black when three colours are allowed and opaque red when they
  // are not.
  EXPECT_EQ(decode_bc1_colour(equal.data(), true)[3], (Rgba8{0, 0, 0, 0}));
  EXPECT_EQ(decode_bc1_colour(equal.data(), false)[3], (Rgba8{255, 0, 0, 255}));
  // 5:6:5 expansion rounds to nearest: red 16 -> 132, green 32 -> 130.
  EXPECT_EQ(decode_bc1_colour(colour_half(16 << 11 | 32 << 5, 0, 0).data(), true)[0],
            (Rgba8{132, 130, 0, 255}));
}

TEST(DdsBlocks, Bc2Bc3Bc4Bc5Values) {
  // BC4 palettes in both modes.
  const auto eight = decode_bc4_block(bc4_half(255, 0, kRamp).data());
  // Descending endpoints: entry 2 is (6 * 255 + 3) / 7 = 219 and entry 7 is (255 + 3) / 7 = 36.
  EXPECT_EQ(Buffer(eight.begin(), eight.begin() + 8), (Buffer{255, 0, 219, 182, 146, 109, 73, 36}));
  const auto six = decode_bc4_block(bc4_half(0, 255, kRamp).data());
  // Ascending endpoints: entry 2 is (255 + 2) / 5 = 51, and the last two entries are the constants
  // 0 and 255.
  EXPECT_EQ(Buffer(six.begin(), six.begin() + 8), (Buffer{0, 255, 51, 102, 153, 204, 0, 255}));
  const auto six16 = decode_bc4_block_u16(bc4_half(0, 255, kRamp).data());
  EXPECT_EQ(six16[2], 13107);
  EXPECT_EQ(six16[7], 65535);
  // Gives 56173; widening the 8-bit result 219 would give 56283, so this catches interpolation
  // done at byte precision.
  EXPECT_EQ(decode_bc4_block_u16(bc4_half(255, 0, kRamp).data())[2], (6 * 65535 + 3) / 7);

  // BC3: alpha from a BC4 block, colour four-colour even with equal endpoints.
  const Buffer bc3 = cat({bc4_half(255, 0, kRamp), colour_half(0x001f, 0x001f, 0xffffffff)});
  const Buffer p3 = u8(make(block("DXT5", 4, 4), bc3));
  ASSERT_EQ(p3.size(), 64u);
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(Buffer(p3.begin() + i * 4, p3.begin() + i * 4 + 3), (Buffer{0, 0, 255}));
    EXPECT_EQ(p3[i * 4 + 3], eight[kRamp[i]]);
  }

  // BC2: explicit nibbles, 15 -> 255 and 1 -> 17.
  Buffer bc2 = cat({Buffer{0x1f, 0, 0, 0, 0, 0, 0, 0}, colour_half(0x07e0, 0, 0)});
  const Buffer p2 = u8(make(block("DXT3", 2, 1), bc2));
  EXPECT_EQ(p2, (Buffer{0, 255, 0, 255, 0, 255, 0, 17}));

  // BC5: red and green from two BC4 blocks, blue 0; the 16-bit path widens the endpoints.
  const Buffer bc5 = cat({bc4_half(255, 0, kRamp), bc4_half(0, 255, kRamp)});
  const Buffer p5 = u8(make(block("ATI2", 4, 1), bc5));
  EXPECT_EQ(p5, (Buffer{255, 0, 0, 0, 255, 0, 219, 51, 0, 182, 102, 0}));
  const auto w5 = u16(make(block("BC5U", 4, 1), bc5));
  EXPECT_EQ(w5, (std::vector<std::uint16_t>{65535, 0, 0, 0, 65535, 0, 56173, 13107, 0,
                                            46811, 26214, 0}));
  // BC1 to BC3 through the 16-bit path: every byte times 257.
  const auto w3 = u16(make(block("DXT5", 4, 4), bc3));
  ASSERT_EQ(w3.size(), 64u);
  for (std::size_t i = 0; i < 64; ++i) EXPECT_EQ(w3[i], p3[i] * 257);

  // Block textures ignore the pitch field whatever the flags say, and mipmaps after the top
  // level are never read.
  Fields pitched = block("DXT5", 4, 4);
  pitched.flags |= 0x8;
  // A pitch of 3 is far below the 16-byte block row, so a reader that honoured it would fail with
  // an error.
  pitched.pitch = 3;
  pitched.mips = 3;
  // The 16 extra bytes stand in for a smaller mipmap; the result must equal the decode without
  // them.
  EXPECT_EQ(u8(make(pitched, cat({bc3, Buffer(16, 0x5a)}))), p3);
}

TEST(DdsMasked, ScalingPitchAndShuffles) {
  // 5:6:5, two pixels: (16, 32, 31) and (31, 63, 0).
  const std::uint16_t a = 16 << 11 | 32 << 5 | 31, b = 31 << 11 | 63 << 5;
  const Buffer data{std::uint8_t(a), std::uint8_t(a >> 8), std::uint8_t(b), std::uint8_t(b >> 8)};
  const Fields s565 = masked(16, 0xf800, 0x07e0, 0x001f, 0, 2, 1);
  // Green 32 becomes (32 * 255 + 31) / 63 = 130, while 31 and 63, the field maxima, both reach
  // 255.
  EXPECT_EQ(u8(make(s565, data)), (Buffer{132, 130, 255, 255, 255, 0}));
  EXPECT_EQ(u16(make(s565, data))[0], (16 * 65535 + 15) / 31);

  // Pitch 8 for 2 x 2 pixels of 3 bytes: the padding is skipped, the last row's padding is
  // still needed.
  Fields p = masked(24, 0xff0000, 0xff00, 0xff, 0, 2, 2);
  p.flags |= 0x8;
  p.pitch = 8;
  const Buffer rows{1, 2, 3, 4, 5, 6, 0xee, 0xee, 7, 8, 9, 10, 11, 12, 0xee, 0xee};
  // Blue sits in the lowest byte, so each pixel comes out reversed, and the 0xee padding must not
  // appear.
  EXPECT_EQ(u8(make(p, rows)), (Buffer{3, 2, 1, 6, 5, 4, 9, 8, 7, 12, 11, 10}));
  EXPECT_EQ(error_text(make(p, Buffer(rows.begin(), rows.end() - 1))),
            "malformed DDS: truncated pixel data: 16 bytes needed");
  // One byte short of the 2 * 3 = 6 bytes in a row, the largest pitch that must be refused.
  p.pitch = 5;
  EXPECT_EQ(error_text(make(p, Buffer(64, 0))),
            "malformed DDS: row pitch 5 is smaller than the 6-byte pixel row");

  // Byte-aligned 8-bit RGBA: copy (DXGI 28), shuffle (DXGI 87) and the general path agree.
  const Buffer px{10, 20, 30, 40, 50, 60, 70, 80};
  Fields rgba;
  rgba.width = 2, rgba.height = 1;
  rgba.dx10 = Dx10{28};
  EXPECT_EQ(u8(make(rgba, px)), px);
  rgba.dx10 = Dx10{87};
  EXPECT_EQ(u8(make(rgba, px)), (Buffer{30, 20, 10, 40, 70, 60, 50, 80}));
  rgba.dx10 = Dx10{88};
  // With no alpha field the byte shuffle does not apply, so this runs the general loop on the same
  // bytes.
  EXPECT_EQ(u8(make(rgba, px)), (Buffer{30, 20, 10, 70, 60, 50}));
  const auto wide = u16(make(masked(32, 0xff0000, 0xff00, 0xff, 0xff000000, 2, 1), px));
  // At 16 bits the general loop scales each byte by 257: 30 becomes 7710.
  EXPECT_EQ(wide, (std::vector<std::uint16_t>{7710, 5140, 2570, 10280, 17990, 15420, 12850,
                                              20560}));

  // A 10-bit field of 512 goes straight to 16 bits; absent channels are 0.
  const std::uint32_t v = 512;
  const Buffer ten{std::uint8_t(v), std::uint8_t(v >> 8), 0, 0};
  // (512 * 65535 + 511) / 1023 = 32800. Going through 8 bits would give 128 * 257 = 32896. The
  // last 0 is a present 2-bit alpha whose value is zero, not an absent channel.
  EXPECT_EQ(u16(make(masked(32, 0x3ff, 0, 0, 0xc0000000), ten)),
            (std::vector<std::uint16_t>{32800, 0, 0, 0}));

  // Luminance with alpha.
  Fields la = masked(16, 0xff, 0, 0, 0xff00);
  la.pf_flags = 0x20001;
  EXPECT_EQ(u8(make(la, Buffer{0x33, 0x44})), (Buffer{0x33, 0x44}));
}

TEST(DdsUncompressed16, NarrowingAndTwoChannels) {
  auto le = [](std::initializer_list<std::uint16_t> v) {
    Buffer b;
    for (std::uint16_t s : v) b.insert(b.end(), {std::uint8_t(s), std::uint8_t(s >> 8)});
    return b;
  };
  Fields rgba;
  rgba.dx10 = Dx10{11};
  rgba.width = 1, rgba.height = 1;
  // 128 and 129 sit on either side of the rounding step: (128 + 128) / 257 is 0 and (129 + 128) /
  // 257 is 1.
  EXPECT_EQ(u8(make(rgba, le({65535, 32768, 128, 129}))), (Buffer{255, 128, 0, 1}));
  EXPECT_EQ(u16(make(rgba, le({65535, 32768, 128, 129}))),
            (std::vector<std::uint16_t>{65535, 32768, 128, 129}));
  Fields rg;
  rg.dx10 = Dx10{35};
  rg.width = 2, rg.height = 1;
  // Each pixel gains a blue of 0, so four input samples become six.
  EXPECT_EQ(u8(make(rg, le({65535, 257, 0, 514}))), (Buffer{255, 1, 0, 0, 2, 0}));
  EXPECT_EQ(u16(make(rg, le({65535, 257, 0, 514}))),
            (std::vector<std::uint16_t>{65535, 257, 0, 0, 514, 0}));
}

TEST(DdsLimits, AllocationCeilingAndOverflow) {
  const Buffer file = make(block("DXT1", 5, 3), Buffer(16, 0));
  auto h = read_header(file);
  ASSERT_TRUE(h);
  // 5 * 3 * 4 = 60 bytes are needed: 59 is refused and 60 is accepted, so the ceiling is
  // inclusive.
  auto over = decode_u8(*h, 59);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().fmt(), "decoded texture requires 60 bytes, exceeding limit 59");
  EXPECT_TRUE(decode_u8(*h, 60));
  // BC1 takes the two-pass route at 16 bits, yet the ceiling is compared with the final 120 bytes,
  // not the 60 of the byte pass.
  auto over16 = decode_u16(*h, 119);
  ASSERT_FALSE(over16);
  EXPECT_EQ(over16.error().fmt(), "decoded texture requires 120 bytes, exceeding limit 119");

  // Sizes that no file can hold are refused before anything is allocated.
  auto sized = [](Fields s, std::uint32_t w, std::uint32_t h) {
    s.width = w, s.height = h;
    auto r = read_header(make(s));
    EXPECT_TRUE(r);
    return *r;
  };
  const Fields rgba = masked(32, 0xff, 0xff00, 0xff0000, 0xff000000);
  // 4294967295 * 1000 * 4 fits in 64 bits, so the ceiling refuses it, and does so before the
  // missing pixel data is noticed.
  EXPECT_EQ(decode_u8(sized(rgba, 0xffffffff, 1000), 1 << 20).error().fmt(),
            "decoded texture requires 17179869180000 bytes, exceeding limit 1048576");
  // The source size, (2^32 - 1) squared, still fits in 64 bits, but two bytes per sample push the
  // output past them. With the ceiling at its maximum, only the overflow check can refuse this.
  EXPECT_EQ(decode_u16(sized(masked(8, 0xff, 0, 0), 0xffffffff, 0xffffffff), ~std::uint64_t{0})
                .error()
                .fmt(),
            "malformed DDS: pixel size overflow");
  // 2^30 blocks of 16 bytes across and 2^30 block rows make exactly 2^64, which would wrap to 0
  // and make an empty file look long enough.
  EXPECT_EQ(decode_u8(sized(block("DXT3", 1, 1), 0xffffffff, 0xffffffff), 1).error().fmt(),
            "malformed DDS: pixel data size overflow");
  EXPECT_EQ(Error{Error::AllocationFailed{12}}.fmt(), "cannot allocate 12 bytes for the texture");
}

}  // namespace
}  // namespace tovira_dds
