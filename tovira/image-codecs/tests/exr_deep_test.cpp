// Deep OpenEXR files built byte by byte by a small writer here (scan-line and tiled parts; NONE,
// RLE and ZIPS blocks), plus a few written by the OpenEXR library to show that real files read
// the same: compositing by depth, alpha lanes, channel choice, placement, and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include <fmt/format.h>
#include <zlib.h>

#include <ImfChannelList.h>
#include <ImfDeepFrameBuffer.h>
#include <ImfDeepScanLineOutputFile.h>
#include <ImfDeepTiledOutputFile.h>
#include <ImfHeader.h>
#include <ImfIO.h>
#include <ImfPartType.h>
#include <ImfTileDescription.h>

#include "fixtures.h"
#include "tovira/image-codecs/codecs/exr.h"
#include "tovira/image-codecs/codecs/exr_deep.h"
#include "tovira/image-codecs/decode.h"
#include "tovira/image-codecs/probe.h"

namespace tovira_image_codecs {
namespace {

using fixtures::Buffer;

// Pixel type codes as the EXR channel list stores them; header_of writes them out as they are, and
// make_deep picks each sample's encoding by them.
constexpr int kUint = 0, kHalf = 1, kFloat = 2;

// Writes the lowest byte first whatever the host's byte order, as EXR requires: 0x01020304 becomes
// 04 03 02 01. Negative ints arrive here cast to unsigned, which gives their two's complement
// form.
void put32(Buffer& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(v >> (8 * i)));
}
void put64(Buffer& b, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(std::uint8_t(v >> (8 * i)));
}
// The bits are copied with memcpy, since reading a float through an integer pointer would be
// undefined behaviour.
void putf(Buffer& b, float f) {
  std::uint32_t u;
  std::memcpy(&u, &f, 4);
  put32(b, u);
}
// The closing zero is part of the format: readers find the end of a name by it, and a zero byte
// where a name should start ends the list.
void puts0(Buffer& b, std::string_view s) {
  b.insert(b.end(), s.begin(), s.end());
  b.push_back(0);
}
// Overwrites in place and keeps the size, so offsets recorded in Built stay valid afterwards. All
// four bytes from `at` on must already exist.
void patch32(Buffer& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + std::size_t(i)] = std::uint8_t(v >> (8 * i));
}
void patch64(Buffer& b, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + std::size_t(i)] = std::uint8_t(v >> (8 * i));
}

// Round to nearest even; the test values are exact halves.
std::uint16_t to_half(float f) {
  std::uint32_t u;
  std::memcpy(&u, &f, 4);
  const std::uint32_t sign = (u >> 16) & 0x8000u;
  // Moves the exponent from the float bias 127 to the half bias 15: 0.5 has field 126, giving 14,
  // and comes out as 0x3800. There is no clamping, so inputs must fall in the normal half range
  // (result 1 to 30).
  const int exp = int((u >> 23) & 0xFF) - 127 + 15;
  // Zero has exponent field 0, which would rebias to -112 and fill the result with garbage, so it
  // leaves early with just its sign.
  if (f == 0) return std::uint16_t(sign);
  return std::uint16_t(sign | (std::uint32_t(exp) << 10) | ((u >> 13) & 0x3FF));
}

// The size field is taken from the finished value, which is why callers gather each value in a
// scratch buffer before passing it on.
void attr(Buffer& b, std::string_view name, std::string_view type, const Buffer& value) {
  puts0(b, name);
  puts0(b, type);
  put32(b, std::uint32_t(value.size()));
  b.insert(b.end(), value.begin(), value.end());
}

// The writer's side of the block transform the reader undoes: even bytes first, then byte
// differences.
Buffer split_and_predict(const Buffer& raw) {
  // Rounds up so that an odd length gives its extra byte to the even half: 7 bytes split into 4
  // and 3.
  const std::size_t half = (raw.size() + 1) / 2;
  Buffer t(raw.size());
  for (std::size_t i = 0; i < half; ++i) t[i] = raw[2 * i];
  for (std::size_t i = 0; half + i < raw.size(); ++i) t[half + i] = raw[2 * i + 1];
  Buffer p(t.size());
  // Differences are taken from t, not in place, because each needs the unmodified byte before it.
  // The offset of 128 wraps modulo 256: {10, 20, 30, 40, 50, 60, 70} splits to 10 30 50 70 20 40
  // 60 and becomes 10 148 148 148 78 148 148.
  for (std::size_t i = 0; i < t.size(); ++i) p[i] = i == 0 ? t[0] : std::uint8_t(t[i] - t[i - 1] + 128);
  return p;
}

// A count byte n from 0 to 127 means the next byte repeats n + 1 times; a negative one, -n, means
// n literal bytes follow. So {5, 5, 5, 5, 1, 2} packs to 03 05 FE 01 02. Empty input gives empty
// output.
Buffer rle(const Buffer& in) {
  Buffer out;
  std::size_t i = 0;
  while (i < in.size()) {
    // Capped at 128 because the stored count is run - 1 and has to stay a non-negative signed
    // byte.
    std::size_t run = 1;
    while (i + run < in.size() && in[i + run] == in[i] && run < 128) ++run;
    // A repeat costs two bytes, so shorter runs are left to the literal branch.
    if (run >= 3) {
      out.push_back(std::uint8_t(run - 1));
      out.push_back(in[i]);
      i += run;
      continue;
    }
    // Gathers literals until three equal bytes begin or 127 are taken, the limit that keeps -lit
    // within a signed byte. Since the run here is below 3, the first byte is accepted at once, so
    // lit is at least 1 and the outer loop advances.
    std::size_t lit = 0;
    while (i + lit < in.size() && lit < 127 &&
           !(i + lit + 2 < in.size() && in[i + lit] == in[i + lit + 1] && in[i + lit] == in[i + lit + 2]))
      ++lit;
    out.push_back(std::uint8_t(-int(lit)));
    out.insert(out.end(), in.begin() + std::ptrdiff_t(i), in.begin() + std::ptrdiff_t(i + lit));
    i += lit;
  }
  return out;
}

