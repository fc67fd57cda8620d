// OpenEXR files written with the OpenEXR library into memory: channel choice, sample types,
// parts, the display window, and the limit checks on declared sizes.
#include <gtest/gtest.h>

#include <cstring>

#include <fmt/format.h>

#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfIO.h>
#include <ImfMultiPartOutputFile.h>
#include <ImfOutputPart.h>
#include <ImfPartType.h>
#include <ImfTileDescription.h>
#include <ImfTiledOutputPart.h>
#include <half.h>

#include "fixtures.h"
#include "tovira/image-codecs/codecs/exr.h"
#include "tovira/image-codecs/decode.h"
#include "tovira/image-codecs/probe.h"

namespace tovira_image_codecs {
namespace {

using fixtures::Buffer;

class MemoryOut final : public Imf::OStream {
 public:
  MemoryOut() : Imf::OStream("memory") {}
  void write(const char c[], int n) override {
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

struct ChannelSpec {
  std::string name;
  Imf::PixelType type = Imf::HALF;
  float value = 0;  // every sample; pixel index added for the first channel
  int sampling = 1;  // in x and y
};

struct PartSpec {
  int x = 0, y = 0, w = 4, h = 2;
  int display_x = 0, display_y = 0, display_w = 4, display_h = 2;
  std::vector<ChannelSpec> channels;
  Imf::Compression compression = Imf::ZIP_COMPRESSION;
};

Buffer make_exr(const std::vector<PartSpec>& parts) {
  std::vector<Imf::Header> headers;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const PartSpec& p = parts[i];
    Imf::Header h(Imath::Box2i({p.display_x, p.display_y}, {p.display_x + p.display_w - 1, p.display_y + p.display_h - 1}),
                  Imath::Box2i({p.x, p.y}, {p.x + p.w - 1, p.y + p.h - 1}));
    h.compression() = p.compression;
    for (const ChannelSpec& c : p.channels) h.channels().insert(c.name, Imf::Channel(c.type, c.sampling, c.sampling));
    h.setName("part" + std::to_string(i));
    h.setType(Imf::SCANLINEIMAGE);
    headers.push_back(h);
  }
  MemoryOut out;
  {
    Imf::MultiPartOutputFile file(out, headers.data(), int(headers.size()));
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const PartSpec& p = parts[i];
      std::vector<std::vector<std::uint8_t>> store;
      Imf::FrameBuffer fb;
      for (std::size_t c = 0; c < p.channels.size(); ++c) {
        const ChannelSpec& ch = p.channels[c];
        const std::size_t row = std::size_t(p.w / ch.sampling);
        const std::size_t n = row * std::size_t(p.h / ch.sampling);
        const std::size_t size = ch.type == Imf::HALF ? 2 : 4;
        store.emplace_back(n * size);
        for (std::size_t k = 0; k < n; ++k) {
          const float v = ch.value + (c == 0 ? float(k) : 0.0f);
          if (ch.type == Imf::HALF) {
            const half hv(v);
            const std::uint16_t bits = hv.bits();
            std::memcpy(store.back().data() + k * 2, &bits, 2);
          } else if (ch.type == Imf::FLOAT) {
            std::memcpy(store.back().data() + k * 4, &v, 4);
          } else {
            const std::uint32_t u = ch.value < 0 ? 4294967295u : std::uint32_t(v);
            std::memcpy(store.back().data() + k * 4, &u, 4);
          }
        }
        fb.insert(ch.name, Imf::Slice::Make(ch.type, store.back().data(), headers[i].dataWindow(), size, size * row,
                                            ch.sampling, ch.sampling));
      }
      Imf::OutputPart part(file, int(i));
      part.setFrameBuffer(fb);
      part.writePixels(p.h);
    }
  }
  return out.data;
}

CodecResult<CodecImage> decode(const Buffer& b, DecodeLimits l = fixtures::limits()) {
  return decode_by_format(CodecFormat::OpenExr, b, l);
}

// The start of a single-part header: the magic number and version, then one attribute of the
// given name and type that declares `size` bytes, its first bytes, and `rest` zero bytes after.
Buffer one_attribute(const char* name, const char* type, std::uint32_t size,
                     std::initializer_list<std::uint8_t> first, std::size_t rest) {
  Buffer b{0x76, 0x2F, 0x31, 0x01, 2, 0, 0, 0};
  for (const char* text : {name, type}) b.insert(b.end(), text, text + std::strlen(text) + 1);
  for (int k = 0; k < 4; ++k) b.push_back(std::uint8_t(size >> (8 * k)));
  b.insert(b.end(), first);
  b.resize(b.size() + rest, 0);
  return b;
}

TEST(OpenExr, ChannelChoice) {
  const auto names = [](std::initializer_list<const char*> n) {
    exr::ExrHeader h;
    for (const char* s : n) h.channels.push_back({s, exr::SampleKind::Half, 1, 1});
    return h;
  };
  struct Case {
    exr::ExrHeader header;
    std::uint8_t score;
  } cases[] = {
      {names({"B", "G", "R"}), 3},
      {names({"A", "B", "G", "R", "Y"}), 4},
      {names({"BY", "RY", "Y"}), 1},
      {names({"diffuse.B", "diffuse.G", "diffuse.R", "beauty.A", "beauty.B", "beauty.G", "beauty.R"}), 4},
      {names({"Z"}), 1},
      {names({"Z", "depth"}), 0},
      {names({".R", "R.", "layer.RR", "r", "x.G", "x.B"}), 0},
      {names({"A", "Y"}), 2},
  };
  for (const Case& c : cases) EXPECT_EQ(exr::score_exr_part(c.header), c.score) << c.header.channels[0].name;
  EXPECT_EQ(exr::choose_exr_part({cases[0].header, cases[1].header, cases[3].header}), 1u);
}

TEST(OpenExr, RgbInChannelOrderAndHalfSamples) {
  const Buffer file = make_exr({{.channels = {{"B", Imf::HALF, 0.25f}, {"G", Imf::HALF, 0.5f}, {"R", Imf::HALF, 1.0f}}}});
  ASSERT_EQ(sniff_image_format(file), CodecFormat::OpenExr);
  auto r = decode(file);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->layout, ColorLayout::Rgb);
  EXPECT_EQ(r->sample_type, SampleType::F16);
  const auto s = r->f16_samples();
  // Channels are stored B, G, R (sorted); the first listed channel carries the pixel index.
  EXPECT_EQ((*s)[0], half(1.0f).bits());
  EXPECT_EQ((*s)[1], half(0.5f).bits());
  EXPECT_EQ((*s)[2], half(0.25f).bits());
  EXPECT_EQ((*s)[5], half(1.25f).bits());
  EXPECT_TRUE(r->warnings.empty());
  EXPECT_FALSE(r->metadata.resolution);
}

TEST(OpenExr, MixedSampleTypesWidenToFloat) {
  const Buffer file = make_exr({{.w = 1, .h = 1, .display_w = 1, .display_h = 1,
                                 .channels = {{"A", Imf::UINT, -1}, {"Y", Imf::HALF, 0.5f}}}});
  auto r = decode(file);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->layout, ColorLayout::GrayA);
  EXPECT_EQ(r->f32_samples(), (std::vector<float>{0.5f, 4294967296.0f}));
}

