/*
 * Checks the JPEG 2000 decoder against codestreams made on the spot by OpenJPEG's encoder and JP2
 * boxes written by hand. encode turns component samples into a bare codestream through an
 * in-memory sink; jp2 puts the signature, file type and header boxes in front of it. Tests then
 * decode either form and compare pixels, or patch bytes at known offsets and compare the refusal.
 * Encoding is lossless and skips the colour transform, which is why expected pixels can be
 * computed from the input samples.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <openjpeg.h>

#include <cstring>
#include <string>
#include <vector>

#include "fixtures.h"
#include "tovira/image-codecs/codecs/jp2.h"
#include "tovira/image-codecs/decode.h"

namespace tovira_image_codecs {
namespace {

using fixtures::Buffer;

// One image plane as handed to encode. The number of samples has to agree with the subsampled
// size, because encode copies them into a plane allocated from w / dx and h / dy.
struct Component {
  std::uint32_t prec = 8;
  bool sgnd = false;
  std::uint32_t dx = 1, dy = 1;
  std::vector<int> samples;  // (w / dx) x (h / dy), row-major
};

// A growable file in memory. pos is separate from the size because the encoder may move back and
// overwrite earlier bytes.
struct Sink {
  Buffer bytes;
  std::size_t pos = 0;
};

OPJ_SIZE_T sink_write(void* data, OPJ_SIZE_T n, void* user) {
  auto* s = static_cast<Sink*>(user);
  // Grows just when the write passes the end, so a write after a seek backwards replaces bytes in
  // place and keeps what follows.
  if (s->pos + n > s->bytes.size()) s->bytes.resize(s->pos + n);
  std::memcpy(s->bytes.data() + s->pos, data, n);
  s->pos += n;
  return n;
}
OPJ_OFF_T sink_skip(OPJ_OFF_T n, void* user) {
  auto* s = static_cast<Sink*>(user);
  s->pos += std::size_t(n);
  // Skipping past the end fills the gap with zeros, so the next write lands at the right offset.
  if (s->pos > s->bytes.size()) s->bytes.resize(s->pos);
  return n;
}
OPJ_BOOL sink_seek(OPJ_OFF_T to, void* user) {
  auto* s = static_cast<Sink*>(user);
  // The target is absolute, unlike the relative distance given to sink_skip.
  s->pos = std::size_t(to);
  if (s->pos > s->bytes.size()) s->bytes.resize(s->pos);
  return OPJ_TRUE;
}

// A lossless codestream written by OpenJPEG's encoder, without the colour transform so that
// every component comes back as it was written.
Buffer encode(std::uint32_t w, std::uint32_t h, const std::vector<Component>& comps) {
  std::vector<opj_image_cmptparm_t> params(comps.size());
  for (std::size_t i = 0; i < comps.size(); ++i) {
    params[i] = {};
    params[i].dx = comps[i].dx;
    params[i].dy = comps[i].dy;
    // Integer division, so w and h should be multiples of the subsampling steps: a width of 4 with
    // dx 2 gives 2 samples a row.
    params[i].w = w / comps[i].dx;
    params[i].h = h / comps[i].dy;
    params[i].prec = comps[i].prec;
    params[i].sgnd = comps[i].sgnd;
  }
  opj_image_t* image =
      opj_image_create(OPJ_UINT32(comps.size()), params.data(), OPJ_CLRSPC_UNSPECIFIED);
  // opj_image_create sizes the component planes but leaves the image area to the caller, and the
  // encoder takes the picture size from these four values.
  image->x0 = image->y0 = 0;
  image->x1 = w;
  image->y1 = h;
  for (std::size_t i = 0; i < comps.size(); ++i)
    for (std::size_t k = 0; k < comps[i].samples.size(); ++k)
      image->comps[i].data[k] = comps[i].samples[k];
  opj_cparameters_t cp;
  opj_set_default_encoder_parameters(&cp);
  // A single layer with rate 0 keeps all the data, which makes the result lossless. One resolution
  // means no wavelet decomposition, so images as small as 2 x 1 encode without trouble.
  cp.tcp_numlayers = 1;
  cp.tcp_rates[0] = 0;
  cp.cp_disto_alloc = 1;
  cp.numresolution = 1;
  // With the transform on, the first three components would be mixed before coding, and
  // three-component files would no longer be plain independent planes.
  cp.tcp_mct = 0;
  // OPJ_CODEC_J2K writes a raw codestream without boxes; the tests add the JP2 container
  // themselves.
  opj_codec_t* codec = opj_create_compress(OPJ_CODEC_J2K);
  EXPECT_TRUE(opj_setup_encoder(codec, &cp, image));
  Sink sink;
  opj_stream_t* stream = opj_stream_create(1 << 16, OPJ_FALSE);
  // The sink lives on this stack frame and no free function is given, so OpenJPEG must not outlive
  // it; the stream is destroyed before the function returns.
  opj_stream_set_user_data(stream, &sink, nullptr);
  opj_stream_set_write_function(stream, sink_write);
  opj_stream_set_skip_function(stream, sink_skip);
  opj_stream_set_seek_function(stream, sink_seek);
  // These three calls depend on their order: headers first, then the tile data, then the end of
  // the codestream and the final flush. sink.bytes is complete only after the last one.
  EXPECT_TRUE(opj_start_compress(codec, image, stream));
  EXPECT_TRUE(opj_encode(codec, stream));
  EXPECT_TRUE(opj_end_compress(codec, stream));
  opj_stream_destroy(stream);
  opj_destroy_codec(codec);
  opj_image_destroy(image);
  return sink.bytes;
}

void put32(Buffer& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(std::uint8_t(v >> s));
}
void put16(Buffer& b, std::uint16_t v) {
  b.push_back(std::uint8_t(v >> 8));
  b.push_back(std::uint8_t(v));
}

// Unlike an IFF chunk, a box counts its own 8-byte header in its length and has no padding: empty
// content gives length 8. type must have at least four characters.
Buffer box(const char* type, const Buffer& content) {
  Buffer b;
  put32(b, std::uint32_t(content.size() + 8));
  b.insert(b.end(), type, type + 4);
  b.insert(b.end(), content.begin(), content.end());
  return b;
}
Buffer cat(std::initializer_list<Buffer> parts) {
  Buffer b;
  for (const Buffer& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

Buffer ihdr(std::uint32_t w, std::uint32_t h, std::uint16_t nc) {
  Buffer c;
  // Height comes before width in this box. The first 7 is the bit depth minus one, so the header
  // describes 8-bit components.
  put32(c, h);
  put32(c, w);
  put16(c, nc);
  c.insert(c.end(), {7, 7, 0, 0});
  return box("ihdr", c);
}
Buffer colr(std::uint32_t enumcs) {
  // Method 1 means an enumerated colour space follows. The tests use 16 for sRGB, 17 for grey, 18
  // for sYCC and 12 for CMYK.
  Buffer c{1, 0, 0};
  put32(c, enumcs);
  return box("colr", c);
}
Buffer colr_icc(const Buffer& profile) {
  // Method 2 means the rest of the box is an ICC profile.
  Buffer c{2, 0, 0};
  c.insert(c.end(), profile.begin(), profile.end());
  return box("colr", c);
}
// A bare 128-byte ICC header without tags: its own size in the first four bytes, the colour space
// at 16 and the signature at 36. space must supply four characters, hence the trailing blank in
// "RGB ".
Buffer fake_icc(const char* space) {
  Buffer p(128, 0);
  p[3] = 128;
  std::memcpy(&p[16], space, 4);
  std::memcpy(&p[36], "acsp", 4);
  return p;
}
// An entry is channel, type, association. Type 0 is colour and 1 is opacity; associations count
// colours from 1, and 0 stands for the whole image.
Buffer cdef(std::initializer_list<std::array<std::uint16_t, 3>> entries) {
  Buffer c;
  put16(c, std::uint16_t(entries.size()));
  for (const auto& e : entries)
    for (std::uint16_t v : e) put16(c, v);
  return box("cdef", c);
}

const Buffer kSignature{0, 0, 0, 12, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A};
Buffer ftyp() {
  Buffer c;
  c.insert(c.end(), {'j', 'p', '2', ' ', 0, 0, 0, 0, 'j', 'p', '2', ' '});
  return box("ftyp", c);
}

// extra goes between the header and the codestream, so a second jp2c passed there comes first in
// the file.
Buffer jp2(const Buffer& header_children, const Buffer& codestream, const Buffer& extra = {}) {
  return cat({kSignature, ftyp(), box("jp2h", header_children), extra, box("jp2c", codestream)});
}

std::vector<int> ramp(std::size_t n, int start, int step) {
  std::vector<int> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = start + int(i) * step;
  return v;
}

// Calls the JP2 decoder directly; tests that should also cover the dispatch use decode_by_format
// instead.
CodecResult<CodecImage> decode(const Buffer& b, DecodeLimits l = fixtures::limits()) {
  return jp2::decode_jp2(b, l);
}

void expect_error(const CodecResult<CodecImage>& r, ErrorKind kind, const std::string& message) {
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, kind) << r.error().message;
  EXPECT_EQ(r.error().message, message);
}

TEST(Jp2, BareCodestreamGrayScalesEveryPrecisionToEightBits) {
  struct Case {
    std::uint32_t prec;
    bool sgnd;
    std::vector<int> in;
    std::vector<std::uint8_t> out;
  };
  // Signed samples are shifted up by half the range, then scaled to 255 with rounding to nearest.
  // For 12 bits, -1 becomes 2047 and 2047 x 255 / 4095 = 127.47 gives 127, while 0 becomes 2048
  // and 127.53 gives 128. For 4 bits the factor is 17, so 8 gives 136.
  const std::vector<Case> cases = {
      {8, false, {0, 1, 128, 255}, {0, 1, 128, 255}},
      {16, false, {0, 257, 32896, 65535}, {0, 1, 128, 255}},
      {4, false, {0, 1, 8, 15}, {0, 17, 136, 255}},
      {12, true, {-2048, -1, 0, 2047}, {0, 127, 128, 255}},
      {8, true, {-128, 0, 1, 127}, {0, 128, 129, 255}},
  };
  for (const Case& c : cases) {
    const Buffer cs = encode(2, 2, {{c.prec, c.sgnd, 1, 1, c.in}});
    auto r = decode_by_format(CodecFormat::Jp2, cs, fixtures::limits());
    ASSERT_TRUE(r) << c.prec << " " << r.error().text();
    EXPECT_EQ(r->layout, ColorLayout::Gray);
    EXPECT_EQ(r->sample_type, SampleType::U8);
    EXPECT_EQ(r->pixels, c.out) << c.prec << (c.sgnd ? " signed" : "");
    EXPECT_FALSE(r->icc_profile);
  }
}

TEST(Jp2, BareCodestreamInfersRgbFromThreeComponentsAndUpsamplesChroma) {
  // 4x2 luma, chroma halved in both directions: each chroma sample covers a 2x2 cell.
  const Buffer cs = encode(4, 2, {{8, false, 1, 1, ramp(8, 10, 10)},
                                  {8, false, 2, 2, {100, 200}},
                                  {8, false, 2, 2, {1, 2}}});
  auto r = decode(cs);
  ASSERT_TRUE(r) << r.error().text();
  // Subsampled chroma does not make the decoder assume YCC: the samples are passed on unconverted,
  // and the first pixel stays 10, 100, 1.
  EXPECT_EQ(r->layout, ColorLayout::Rgb);
  ASSERT_EQ(r->width, 4u);
  ASSERT_EQ(r->height, 2u);
  const std::vector<std::uint8_t> want = {
      10, 100, 1, 20, 100, 1, 30, 200, 2, 40, 200, 2,
      50, 100, 1, 60, 100, 1, 70, 200, 2, 80, 200, 2};
  EXPECT_EQ(r->pixels, want);
}

TEST(Jp2, PaletteResolvedThroughHandWrittenHeaderBoxes) {
  const Buffer cs = encode(2, 2, {{8, false, 1, 1, {0, 1, 2, 3}}});
  Buffer pclr;
  // Layout: a two-byte entry count, the column count, one depth byte per column (7 means 8 bits
  // unsigned), then the entries row by row. The patches below rely on these offsets.
  put16(pclr, 4);
  pclr.insert(pclr.end(), {3, 7, 7, 7});
  pclr.insert(pclr.end(), {255, 0, 0, 0, 255, 0, 0, 0, 255, 9, 99, 199});
  // Three four-byte entries: component 0, mapping type 1 (through the palette), then column 0, 1
  // or 2. Cutting the box to 8 bytes leaves two entries for three columns.
  const Buffer cmap{0, 0, 1, 0, 0, 0, 1, 1, 0, 0, 1, 2};
  const Buffer file =
      jp2(cat({ihdr(2, 2, 1), colr(16), box("pclr", pclr), box("cmap", cmap)}), cs);
  auto r = decode_by_format(CodecFormat::Jp2, file, fixtures::limits());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->layout, ColorLayout::Rgb);
  // The samples are 0, 1, 2, 3 in order, so the pixels equal the palette entries as written.
  const std::vector<std::uint8_t> want = {255, 0, 0, 0, 255, 0, 0, 0, 255, 9, 99, 199};
  EXPECT_EQ(r->pixels, want);

  // The same palette with a mapping of two entries, and with a signed column.
  expect_error(decode(jp2(cat({ihdr(2, 2, 1), colr(16), box("pclr", pclr),
                               box("cmap", Buffer(cmap.begin(), cmap.begin() + 8))}),
                          cs)),
               ErrorKind::Malformed, "invalid JP2 palette");
  Buffer signed_pclr = pclr;
  // Byte 4 is the depth of the second column, and its top bit marks the column as signed.
  signed_pclr[4] = 0x87;
  expect_error(decode(jp2(cat({ihdr(2, 2, 1), colr(16), box("pclr", signed_pclr),
                               box("cmap", cmap)}),
                          cs)),
               ErrorKind::Malformed, "invalid JP2 palette");
  // The palette's expansion is held to max_alloc before the decoder runs.
  Buffer long_pclr = pclr;
  // Byte 1 is the low byte of the entry count. The box now claims 100 entries but holds four, and
  // the limit still has to be what refuses it.
  long_pclr[1] = 100;
  DecodeLimits tight = fixtures::limits();
  // One byte below the 6 x 100 x 8 = 4800 bytes needed.
  tight.max_alloc = (3 + 3) * 100 * 8 - 1;
  expect_error(decode(jp2(cat({ihdr(2, 2, 1), colr(16), box("pclr", long_pclr),
                               box("cmap", cmap)}),
                          cs),
                      tight),
               ErrorKind::LimitExceeded, "JP2 palette exceeds max_alloc");
  // A palette whose columns do not give the colour space's channels.
  expect_error(decode(jp2(cat({ihdr(2, 2, 1), colr(17), box("pclr", pclr), box("cmap", cmap)}),
                          cs)),
               ErrorKind::Malformed, "JP2 palette columns do not match output channels");
}

TEST(Jp2, ColourSpacesAndAlphaFromChannelDefinitions) {
  // The tens digit names the component and the units digit the pixel, so a swapped channel shows
  // at once in the output.
  const auto comp = [](int base) { return Component{8, false, 1, 1, ramp(4, base, 1)}; };
  const Buffer rgba = encode(2, 2, {comp(10), comp(20), comp(30), comp(40)});
  const Buffer rgb = encode(2, 2, {comp(10), comp(20), comp(30)});

  // Opacity last, colours in file order 2, 0, 1 with associations 3, 1, 2.
  auto r = decode(jp2(cat({ihdr(2, 2, 4), colr(16),
                           cdef({{2, 0, 3}, {0, 0, 1}, {1, 0, 2}, {3, 1, 0}})}),
                      rgba));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->layout, ColorLayout::Rgba);
  // The associations tie channels 0, 1 and 2 to red, green and blue, so pixels follow the
  // component order although the entries are listed as 2, 0, 1.
  EXPECT_EQ((std::vector<std::uint8_t>(r->pixels.begin(), r->pixels.begin() + 8)),
            (std::vector<std::uint8_t>{10, 20, 30, 40, 11, 21, 31, 41}));

  r = decode(jp2(cat({ihdr(2, 2, 3), colr(16), cdef({{2, 0, 3}, {0, 0, 1}, {1, 0, 2}})}), rgb));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->layout, ColorLayout::Rgb);

  r = decode(jp2(cat({ihdr(2, 2, 4), colr(12)}), rgba));
  ASSERT_TRUE(r) << r.error().text();
  // The same four components without channel definitions: the enumerated space alone makes the
  // fourth one black ink instead of alpha, and the values are not converted.
  EXPECT_EQ(r->layout, ColorLayout::Cmyk);
  EXPECT_EQ((std::vector<std::uint8_t>(r->pixels.begin(), r->pixels.begin() + 4)),
            (std::vector<std::uint8_t>{10, 20, 30, 40}));

  // Opacity not last, or opacity associated with a colour.
  for (const Buffer& bad : {cdef({{0, 1, 0}, {1, 0, 1}, {2, 0, 2}, {3, 0, 3}}),
                            cdef({{0, 0, 1}, {1, 0, 2}, {2, 0, 3}, {3, 1, 1}})})
    expect_error(decode(jp2(cat({ihdr(2, 2, 4), colr(16), bad}), rgba)), ErrorKind::Malformed,
                 "JP2 channel definitions do not match output channels");

  // sYCC is converted to RGB: neutral chroma leaves grey, full Cr pushes red.
  const Buffer ycc = encode(2, 1, {{8, false, 1, 1, {100, 100}}, {8, false, 1, 1, {128, 128}},
                                   {8, false, 1, 1, {128, 255}}});
  r = decode(jp2(cat({ihdr(2, 1, 3), colr(18)}), ycc));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->layout, ColorLayout::Rgb);
  EXPECT_EQ(r->pixels[0], 100);
  EXPECT_EQ(r->pixels[1], 100);
  EXPECT_EQ(r->pixels[2], 100);
  // Red is 100 + 1.402 x 127, about 278, and clamps to 255. The same Cr pulls green well below
  // 100.
  EXPECT_EQ(r->pixels[3], 255);
  EXPECT_LT(r->pixels[4], 100);

  // e-YCC is refused, as is an unknown enumeration.
  for (std::uint32_t cs : {24u, 99u})
    expect_error(decode(jp2(cat({ihdr(2, 2, 3), colr(cs)}), rgb)), ErrorKind::Unsupported,
                 "unsupported JPEG 2000 color space");
}

TEST(Jp2, IccProfileKeptOrRefusedByItsChannelCount) {
  const Buffer rgb = encode(2, 2, {{8, false, 1, 1, ramp(4, 0, 1)},
                                   {8, false, 1, 1, ramp(4, 0, 1)},
                                   {8, false, 1, 1, ramp(4, 0, 1)}});
  const Buffer profile = fake_icc("RGB ");
  auto r = decode(jp2(cat({ihdr(2, 2, 3), colr_icc(profile)}), rgb));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->layout, ColorLayout::Rgb);
  ASSERT_TRUE(r->icc_profile);
  EXPECT_EQ(*r->icc_profile, profile);
  // The profile names a two-channel space while the codestream has three components.
  expect_error(decode(jp2(cat({ihdr(2, 2, 3), colr_icc(fake_icc("2CLR"))}), rgb)),
               ErrorKind::Unsupported, "unsupported JPEG 2000 color space");
  // A profile over 4 MiB is refused from the box alone.
  Buffer huge = fake_icc("RGB ");
  // 5 MiB in the box, while the size field inside the profile still says 128, so the limit has to
  // go by the actual length.
  huge.resize(5 << 20);
  expect_error(decode(jp2(cat({ihdr(2, 2, 3), colr_icc(huge)}), rgb)), ErrorKind::Unsupported,
               "ICC profile exceeds 4 MiB limit");
}

TEST(Jp2, ContainerAndCodestreamRulesRefuseBeforeDecoding) {
  const Buffer cs = encode(2, 2, {{8, false, 1, 1, {1, 2, 3, 4}}});
  const Buffer header = cat({ihdr(2, 2, 1), colr(17)});
  const Buffer jp2c = box("jp2c", cs);
  // Patches a copy of the valid codestream, so a case starts from a file that decodes.
  auto siz = [&](auto patch) {
    Buffer b = cs;
    patch(b);
    return b;
  };
  auto set32 = [](Buffer& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = std::uint8_t(v >> (24 - 8 * i));
  };
  struct Case {
    const char* name;
    Buffer file;
    ErrorKind kind;
    std::string message;
  };
  // In the codestream cases, byte 5 is the low byte of the SIZ segment length; adding 3 makes room
  // for a second component that the component count does not mention. Offset 16 is the horizontal
  // image offset: set to 2 in an image that ends at 2, it leaves a width of 0.
  const std::vector<Case> cases = {
      {"one byte", {0xFF}, ErrorKind::Malformed, "invalid codestream SIZ"},
      {"two codestreams", jp2(header, cs, jp2c), ErrorKind::Unsupported,
       "unsupported color space or JPX content"},
      {"fragment table", jp2(header, cs, box("ftbl", {})), ErrorKind::Unsupported,
       "unsupported color space or JPX content"},
      {"nested asoc with a codestream", jp2(header, cs, box("asoc", box("asoc", jp2c))),
       ErrorKind::Unsupported, "unsupported color space or JPX content"},
      {"no header", cat({kSignature, ftyp(), jp2c}), ErrorKind::Malformed,
       "invalid JP2 header boxes"},
      {"two headers", cat({kSignature, ftyp(), box("jp2h", header), box("jp2h", header), jp2c}),
       ErrorKind::Malformed, "invalid JP2 header boxes"},
      {"two channel definitions",
       jp2(cat({header, cdef({{0, 0, 1}}), cdef({{0, 0, 1}})}), cs), ErrorKind::Malformed,
       "invalid JP2 header boxes"},
      {"no codestream", cat({kSignature, ftyp(), box("jp2h", header)}), ErrorKind::Malformed,
       "invalid codestream SIZ"},
      {"Lsiz disagrees with Csiz", siz([](Buffer& b) { b[5] += 3; }), ErrorKind::Malformed,
       "invalid codestream SIZ"},
      {"a million tiles", siz([&](Buffer& b) {
         // Offsets 8 and 12 hold the image extent, 24 and 28 the tile size: 1000 x 1000 in 1 x 1
         // tiles asks for 1000000 tiles.
         set32(b, 8, 1000); set32(b, 12, 1000); set32(b, 24, 1); set32(b, 28, 1);
       }),
       ErrorKind::Malformed, "invalid tile count"},
      {"zero width", siz([&](Buffer& b) { set32(b, 16, 2); }), ErrorKind::LimitExceeded,
       "dimensions 0x2 exceed decode limits"},
      {"truncated codestream", Buffer(cs.begin(), cs.begin() + 60), ErrorKind::Malformed, ""},
  };
  for (const Case& c : cases) {
    auto r = decode(c.file);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << r.error().message;
    // An empty expected message means that the wording is left open, and the error must merely say
    // something.
    if (!c.message.empty())
      EXPECT_EQ(r.error().message, c.message) << c.name;
    else
      EXPECT_FALSE(r.error().message.empty()) << c.name;
  }

  // An association box holding only ordinary boxes is no JPX content.
  auto r = decode(jp2(header, cs, box("asoc", box("lbl ", {'x'}))));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->pixels, (std::vector<std::uint8_t>{1, 2, 3, 4}));
}

TEST(Jp2, WorkingSetHeldToMaxAlloc) {
  const Buffer cs = encode(4, 4, {{8, false, 1, 1, ramp(16, 0, 1)}});
  DecodeLimits l = fixtures::limits();
  // 16 output bytes + 4 x 16 planes + 8 x (16 + 16) scratch.
  l.max_alloc = 16 + 64 + 256 - 1;
  expect_error(decode(cs, l), ErrorKind::LimitExceeded, "working set 336 exceeds max_alloc 335");
  // Exactly the needed amount passes, so the limit is inclusive.
  l.max_alloc = 336;
  EXPECT_TRUE(decode(cs, l));
  l = fixtures::limits();
  l.max_width = 3;
  expect_error(decode(cs, l), ErrorKind::LimitExceeded, "dimensions 4x4 exceed decode limits");
}

TEST(Jp2, TilePartLengthsHeldToMaxAlloc) {
  const Buffer cs = encode(4, 4, {{8, false, 1, 1, ramp(16, 0, 1)}});
  const Buffer sot{0xFF, 0x90, 0x00, 0x0A};
  const auto at = std::search(cs.begin(), cs.end(), sot.begin(), sot.end());
  // Without a match, the offset below would be computed from the end and the patches would land
  // outside the codestream.
  ASSERT_NE(at, cs.end());
  // The tile-part length follows the two-byte marker, the two-byte segment length and the two-byte
  // tile index.
  const std::size_t psot = std::size_t(at - cs.begin()) + 6;
  const auto with_psot = [&](std::uint32_t v) {
    Buffer b = cs;
    for (int k = 0; k < 4; ++k) b[psot + std::size_t(k)] = std::uint8_t(v >> (24 - 8 * k));
    return b;
  };
  // The decoder would set aside the length a tile-part declares, though the file is 100 times
  // shorter; the limit refuses it first, in a bare codestream and in a JP2 file alike.
  const DecodeLimits l = fixtures::limits();
  // The length field has 32 bits, so the value is clamped to what fits there.
  const std::uint32_t huge = std::uint32_t(std::min<std::uint64_t>(l.max_alloc + 1, 0xFFFFFFFFu));
  const std::string refusal =
      "tile-part lengths " + std::to_string(huge) + " exceed max_alloc " + std::to_string(l.max_alloc);
  expect_error(decode(with_psot(huge)), ErrorKind::LimitExceeded, refusal);
  expect_error(decode(jp2(cat({ihdr(4, 4, 1), colr(17)}), with_psot(huge))), ErrorKind::LimitExceeded, refusal);
  // Behind an unknown marker whose length runs past the end, which the decoder steps over by
  // looking for the next marker it knows.
  Buffer hidden = with_psot(huge);
  // psot - 6 is where the tile-part's marker starts, so the inserted segment becomes the last
  // thing in the main header.
  hidden.insert(hidden.begin() + std::ptrdiff_t(psot - 6), {0xFF, 0x70, 0xFF, 0xFF});
  expect_error(decode(hidden), ErrorKind::LimitExceeded, refusal);
  // A last tile-part running to the end (length 0) decodes as before.
  const auto r = decode(with_psot(0));
  ASSERT_TRUE(r) << r.error().text();
  // The untouched stream states its real length, so equal pixels show that 0 was resolved to the
  // same data.
  EXPECT_EQ(r->pixels, decode(cs)->pixels);
}

}  // namespace
}  // namespace tovira_image_codecs