// `size` goes in as the capacity and comes back as the length used, hence the resize. The check is
// an EXPECT because gtest's ASSERT macros need a function returning void.
Buffer deflate(const Buffer& in) {
  uLongf size = compressBound(uLong(in.size()));
  Buffer out(size);
  EXPECT_EQ(compress2(out.data(), &size, in.data(), uLong(in.size()), 9), Z_OK);
  out.resize(size);
  return out;
}

// Tiny blocks often grow when packed; they are kept packed so the reader's unpacking is what
// the tests see, except a packed block exactly as long as its data, which reads as stored.
Buffer pack(std::uint8_t compression, const Buffer& raw, bool store_raw = false) {
  // Codes other than 1 (RLE) and 2 (ZIPS) leave the bytes alone, so a file that merely names
  // another compression in its header can still be built for the refusal tests.
  if (store_raw || (compression != 1 && compression != 2)) return raw;
  Buffer packed = compression == 1 ? rle(split_and_predict(raw)) : deflate(split_and_predict(raw));
  return packed.size() != raw.size() ? packed : raw;
}

// The type defaults to float, so {"Y"} is a complete channel.
struct Chan {
  std::string name;
  int type = kFloat;
};
using Sample = std::vector<float>;  // one value per channel

// Describes one deep part, which make_deep turns into file bytes. The defaults give a 2 x 1
// uncompressed scan-line part whose display window equals its data window.
struct DeepFile {
  int x = 0, y = 0, w = 2, h = 1;
  int display_x = 0, display_y = 0, display_w = 0, display_h = 0;  // 0: the data window
  // Written in this order in both the header and the sample data; each Sample must hold its values
  // in the same order.
  std::vector<Chan> channels;
  // Needs w * h entries, since make_deep indexes it by position within the data window without
  // checking.
  std::vector<std::vector<Sample>> pixels;  // row-major, empty pixels allowed
  std::uint8_t compression = 0;
  int tile_w = 0, tile_h = 0;  // above 0: a deep tiled part
  std::uint8_t level_mode = 0;
  bool full_tables = false;  // clipped tiles carry a whole-tile count table
  bool store_raw = false;    // blocks stored unpacked whatever the compression
  bool flat_part_first = false;  // a multi-part file whose part 0 is a flat scan-line part
  // Added to the real block count to get both the chunkCount attribute and the number of offset
  // table slots; with -1 the last block is not written at all.
  int chunk_count_delta = 0;
};

// Positions are absolute byte offsets into `bytes`, so a test can damage one field of an otherwise
// valid file with patch32 or patch64.
struct Built {
  Buffer bytes;
  std::size_t table_at = 0;           // the deep part's offset table
  std::vector<std::size_t> chunk_at;  // each deep chunk, in table order
};

Buffer header_of(const DeepFile& s, std::uint64_t chunks, bool multipart) {
  Buffer h, v;
  for (const Chan& c : s.channels) {
    puts0(v, c.name);
    put32(v, std::uint32_t(c.type));
    // One linearity byte and three reserved ones, followed by the x and y sampling rates; a rate
    // of 1 stores every pixel.
    v.insert(v.end(), {0, 0, 0, 0});
    put32(v, 1);
    put32(v, 1);
  }
  // An empty channel name closes the list.
  v.push_back(0);
  attr(h, "channels", "chlist", v);
  attr(h, "compression", "compression", {s.compression});
  // A box2i holds inclusive corners, so the far corner is one less than origin plus size: x = 5
  // with w = 10 is stored as 5 and 14.
  const auto box = [](int x, int y, int w, int ht) {
    Buffer b;
    put32(b, std::uint32_t(x));
    put32(b, std::uint32_t(y));
    put32(b, std::uint32_t(x + w - 1));
    put32(b, std::uint32_t(y + ht - 1));
    return b;
  };
  attr(h, "dataWindow", "box2i", box(s.x, s.y, s.w, s.h));
  attr(h, "displayWindow", "box2i",
       s.display_w > 0 ? box(s.display_x, s.display_y, s.display_w, s.display_h) : box(s.x, s.y, s.w, s.h));
  attr(h, "lineOrder", "lineOrder", {0});
  v.clear();
  putf(v, 1);
  attr(h, "pixelAspectRatio", "float", v);
  v.clear();
  putf(v, 0);
  putf(v, 0);
  attr(h, "screenWindowCenter", "v2f", v);
  v.clear();
  putf(v, 1);
  attr(h, "screenWindowWidth", "float", v);
  const std::string type = s.tile_w > 0 ? "deeptile" : "deepscanline";
  attr(h, "type", "string", Buffer(type.begin(), type.end()));
  v.clear();
  put32(v, 1);
  attr(h, "version", "int", v);
  v.clear();
  put32(v, std::uint32_t(chunks));
  attr(h, "chunkCount", "int", v);
  // The tile description is two 32-bit sizes and one mode byte, 9 bytes in all; scan-line parts
  // must go without it.
  if (s.tile_w > 0) {
    v.clear();
    put32(v, std::uint32_t(s.tile_w));
    put32(v, std::uint32_t(s.tile_h));
    v.push_back(s.level_mode);
    attr(h, "tiles", "tiledesc", v);
  }
  // Parts of a multi-part file need distinct names; the flat part written by make_deep is called
  // "flat".
  if (multipart) attr(h, "name", "string", {'d', 'e', 'e', 'p'});
  // An empty attribute name ends this part's header.
  h.push_back(0);
  return h;
}