TEST(OpenExr, PartsAndDisplayWindow) {
  PartSpec rgb{.channels = {{"R", Imf::HALF, 1}, {"G", Imf::HALF, 1}, {"B", Imf::HALF, 1}}};
  PartSpec rgba{.channels = {{"R", Imf::HALF, 2}, {"G", Imf::HALF, 2}, {"B", Imf::HALF, 2}, {"A", Imf::HALF, 1}}};
  auto r = decode(make_exr({rgb, rgba}));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->layout, ColorLayout::Rgba);
  ASSERT_EQ(r->warnings.size(), 1u);
  const auto& parts = std::get<warning::PartsSkipped>(r->warnings[0]);
  EXPECT_EQ(parts.count, 2u);
  EXPECT_EQ(parts.exact, 1u);

  // 100 x 50 at (10, 20) inside 200 x 100: pasted, zeros around; the probe tells the data window.
  PartSpec placed{.x = 10, .y = 20, .w = 100, .h = 50, .display_w = 200, .display_h = 100,
                  .channels = {{"Y", Imf::FLOAT, 3}}};
  const Buffer file = make_exr({placed});
  EXPECT_EQ(probe_image_size(file), (std::pair<std::uint32_t, std::uint32_t>{100, 50}));
  r = decode(file);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->width, 200u);
  EXPECT_EQ(r->height, 100u);
  const auto f = r->f32_samples();
  EXPECT_EQ((*f)[20 * 200 + 10], 3.0f);
  EXPECT_EQ((*f)[20 * 200 + 9], 0.0f);
  EXPECT_EQ((*f)[69 * 200 + 109], 3.0f + 4999.0f);
  EXPECT_EQ((*f)[70 * 200 + 109], 0.0f);
  ASSERT_EQ(r->warnings.size(), 1u);
  const auto& w = std::get<warning::PlacedInDisplayWindow>(r->warnings[0]);
  EXPECT_EQ(w.display_width, 200u);
  EXPECT_EQ(w.x, 10u);
  EXPECT_EQ(w.y, 20u);
  // One pixel past the display window: kept at data-window size.
  placed.display_w = 109;
  r = decode(make_exr({placed}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->width, 100u);
  EXPECT_TRUE(r->warnings.empty());
}