// Lays the file out in order: magic and version, headers, offset tables, chunks. The tables are
// written as zeros first and patched as each chunk's position becomes known.
Built make_deep(const DeepFile& s) {
  struct Block {
    int tx, ty, x0, y0, bw, bh;
  };
  std::vector<Block> blocks;
  if (s.tile_w > 0) {
    // Tiles run row by row, which is also the offset table's order. Those at the right and bottom
    // edges shrink to the data window: 3 x 3 in 2 x 2 tiles gives 2 x 2, 1 x 2, 2 x 1 and 1 x 1.
    for (int ty = 0; ty * s.tile_h < s.h; ++ty)
      for (int tx = 0; tx * s.tile_w < s.w; ++tx)
        blocks.push_back({tx, ty, tx * s.tile_w, ty * s.tile_h, std::min(s.tile_w, s.w - tx * s.tile_w),
                          std::min(s.tile_h, s.h - ty * s.tile_h)});
  } else {
    // One line per chunk, which is the block height for NONE, RLE and ZIPS.
    for (int y = 0; y < s.h; ++y) blocks.push_back({0, 0, 0, y, s.w, 1});
  }
  // Added as signed ints before the cast, because the delta can be negative.
  const std::size_t chunks = std::size_t(int(blocks.size()) + s.chunk_count_delta);
  const bool multipart = s.flat_part_first;
  Built out;
  Buffer& b = out.bytes;
  b = {0x76, 0x2F, 0x31, 0x01};
  // Format version 2 with bit 11 marking deep data and bit 12 marking several parts: 0x802 for a
  // single part, 0x1802 for two.
  put32(b, 2u | (1u << 11) | (multipart ? 1u << 12 : 0u));
  Buffer flat_header;
  if (multipart) {
    // A 1 x 1 half-float Y scan-line part ahead of the deep one.
    Buffer v;
    puts0(v, "Y");
    put32(v, kHalf);
    v.insert(v.end(), {0, 0, 0, 0});
    put32(v, 1);
    put32(v, 1);
    v.push_back(0);
    attr(b, "channels", "chlist", v);
    attr(b, "compression", "compression", {0});
    v.clear();
    // Four zeros are the inclusive box (0,0) to (0,0), one pixel.
    for (int i = 0; i < 4; ++i) put32(v, 0);
    attr(b, "dataWindow", "box2i", v);
    attr(b, "displayWindow", "box2i", v);
    attr(b, "lineOrder", "lineOrder", {0});
    v.clear();
    putf(v, 1);
    attr(b, "pixelAspectRatio", "float", v);
    v.clear();
    putf(v, 0);
    putf(v, 0);
    attr(b, "screenWindowCenter", "v2f", v);
    v.clear();
    putf(v, 1);
    attr(b, "screenWindowWidth", "float", v);
    attr(b, "type", "string", {'s', 'c', 'a', 'n', 'l', 'i', 'n', 'e', 'i', 'm', 'a', 'g', 'e'});
    v.clear();
    // The same value 1 serves as both the version and the chunk count.
    put32(v, 1);
    attr(b, "version", "int", v);
    attr(b, "chunkCount", "int", v);
    attr(b, "name", "string", {'f', 'l', 'a', 't'});
    b.push_back(0);
  }
  const Buffer header = header_of(s, chunks, multipart);
  b.insert(b.end(), header.begin(), header.end());
  // In a multi-part file an empty header, a lone zero byte, ends the list of headers; a
  // single-part file has no such byte.
  if (multipart) b.push_back(0);
  std::size_t flat_table = 0;
  if (multipart) {
    // Offset tables follow one another in part order, so the flat part's single slot comes before
    // the deep part's table.
    flat_table = b.size();
    put64(b, 0);
  }
  out.table_at = b.size();
  for (std::size_t i = 0; i < chunks; ++i) put64(b, 0);
  if (multipart) {
    // Patched only now, since the flat chunk starts where the last table ends.
    patch64(b, flat_table, b.size());
    put32(b, 0);  // part
    put32(b, 0);  // y
    put32(b, 2);
    b.insert(b.end(), {0x00, 0x3C});  // 1.0
  }
  // Bounded by both counts: a negative delta leaves fewer slots than blocks, a positive one leaves
  // slots at zero.
  for (std::size_t k = 0; k < blocks.size() && k < chunks; ++k) {
    const Block& blk = blocks[k];
    Buffer table, data;
    const bool clipped = s.tile_w > 0 && (blk.bw < s.tile_w || blk.bh < s.tile_h);
    for (int r = 0; r < blk.bh; ++r) {
      // Counts accumulate along a row and start again at zero on the next, in tiles too. Two
      // pixels with 2 and 0 samples are stored as 2, 2.
      std::uint32_t running = 0;
      std::vector<const std::vector<Sample>*> row;
      for (int c = 0; c < blk.bw; ++c) {
        // Block positions are relative to the data window, as is `pixels`, so s.x and s.y play no
        // part here.
        const std::size_t p = std::size_t((blk.y0 + r) * s.w + blk.x0 + c);
        row.push_back(&s.pixels[p]);
        running += std::uint32_t(s.pixels[p].size());
        put32(table, running);
      }
      // Within a row the data is grouped by channel, not by pixel: two samples with channels A, B,
      // G, R, Z are stored as A A B B G G R R Z Z, 40 bytes as floats.
      for (std::size_t ch = 0; ch < s.channels.size(); ++ch)
        for (const auto* px : row)
          for (const Sample& smp : *px) {
            const float v = smp[ch];
            if (s.channels[ch].type == kHalf) {
              const std::uint16_t hv = to_half(v);
              data.insert(data.end(), {std::uint8_t(hv), std::uint8_t(hv >> 8)});
            } else if (s.channels[ch].type == kUint) {
              // Values for an unsigned channel must not be negative, as converting a negative
              // float to unsigned is undefined.
              put32(data, std::uint32_t(v));
            } else {
              putf(data, v);
            }
          }
    }
    // Pads the table with zeros after the real counts: a 1 x 2 tile in a 2 x 2 grid grows from 8
    // to 16 bytes. This has to happen before packing.
    if (clipped && s.full_tables) table.resize(std::size_t(s.tile_w * s.tile_h) * 4, 0);
    // The count table and the samples are packed separately, so either one may end up stored raw
    // while the other is packed.
    const Buffer packed_table = pack(s.compression, table, s.store_raw);
    const Buffer packed_data = pack(s.compression, data, s.store_raw);
    patch64(b, out.table_at + k * 8, b.size());
    out.chunk_at.push_back(b.size());
    // Chunks start with their part number only in multi-part files, which moves every later field
    // by 4 bytes there.
    if (multipart) put32(b, 1);
    // Tile column and row, then the x and y level, both 0 for a single-level file.
    if (s.tile_w > 0) {
      put32(b, std::uint32_t(blk.tx));
      put32(b, std::uint32_t(blk.ty));
      put32(b, 0);
      put32(b, 0);
    } else {
      // Scan-line chunks carry the absolute y, so the data window's origin is added back.
      put32(b, std::uint32_t(s.y + blk.y0));
    }
    // Three 64-bit sizes: packed table, packed data, unpacked data. The table's unpacked size is
    // not stored. In a single-part scan-line file they sit at 4, 12 and 20 from the chunk start,
    // and the table begins at 28.
    put64(b, packed_table.size());
    put64(b, packed_data.size());
    put64(b, data.size());
    b.insert(b.end(), packed_table.begin(), packed_table.end());
    b.insert(b.end(), packed_data.begin(), packed_data.end());
  }
  return out;
}

CodecResult<CodecImage> decode(const Buffer& b, DecodeLimits l = fixtures::limits()) {
  return decode_by_format(CodecFormat::OpenExr, b, l);
}

// Copies the samples out; the image must hold 32-bit floats, as the pointer is not checked.
std::vector<float> floats(const CodecImage& image) { return *image.f32_samples(); }

// Two samples in one pixel, the far one stored first; a second pixel with none.
DeepFile two_samples(bool with_depth) {
  DeepFile s;
  s.channels = {{"A", kFloat}, {"B", kFloat}, {"G", kFloat}, {"R", kFloat}};
  if (with_depth) s.channels.push_back({"Z", kFloat});
  // Values follow the channel order A, B, G, R, so the far sample is half-covering red and the
  // near one half-covering green. The colours are premultiplied by alpha.
  Sample far = {0.5f, 0, 0, 0.5f}, near = {0.5f, 0, 0.5f, 0};
  if (with_depth) {
    far.push_back(2);
    near.push_back(1);
  }
  s.pixels = {{far, near}, {}};
  return s;
}

// Runs the same pixel through each supported compression, then drops Z so that the stored order
// decides.
TEST(DeepExr, CompositesFrontToBackByDepth) {
  for (std::uint8_t compression : {0, 1, 2}) {
    SCOPED_TRACE(int(compression));
    DeepFile s = two_samples(true);
    s.compression = compression;
    const Buffer file = make_deep(s).bytes;
    ASSERT_EQ(sniff_image_format(file), CodecFormat::OpenExr);
    auto r = decode(file);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->layout, ColorLayout::Rgba);
    EXPECT_EQ(r->sample_type, SampleType::F32);
    ASSERT_EQ(r->width, 2u);
    // Z 1 first: colour (0.25, 0.5, 0), alpha 0.75; then the empty pixel stays all zero.
    const auto f = floats(*r);
    // Green lies in front with alpha 0.5, so red adds (1 - 0.5) * 0.5 = 0.25 to colour and alpha
    // alike. The decoded image has straight alpha, hence the division by 0.75.
    EXPECT_FLOAT_EQ(f[0], 0.25f / 0.75f);
    EXPECT_FLOAT_EQ(f[1], 0.5f / 0.75f);
    EXPECT_FLOAT_EQ(f[2], 0.0f);
    EXPECT_FLOAT_EQ(f[3], 0.75f);
    EXPECT_EQ(std::vector<float>(f.begin() + 4, f.end()), std::vector<float>(4, 0.0f));
    // A data window inside (here: equal to) its display window counts as placed.
    ASSERT_EQ(r->warnings.size(), 2u);
    const auto& placed = std::get<warning::PlacedInDisplayWindow>(r->warnings[0]);
    EXPECT_EQ(placed.display_width, 2u);
    EXPECT_EQ(placed.x, 0u);
    const auto& flat = std::get<warning::DeepFlattened>(r->warnings[1]);
    EXPECT_EQ(flat.format, CodecFormat::OpenExr);
    // The largest number of samples in one pixel, not a total over the file: the placement test
    // has 100 samples, one per pixel, and expects 1.
    EXPECT_EQ(flat.count, 2u);
    EXPECT_TRUE(r->metadata.text.empty());
  }
  // Without Z the stored order is the compositing order.
  auto r = decode(make_deep(two_samples(false)).bytes);
  ASSERT_TRUE(r) << r.error().text();
  const auto f = floats(*r);
  // Red is now in front and keeps its 0.5, while green behind it drops to 0.25; the alpha is the
  // same either way.
  EXPECT_FLOAT_EQ(f[0], 0.5f / 0.75f);
  EXPECT_FLOAT_EQ(f[1], 0.25f / 0.75f);
  EXPECT_FLOAT_EQ(f[3], 0.75f);
}