TEST(OpenExr, SubsampledChannels) {
  // Luminance with subsampled chroma: Y alone is shown, the chroma never matters.
  auto r = decode(make_exr({{.channels = {{"Y", Imf::HALF, 0.5f}, {"RY", Imf::HALF, 0.1f, 2}, {"BY", Imf::HALF, 0.2f, 2}}}}));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->layout, ColorLayout::Gray);
  EXPECT_EQ(r->f16_samples()->at(3), half(3.5f).bits());
  // A selected channel with fewer samples than pixels is refused, not stretched.
  r = decode(make_exr({{.channels = {{"R", Imf::HALF, 1}, {"G", Imf::HALF, 1}, {"B", Imf::HALF, 1, 2}}}}));
  EXPECT_EQ(r.error(), CodecError::malformed(CodecFormat::OpenExr,
                                             "channel sample count mismatch (subsampled channels are unsupported)"));
}

TEST(OpenExr, RefusalsAndLimits) {
  auto r = decode(make_exr({{.channels = {{"Z", Imf::HALF, 1}, {"depth", Imf::HALF, 1}}}}));
  EXPECT_EQ(r.error(), CodecError::unsupported(CodecFormat::OpenExr, "no R/G/B or Y channels"));
  const Buffer rgb = make_exr({{.w = 64, .h = 64, .display_w = 64, .display_h = 64,
                                .channels = {{"R", Imf::FLOAT, 1}, {"G", Imf::FLOAT, 1}, {"B", Imf::FLOAT, 1}}}});
  r = decode(rgb, DecodeLimits{1u << 20, 64 * 64 * 12 - 1, 4096, 4096, true});
  EXPECT_EQ(r.error(), CodecError::limit(fmt::format("{} bytes exceed max_alloc {}", 64 * 64 * 12, 64 * 64 * 12 - 1)));
  // Cut short: the library's read failure.
  Buffer cut = rgb;
  cut.resize(cut.size() - 40);
  r = decode(cut);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CodecError::malformed(CodecFormat::OpenExr, "failed to fill whole buffer"));
  cut.resize(30);
  EXPECT_EQ(decode(cut).error().kind, ErrorKind::Malformed);
  // The file-length estimate: a small file whose header is patched to claim 4096 x 4096 RGBA
  // floats (268435456 bytes); with DWAB compression a quarter of that still fails.
  for (Imf::Compression c : {Imf::ZIP_COMPRESSION, Imf::DWAB_COMPRESSION}) {
    Buffer big = make_exr({{.w = 1, .h = 1, .display_w = 1, .display_h = 1,
                            .channels = {{"R", Imf::FLOAT, 0}, {"G", Imf::FLOAT, 0}, {"B", Imf::FLOAT, 0}, {"A", Imf::FLOAT, 0}},
                            .compression = c}});
    for (const char* name : {"dataWindow", "displayWindow"}) {
      const auto at = std::search(big.begin(), big.end(), name, name + std::strlen(name + 0) + 1);
      ASSERT_NE(at, big.end());
      const std::size_t value = std::size_t(at - big.begin()) + std::strlen(name) + 1 + 6 + 4;  // "box2i", size
      const std::uint8_t max[4] = {0xFF, 0x0F, 0, 0};  // 4095
      std::memcpy(big.data() + value + 8, max, 4);
      std::memcpy(big.data() + value + 12, max, 4);
    }
    const DecodeLimits wide{1ull << 40, 1ull << 40, 65535, 65535, true};
    const std::uint64_t estimate = c == Imf::ZIP_COMPRESSION ? 268435456 : 67108864;
    auto m = exr::read_exr_meta(big, wide);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), CodecError::limit(fmt::format("a {} byte file cannot hold {} bytes of image data",
                                                       big.size(), estimate))) << m.error().text();
  }
}