TEST(DeepExr, AlphaLanesAndChannelChoice) {
  // AR/AG/AB give each colour its own coverage; the output alpha is their mean.
  DeepFile s;
  s.w = 1;
  s.channels = {{"AB"}, {"AG"}, {"AR"}, {"B"}, {"G"}, {"R"}};
  // In channel order AB, AG, AR, B, G, R. Red: 0.5 + (1 - 0.5) * 0.3 = 0.65. Green is fully
  // covered by the first sample and stays 0.2. Blue has no coverage there, so 0.1 + 0.3 = 0.4. All
  // three alphas reach 1, and so does their mean.
  s.pixels = {{{0, 1, 0.5f, 0.1f, 0.2f, 0.5f}, {1, 1, 1, 0.3f, 0.3f, 0.3f}}};
  auto r = decode(make_deep(s).bytes);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->layout, ColorLayout::Rgba);
  auto f = floats(*r);
  EXPECT_FLOAT_EQ(f[0], 0.65f);
  EXPECT_FLOAT_EQ(f[1], 0.2f);
  EXPECT_FLOAT_EQ(f[2], 0.4f);
  EXPECT_FLOAT_EQ(f[3], 1.0f);

  // No alpha at all: the nearest sample (or the first stored one) shows, as Rgb or Gray.
  s.channels = {{"B"}, {"G"}, {"R"}, {"Z"}};
  // Z -1 is nearer than 5, so the second sample wins; stored as B, G, R, it comes out reversed as
  // 0.6, 0.5, 0.4.
  s.pixels = {{{0.1f, 0.2f, 0.3f, 5}, {0.4f, 0.5f, 0.6f, -1}}};
  r = decode(make_deep(s).bytes);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->layout, ColorLayout::Rgb);
  EXPECT_EQ(floats(*r), (std::vector<float>{0.6f, 0.5f, 0.4f}));
  s.channels = {{"Y"}};
  s.pixels = {{{0.7f}, {0.9f}}};
  r = decode(make_deep(s).bytes);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->layout, ColorLayout::Gray);
  EXPECT_EQ(floats(*r), (std::vector<float>{0.7f}));

  // Half-float Y and A with an unsigned Z: gray with alpha, the Z 3 sample first.
  s.channels = {{"A", kHalf}, {"Y", kHalf}, {"Z", kUint}};
  // The sample at Z 3 is opaque, so the one at Z 7 adds nothing, and 0.25 with alpha 1 remains.
  s.pixels = {{{0.5f, 0.5f, 7}, {1, 0.25f, 3}}};
  r = decode(make_deep(s).bytes);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->layout, ColorLayout::GrayA);
  EXPECT_EQ(floats(*r), (std::vector<float>{0.25f, 1.0f}));

  // One channel of any name is gray; layer-prefixed colour channels are not found.
  s.channels = {{"depth"}};
  s.pixels = {{{3.5f}}};
  r = decode(make_deep(s).bytes);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->layout, ColorLayout::Gray);
  EXPECT_EQ(floats(*r), (std::vector<float>{3.5f}));
  // With four channels the rule for a single channel does not apply, and none of the prefixed
  // names matches.
  s.channels = {{"beauty.A"}, {"beauty.B"}, {"beauty.G"}, {"beauty.R"}};
  s.pixels = {{{1, 1, 1, 1}}};
  EXPECT_EQ(decode(make_deep(s).bytes).error(),
            CodecError::unsupported(CodecFormat::OpenExr, "no R/G/B or Y channels in the deep part"));
}

TEST(DeepExr, PlacedInTheDisplayWindow) {
  DeepFile s;
  s.x = s.y = 5;
  s.w = s.h = 10;
  s.display_w = s.display_h = 20;
  s.channels = {{"Y"}};
  // Starts at 1 so that a zero in the output can only be padding around the data window.
  for (int p = 0; p < 100; ++p) s.pixels.push_back({{float(p + 1)}});
  auto r = decode(make_deep(s).bytes);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->width, 20u);
  ASSERT_EQ(r->height, 20u);
  auto f = floats(*r);
  // The data covers columns and rows 5 to 14 of the 20 x 20 output. These check its first and last
  // pixels, then one just left of the first and one just below the last.
  EXPECT_EQ(f[5 * 20 + 5], 1.0f);
  EXPECT_EQ(f[14 * 20 + 14], 100.0f);
  EXPECT_EQ(f[5 * 20 + 4], 0.0f);
  EXPECT_EQ(f[15 * 20 + 14], 0.0f);
  ASSERT_EQ(r->warnings.size(), 2u);
  const auto& placed = std::get<warning::PlacedInDisplayWindow>(r->warnings[0]);
  EXPECT_EQ(placed.display_width, 20u);
  EXPECT_EQ(placed.display_height, 20u);
  EXPECT_EQ(placed.x, 5u);
  EXPECT_EQ(placed.y, 5u);
  EXPECT_EQ(std::get<warning::DeepFlattened>(r->warnings[1]).count, 1u);
  // A display window too wide to paste into leaves the data window as it is.
  s.display_w = 40000;
  r = decode(make_deep(s).bytes);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->width, 10u);
  ASSERT_EQ(r->warnings.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<warning::DeepFlattened>(r->warnings[0]));
  // The header probe does not size deep data.
  EXPECT_EQ(probe_image_size(make_deep(s).bytes).error(),
            CodecError::unsupported(CodecFormat::OpenExr, "no header-only size probe for deep data"));
}

// 3 x 3 in 2 x 2 tiles, so three of the four tiles are clipped; pixel p holds p % 3 opaque
// samples, the last one nearest, worth 10 p + its index.
DeepFile tiled_file() {
  DeepFile s;
  s.w = s.h = 3;
  s.tile_w = s.tile_h = 2;
  s.channels = {{"Y"}, {"Z", kHalf}};
  for (int p = 0; p < 9; ++p) {
    std::vector<Sample> px;
    // Z falls as k rises, so pixel 8 holds 80 at Z 8 and 81 at Z 7 and shows 81. There is no alpha
    // channel, so the nearest sample simply replaces the others.
    for (int k = 0; k < p % 3; ++k) px.push_back({float(10 * p + k), float(8 - k)});
    s.pixels.push_back(px);
  }
  return s;
}

// Each compression is tried with count tables cut to the clipped tile and with tables padded to
// the whole tile; both must give the same image.
TEST(DeepExr, TiledPartsWithClippedTiles) {
  for (std::uint8_t compression : {0, 1, 2})
    for (bool full : {false, true}) {
      SCOPED_TRACE(fmt::format("compression {} full tables {}", compression, full));
      DeepFile s = tiled_file();
      s.compression = compression;
      s.full_tables = full;
      auto r = decode(make_deep(s).bytes);
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->layout, ColorLayout::Gray);
      // Pixels 0, 3 and 6 have no samples and read as 0; the others show their last sample.
      EXPECT_EQ(floats(*r), (std::vector<float>{0, 10, 21, 0, 40, 51, 0, 70, 81}));
    }
  // A block stored unpacked is taken as it is, even in a ZIPS part.
  DeepFile s = tiled_file();
  s.compression = 2;
  s.store_raw = true;
  auto r = decode(make_deep(s).bytes);
  ASSERT_TRUE(r) << r.error().text();
  // Pixel 8 is alone in the 1 x 1 corner tile, the one clipped in both directions.
  EXPECT_EQ(floats(*r)[8], 81.0f);
}

// Keeps the library's output in memory. The library seeks back to fill in its offset table once
// the chunks are written, so writes in the middle have to work as well as appends.
class MemoryOut final : public Imf::OStream {
 public:
  MemoryOut() : Imf::OStream("memory") {}
  void write(const char c[], int n) override {
    // Grows only when the write passes the end; overwriting earlier bytes leaves what follows in
    // place.
    if (pos_ + std::uint64_t(n) > data.size()) data.resize(std::size_t(pos_ + std::uint64_t(n)));
    std::memcpy(data.data() + pos_, c, std::size_t(n));
    pos_ += std::uint64_t(n);
  }
  uint64_t tellp() override { return pos_; }
  void seekp(uint64_t pos) override { pos_ = pos; }
  Buffer data;

 private:
  std::uint64_t pos_ = 0;
};

// Files written by the OpenEXR library: pixel p of a 5 x 3 image holds p % 3 samples, A = 1,
// R = p + the sample's index, G = -p, Z falling so the last sample is nearest.
TEST(DeepExr, ReadsFilesOfTheOpenExrLibrary) {
  constexpr int kW = 5, kH = 3;
  std::vector<std::uint32_t> counts(kW * kH);
  std::vector<std::vector<float>> a(kW * kH), rr(kW * kH), g(kW * kH), z(kW * kH);
  std::vector<float*> pa(kW * kH), pr(kW * kH), pg(kW * kH), pz(kW * kH);
  for (int p = 0; p < kW * kH; ++p) {
    counts[std::size_t(p)] = std::uint32_t(p % 3);
    for (int k = 0; k < p % 3; ++k) {
      a[std::size_t(p)].push_back(1);
      rr[std::size_t(p)].push_back(float(p + k));
      g[std::size_t(p)].push_back(float(-p));
      z[std::size_t(p)].push_back(float(10 - k));
    }
    // Taken after all samples of the pixel are pushed, since growing a vector may move its storage
    // and leave the pointer dangling.
    pa[std::size_t(p)] = a[std::size_t(p)].data();
    pr[std::size_t(p)] = rr[std::size_t(p)].data();
    pg[std::size_t(p)] = g[std::size_t(p)].data();
    pz[std::size_t(p)] = z[std::size_t(p)].data();
  }
  // The slices point into the vectors above rather than copying them, so those must stay alive and
  // unchanged until the pixels are written.
  const auto frame = [&] {
    Imf::DeepFrameBuffer fb;
    fb.insertSampleCountSlice(Imf::Slice(Imf::UINT, reinterpret_cast<char*>(counts.data()), 4, 4 * kW));
    const auto slice = [&](std::vector<float*>& v) {
      // The first two strides step between the per-pixel pointers, along a row and from row to
      // row; the last, 4, steps between the float samples a pointer leads to.
      return Imf::DeepSlice(Imf::FLOAT, reinterpret_cast<char*>(v.data()), sizeof(float*), sizeof(float*) * kW, 4);
    };
    fb.insert("A", slice(pa));
    fb.insert("R", slice(pr));
    fb.insert("G", slice(pg));
    // Blue shares green's samples, so both are expected to be -p.
    fb.insert("B", slice(pg));
    fb.insert("Z", slice(pz));
    return fb;
  };
  const auto header = [&](Imf::Compression c, bool tiled) {
    Imf::Header h(kW, kH);
    h.compression() = c;
    h.setType(tiled ? Imf::DEEPTILE : Imf::DEEPSCANLINE);
    if (tiled) h.setTileDescription(Imf::TileDescription(2, 2, Imf::ONE_LEVEL));
    for (const char* n : {"A", "R", "G", "B", "Z"}) h.channels().insert(n, Imf::Channel(Imf::FLOAT));
    return h;
  };
  std::vector<Buffer> files;
  for (Imf::Compression c : {Imf::ZIPS_COMPRESSION, Imf::RLE_COMPRESSION}) {
    MemoryOut out;
    {
      // The inner scope ends the file object before `out.data` is copied, because the library
      // completes the offset table in its destructor.
      Imf::DeepScanLineOutputFile file(out, header(c, false));
      file.setFrameBuffer(frame());
      file.writePixels(kH);
    }
    files.push_back(out.data);
    MemoryOut tiles;
    {
      Imf::DeepTiledOutputFile file(tiles, header(c, true));
      file.setFrameBuffer(frame());
      // Tile bounds are inclusive; 5 x 3 in 2 x 2 tiles makes 3 columns and 2 rows.
      file.writeTiles(0, file.numXTiles() - 1, 0, file.numYTiles() - 1);
    }
    files.push_back(tiles.data);
  }
  for (const Buffer& file : files) {
    auto r = decode(file);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->layout, ColorLayout::Rgba);
    const auto f = floats(*r);
    for (int p = 0; p < kW * kH; ++p) {
      const int n = p % 3;
      // Every sample is opaque, so only the nearest one shows, with index n - 1: pixel 5 has two
      // samples and reads 6, -5, -5, 1.
      const std::vector<float> want = n == 0 ? std::vector<float>{0, 0, 0, 0}
                                             : std::vector<float>{float(p + n - 1), float(-p), float(-p), 1};
      EXPECT_EQ(std::vector<float>(f.begin() + p * 4, f.begin() + p * 4 + 4), want) << "pixel " << p;
    }
  }
}