TEST(OpenExr, PreviewAttributeGuard) {
  // A header walk with a 4 x 4 preview of 8 + 63 bytes fails; 8 + 64 passes.
  for (std::size_t payload : {std::size_t(63), std::size_t(64)}) {
    Buffer b = one_attribute("preview", "preview", std::uint32_t(8 + payload), {4, 0, 0, 0, 4, 0, 0, 0}, payload);
    b.push_back(0);
    EXPECT_EQ(exr::check_exr_preview(b).has_value(), payload == 64);
  }
}

TEST(OpenExr, TileSizeHeldToMaxAlloc) {
  // A 4 x 2 image in 2 x 2 tiles, then the same header claiming tiles of 6,894,082 x 16 (a
  // fuzzer's find): the pixel reader would set aside 2 bytes a sample of such a tile.
  Imf::Header h(4, 2);
  h.channels().insert("Y", Imf::Channel(Imf::HALF));
  h.setTileDescription(Imf::TileDescription(2, 2, Imf::ONE_LEVEL));
  h.setType(Imf::TILEDIMAGE);
  MemoryOut out;
  {
    Imf::MultiPartOutputFile file(out, &h, 1);
    Imf::TiledOutputPart part(file, 0);
    std::vector<half> pixels(8, half(0.5f));
    Imf::FrameBuffer fb;
    fb.insert("Y", Imf::Slice(Imf::HALF, reinterpret_cast<char*>(pixels.data()), sizeof(half), sizeof(half) * 4));
    part.setFrameBuffer(fb);
    part.writeTiles(0, part.numXTiles() - 1, 0, part.numYTiles() - 1);
  }
  const DecodeLimits l{1u << 20, 64u << 20, 4096, 4096, true};
  ASSERT_TRUE(decode(out.data, l));
  Buffer wide = out.data;
  const char* name = "tiledesc";
  const auto at = std::search(wide.begin(), wide.end(), name, name + std::strlen(name) + 1);
  ASSERT_NE(at, wide.end());
  const std::size_t value = std::size_t(at - wide.begin()) + std::strlen(name) + 1 + 4;
  const std::uint8_t x[4] = {0x02, 0x32, 0x69, 0x00}, y[4] = {16, 0, 0, 0};  // 6,894,082 and 16
  std::memcpy(wide.data() + value, x, 4);
  std::memcpy(wide.data() + value + 4, y, 4);
  EXPECT_EQ(decode(wide, l).error(),
            CodecError::limit(fmt::format("{} bytes exceed max_alloc {}", std::uint64_t{6894082} * 16 * 4, l.max_alloc)));
}

TEST(OpenExr, AttributeSizeMustMatchWhatItsTypeHolds) {
  // The pixel reader reads these types at their own length, whatever size the file declares;
  // types it reads by the declared size (a string, an unknown type) take any size.
  struct Case {
    const char* type;
    std::uint32_t size;
    bool accepted;
  };
  for (const Case& c : {Case{"float", 4, true}, Case{"float", 151, false}, Case{"box2i", 16, true},
                        Case{"box2i", 20, false}, Case{"compression", 2, false}, Case{"tiledesc", 9, true},
                        Case{"m44d", 64, false}, Case{"string", 7, true}, Case{"mystery", 3, true}}) {
    const auto r = exr::check_exr_preview(one_attribute("attribute", c.type, c.size, {}, 160));
    EXPECT_EQ(r.has_value(), c.accepted) << c.type << " " << c.size;
    if (!r) {
      EXPECT_EQ(r.error(), CodecError::malformed(CodecFormat::OpenExr, fmt::format("a {} attribute does not match its size", c.type)));
    }
  }
  // A preview of 2 x 2 pixels holds 8 + 16 bytes; 8 more leave the reader inside the attribute.
  EXPECT_EQ(exr::check_exr_preview(one_attribute("preview", "preview", 32, {2, 0, 0, 0, 2, 0, 0, 0}, 40)).error(), CodecError::malformed(CodecFormat::OpenExr, "a preview attribute does not match its size"));
}