// Most cases build a valid file and damage one field at an offset from Built, so the expected
// message comes from that field alone.
TEST(DeepExr, StructuralRefusals) {
  const auto error_of = [](const Buffer& b, DecodeLimits l = fixtures::limits()) {
    auto r = decode(b, l);
    // Returning a word on success makes a file that was wrongly accepted show up plainly in the
    // failed comparison.
    return r ? std::string("decoded") : r.error().text();
  };
  const auto malformed = [](std::string m) { return CodecError::malformed(CodecFormat::OpenExr, std::move(m)).text(); };
  const auto unsupported = [](std::string m) { return CodecError::unsupported(CodecFormat::OpenExr, std::move(m)).text(); };
  DeepFile lines = two_samples(true);
  // Two rows make two chunks, which the duplicate and missing chunk cases need; the second row
  // holds one sample and then an empty pixel.
  lines.h = 2;
  lines.pixels.push_back({{0.5f, 0, 0, 0.5f, 1}});
  lines.pixels.push_back({});

  DeepFile s = lines;
  for (const auto& [code, name] : {std::pair{3, "ZIP16"}, std::pair{4, "PIZ"}}) {
    s.compression = std::uint8_t(code);
    EXPECT_EQ(error_of(make_deep(s).bytes),
              unsupported(fmt::format("deep data with {} compression (NONE, RLE and ZIPS are supported)", name)));
  }
  s = tiled_file();
  s.level_mode = 1;
  EXPECT_EQ(error_of(make_deep(s).bytes), unsupported("deep mip-map or rip-map tiles (single-level tiles are supported)"));

  Built b = make_deep(lines);
  // Slot 1 now points at the first row's chunk, so that row is found twice.
  patch64(b.bytes, b.table_at + 8, b.chunk_at[0]);
  EXPECT_EQ(error_of(b.bytes), malformed("two chunks cover block 0"));
  b = make_deep(lines);
  // Byte 5 exists but lies in the version field, ahead of any chunk.
  patch64(b.bytes, b.table_at, 5);
  EXPECT_EQ(error_of(b.bytes), malformed("chunk offset 5 is outside the chunk area of the file"));
  b = make_deep(lines);
  patch32(b.bytes, b.chunk_at[1], 7);
  EXPECT_EQ(error_of(b.bytes), malformed("scan line block y=7 is outside the data window"));
  b = make_deep(lines);
  // Skips the 4-byte y and the three 64-bit sizes to reach the first count.
  patch32(b.bytes, b.chunk_at[0] + 4 + 24, 3);  // first count above the second: 3, 2
  EXPECT_EQ(error_of(b.bytes), malformed("the sample-count table decreases (malformed cumulative counts)"));
  b = make_deep(lines);
  // The unpacked data size, after y and the two packed sizes. The first row has two samples of
  // five floats, 40 bytes.
  patch64(b.bytes, b.chunk_at[0] + 4 + 16, 41);
  EXPECT_EQ(error_of(b.bytes), malformed("the chunk declares 41 bytes of sample data, the count table implies 40"));
  b = make_deep(lines);
  b.bytes.pop_back();
  EXPECT_EQ(error_of(b.bytes), malformed("deep chunk sizes point past the end of the file"));
  b = make_deep(lines);
  // The table needs two 8-byte slots; cutting at 12 leaves the second one half there.
  b.bytes.resize(b.table_at + 12);
  EXPECT_EQ(error_of(b.bytes), malformed(fmt::format("the offset tables end at byte {}, past the end of the file",
                                                     b.table_at + 16)));

  s = tiled_file();
  b = make_deep(s);
  // Past the tile column and row, so this is the x level.
  patch32(b.bytes, b.chunk_at[1] + 8, 1);
  EXPECT_EQ(error_of(b.bytes), malformed("deep tile at level (1,0); only level 0 exists in a single-level file"));
  b = make_deep(s);
  // Valid columns are 0 and 1 for a width of 3.
  patch32(b.bytes, b.chunk_at[1], 2);
  EXPECT_EQ(error_of(b.bytes), malformed("tile (2,0) is outside the data window"));

  // Multi-part: a flat part 0 ahead of the deep part 1.
  s = lines;
  s.flat_part_first = true;
  b = make_deep(s);
  auto r = decode(b.bytes);
  ASSERT_TRUE(r) << r.error().text();
  // The flat part has no alpha, so 0.75 shows that the deep part was the one decoded.
  EXPECT_FLOAT_EQ(floats(*r)[3], 0.75f);
  patch32(b.bytes, b.chunk_at[0], 0);
  EXPECT_EQ(error_of(b.bytes), malformed("chunk declares part 0, expected 1"));
  // The library counts chunks from the part's geometry; a header list claiming one chunk fewer
  // leaves a block uncovered.
  s.chunk_count_delta = -1;
  b = make_deep(s);
  auto meta = exr::read_exr_meta(b.bytes, fixtures::limits());
  ASSERT_TRUE(meta) << meta.error().text();
  ASSERT_EQ(meta->parts.size(), 2u);
  // Two scan lines need two chunks. The table in this file has one slot, and the header given to
  // read_deep_exr must agree with it for the missing block to be noticed.
  meta->parts[1].chunk_count = 1;
  EXPECT_EQ(exr::read_deep_exr(b.bytes, meta->parts, true, fixtures::limits()).error().text(),
            malformed("1 of 2 chunks are missing from the offset table"));

  // Every sample together above max_alloc, after the header checks have passed: 2 pixels of
  // four one-channel samples need 32 bytes.
  s = DeepFile{};
  s.display_x = 100;
  s.display_w = s.display_h = 1;
  s.channels = {{"Y"}};
  s.pixels = {{{1}, {2}, {3}, {4}}, {{1}, {2}, {3}, {4}}};
  // The second field is max_alloc, set to 16; 8 samples of 4 bytes come to 32.
  EXPECT_EQ(error_of(make_deep(s).bytes, DecodeLimits{1u << 20, 16, 4096, 4096, true}),
            CodecError::limit("deep samples need 32 bytes, exceeding max_alloc 16").text());

  exr::ExrHeader flat;
  flat.data_width = flat.data_height = 1;
  // b still holds a file with a deep part, so the refusal comes from the header list passed in,
  // not from the bytes.
  EXPECT_EQ(exr::read_deep_exr(b.bytes, {flat}, false, fixtures::limits()).error().text(),
            unsupported("the file has no deep part"));
}

TEST(DeepExr, UnpackBlocks) {
  const auto unpack = [](std::uint8_t c, const Buffer& packed, std::uint64_t expected) {
    return exr::unpack_deep_block(c, packed, expected, "the deep sample data");
  };
  const auto malformed = [](std::string m) {
    return CodecError::malformed(CodecFormat::OpenExr, "the deep sample data: " + std::move(m));
  };
  // As long as its unpacked size: stored, whatever the compression.
  EXPECT_EQ(*unpack(1, {1, 2, 3}, 3), (Buffer{1, 2, 3}));
  EXPECT_EQ(*unpack(2, {1, 2, 3}, 3), (Buffer{1, 2, 3}));
  // An odd length exercises the split where the even half is one byte longer.
  const Buffer odd = {10, 20, 30, 40, 50, 60, 70};
  EXPECT_EQ(*unpack(1, rle(split_and_predict(odd)), odd.size()), odd);
  EXPECT_EQ(*unpack(2, deflate(split_and_predict(odd)), odd.size()), odd);

  // Each packed length differs from `expected`; equal lengths would be taken as stored data before
  // any unpacking. Among the RLE cases, 0x05 lacks the byte to repeat, 0xFD (-3) wants three
  // literals but has one, 0x09 would write ten bytes where 4 fit, and 0x01 writes only two.
  struct Case {
    std::uint8_t compression;
    Buffer packed;
    std::uint64_t expected;
    CodecError error;
  } cases[] = {
      {0, {1, 2, 3}, 4, malformed("expected 4 uncompressed bytes, found 3")},
      {1, {0x05}, 10, malformed("RLE run points past the compressed data")},
      {1, {0xFD, 1}, 10, malformed("RLE run points past the compressed data")},
      {1, {0x09, 7}, 4, malformed("RLE data expands past 4 bytes")},
      {1, {0x01, 7}, 4, malformed("RLE data expands to 2 bytes, expected 4")},
      {2, {1, 2, 3, 4, 5}, 10, malformed("zlib data is malformed")},
      {2, deflate(Buffer(20, 9)), 10, malformed("zlib data expands past 10 bytes")},
      {2, deflate(Buffer(5, 9)), 10, malformed("zlib data expands to 5 bytes, expected 10")},
      {4, {1}, 10,
       CodecError::unsupported(CodecFormat::OpenExr, "deep data with PIZ compression (NONE, RLE and ZIPS are supported)")},
  };
  for (const Case& c : cases) {
    auto r = unpack(c.compression, c.packed, c.expected);
    // Stops here on an unexpected success, since the next line may only read error() from a failed
    // result.
    ASSERT_FALSE(r) << int(c.compression) << " " << c.error.message;
    EXPECT_EQ(r.error(), c.error);
  }
  // A truncated zlib stream ends short.
  Buffer cut = deflate(Buffer(40000, 3));
  cut.resize(cut.size() / 2);
  // Only the kind is compared, so the wording for a truncated stream is left open.
  EXPECT_EQ(unpack(2, cut, 40000).error().kind, ErrorKind::Malformed);
}

}  // namespace
}  // namespace tovira_image_codecs