TEST(OpenExr, ChannelListMustFillItsSize) {
  // One channel "R" takes 2 + 16 bytes and the list's end one more: 19. A list that ends before
  // its size, or whose end lies past it, is refused before the pixel reader sees the header.
  for (std::uint32_t size : {19u, 18u, 25u}) {
    const auto r = exr::check_exr_preview(
        one_attribute("channels", "chlist", size, {'R', 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0}, 32));
    EXPECT_EQ(r.has_value(), size == 19) << size;
    if (!r) {
      EXPECT_EQ(r.error(), CodecError::malformed(CodecFormat::OpenExr, "a chlist attribute does not match its size"));
    }
  }
  // A fuzzer's find: a 73-byte channel list whose entries, read one by one, end after 44 bytes; the pixel reader
  // took the next bytes for an attribute of 1,667,135,488 bytes and allocated them.
  const Buffer found = {
      0x76, 0x2f, 0x31, 0x01, 0x02, 0x00, 0x00, 0x00, 0x63, 0x68, 0x61, 0x6e, 0x6e, 0x65, 0x6c, 0x73, 0x00, 0x63,
      0x68, 0x6c, 0x69, 0x73, 0x74, 0x00, 0x49, 0x00, 0x00, 0x00, 0x41, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
      0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
      0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
      0x01, 0x65, 0x73, 0x73, 0x69, 0x9e, 0x6f, 0x00, 0x00, 0x00, 0x78, 0x5e, 0x63, 0x68, 0x46, 0xba, 0x82, 0xcd,
      0x9b, 0xb7, 0x21, 0x3c, 0x03, 0x25, 0x35, 0xe5, 0x61, 0x6f, 0x9f, 0xe9, 0x81, 0xbe, 0x52, 0x9b, 0x06, 0x67,
      0x52, 0xbe, 0xbe, 0x4a, 0x20};
  EXPECT_EQ(decode(found).error(), CodecError::malformed(CodecFormat::OpenExr, "a chlist attribute does not match its size"));
  // Files the library writes pass, with one channel and with several.
  EXPECT_TRUE(exr::check_exr_preview(make_exr({{.channels = {{"Y", Imf::HALF, 1}}}})));
  EXPECT_TRUE(decode(make_exr({{.channels = {{"R", Imf::HALF, 1}, {"G", Imf::HALF, 1}, {"B", Imf::HALF, 1}}}})));
}

TEST(OpenExr, AttributeRunningPastTheEnd) {
  // An attribute of a type nobody knows that declares more bytes than follow it: the header walk
  // ends the decode with the reader's own text, before the reader would set the bytes aside. One
  // byte fewer passes the walk.
  for (std::uint32_t extra : {1u, 0u}) {
    const auto r = exr::check_exr_preview(one_attribute("note", "mystery", 10 + extra, {}, 10));
    if (extra == 0) {
      EXPECT_TRUE(r);
    } else {
      EXPECT_EQ(r.error(), CodecError::malformed(CodecFormat::OpenExr, "failed to fill whole buffer"));
    }
  }
  // A fuzzer's find: after a well-formed channel list, an attribute with a one-byte type name
  // that declares 1,677,918,208 bytes in a file of 138.
  const Buffer found = {
      0x76, 0x2f, 0x31, 0x01, 0x02, 0x00, 0x00, 0x00, 0x63, 0x68, 0x61, 0x6e, 0x6e, 0x65, 0x6c, 0x73, 0x00, 0x63,
      0x68, 0x6c, 0x69, 0x73, 0x74, 0x00, 0x49, 0x00, 0x00, 0x00, 0x41, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x42, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x45, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x52, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x63, 0x6f, 0x6d, 0x70, 0x72, 0x65, 0x73,
      0x73, 0x70, 0x72, 0x65, 0x73, 0x73, 0x69, 0x6f, 0x6e, 0x00, 0x01, 0x00, 0x00, 0x00, 0x03, 0x64, 0x61, 0xff,
      0x01, 0x08, 0xd7, 0x01, 0x00, 0x00, 0x00, 0x00, 0x3f, 0xff, 0x00, 0xba};
  EXPECT_EQ(decode(found).error(), CodecError::malformed(CodecFormat::OpenExr, "failed to fill whole buffer"));
}

}  // namespace
}  // namespace tovira_image_codecs
