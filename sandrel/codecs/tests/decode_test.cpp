// Still-image decoding end to end: files made here with libjpeg, libpng and by hand go through
// the decode entry, and the colour space, samples and refusals that come out are checked.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "sandrel/codecs/convert.h"
#include "sandrel/codecs/jpeg.h"
#include "sandrel/codecs/lib.h"
#include "sandrel/codecs/space.h"
#include "tovira/cms/synth.h"
#include "tovira/image-codecs/tests/fixtures.h"
#include "tovira/metadata/jpeg_segments.h"

namespace sandrel_codecs {
// Googletest finds this by argument-dependent lookup, so it has to live in the namespace of
// DecodeError. Failed comparisons then print the message instead of raw bytes.
inline void PrintTo(const DecodeError& e, std::ostream* os) { *os << '"' << e.text() << '"'; }
}  // namespace sandrel_codecs

namespace {

using namespace sandrel_codecs;
using fixtures::Buffer;

// Returns an empty buffer when the profile has no bytes, so tests that depend on the profile
// assert that it isn't empty.
Buffer icc_bytes(tovira_cms::SyntheticProfileId id) {
  const auto p = tovira_cms::synthetic_profile(id);
  return p.bytes ? *p.bytes : Buffer{};
}

// APP2 segments carrying the profile in chunks that fit a marker.
std::vector<std::pair<int, Buffer>> icc_markers(const Buffer& profile) {
  // A JPEG segment length is 16 bits and counts its own two bytes, leaving 65533 for content.
  // 60000 plus the 14-byte chunk header fits.
  constexpr std::size_t kChunk = 60000;
  // Rounds up: 130000 bytes make three chunks, the last of 10000. An empty profile makes none.
  const std::size_t count = (profile.size() + kChunk - 1) / kChunk;
  std::vector<std::pair<int, Buffer>> out;
  for (std::size_t i = 0; i < count; ++i) {
    // After the zero-terminated signature come the chunk number, counted from 1, and the total.
    // Each is a single byte, so at most 255 chunks can be described.
    Buffer m{'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0, std::uint8_t(i + 1),
             std::uint8_t(count)};
    const auto from = profile.begin() + std::ptrdiff_t(i * kChunk);
    m.insert(m.end(), from, from + std::ptrdiff_t(std::min(kChunk, profile.size() - i * kChunk)));
    out.emplace_back(JPEG_APP0 + 2, std::move(m));
  }
  return out;
}

// EXIF (with the "Exif" prefix) marking the photo Adobe RGB the way cameras do: ColorSpace
// uncalibrated and an interoperability index "R03".
Buffer exif_adobe_rgb() {
  // Offsets inside the block count from the "II" byte order mark, not from the six-byte prefix
  // before it. The final 8 places the first directory right after this header.
  Buffer b{'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0};
  auto u16 = [&](unsigned v) { b.push_back(std::uint8_t(v)); b.push_back(std::uint8_t(v >> 8)); };
  auto u32 = [&](unsigned v) { u16(v & 0xFFFF); u16(v >> 16); };
  auto entry = [&](unsigned tag, unsigned type, unsigned count, unsigned value) {
    u16(tag); u16(type); u32(count); u32(value);
  };
  // A directory takes 2 bytes for its count, 12 per entry and 4 for the next offset. One entry
  // makes 18, so the next directory starts at 8 + 18 = 26.
  u16(1); entry(0x8769, 4, 1, 26); u32(0);                            // IFD0 at 8
  // Two entries take 2 + 24 + 4 = 30 bytes, which puts the interoperability directory at 56.
  // Adding an entry here means moving that offset as well.
  u16(2); entry(0xA001, 3, 1, 0xFFFF); entry(0xA005, 4, 1, 56); u32(0);  // Exif IFD at 26
  // The four characters, terminator included, fit into the value field itself, so no further
  // offset is needed.
  u16(1); u16(1); u16(2); u32(4); b.insert(b.end(), {'R', '0', '3', 0}); u32(0);  // Interop at 56
  return b;
}

// Looks at the error only when there is no value, so it can be streamed into an assertion on any
// result.
std::string error_text(const DecodeResult& r) { return r ? "ok" : r.error().text(); }

const DecodeOptions kFull{};

TEST(Space, TransferCurves) {
  const std::vector<Transfer> all{Transfer::linear(), Transfer::srgb(), Transfer::gamma(2.2f),
                                  Transfer::rec709(), Transfer::parametric({2.4f, 1.0f / 1.055f, 0.055f / 1.055f, 1.0f / 12.92f, 0.04045f}),
                                  Transfer::sampled({0, 20000, 65535})};
  // Negative input must mirror positive input exactly, not approximately, because to_linear
  // evaluates the magnitude and then flips the sign. The list holds one curve of each kind.
  for (const auto& t : all)
    for (float x : {0.01f, 0.3f, 0.9f}) EXPECT_EQ(t.to_linear(-x), -t.to_linear(x)) << int(t.kind);
  // The threshold itself belongs to the straight piece in sRGB, but to the power piece in Rec.709
  // just below.
  EXPECT_FLOAT_EQ(Transfer::srgb().to_linear(0.04045f), 0.04045f / 12.92f);
  EXPECT_FLOAT_EQ(Transfer::rec709().to_linear(0.081f),
                  std::pow((0.081f + 0.099f) / 1.099f, 1.0f / 0.45f));
  // Input above 1 continues the last segment instead of being held at 1.
  EXPECT_FLOAT_EQ(Transfer::sampled({0, 65535}).to_linear(1.5f), 1.5f);
  EXPECT_FLOAT_EQ(Transfer::sampled({512}).to_linear(0.5f), 0.25f);
  // Two parameters match no formula, so the input comes back unchanged. The next line has a = 0,
  // which must yield the offset, here 0, without dividing.
  EXPECT_FLOAT_EQ(Transfer::parametric({2.0f, 3.0f}).to_linear(0.5f), 0.5f);
  EXPECT_FLOAT_EQ(Transfer::parametric({2.0f, 0.0f, 0.5f}).to_linear(0.5f), 0.0f);
  // An exponent within 1e-4 of 1 gives the exact ramp, hence the plain equality; 1.0002 lies
  // outside and must go through the power.
  const auto exact = Transfer::gamma(1.00005f).lut16();
  EXPECT_EQ(exact[1234], 1234.0f / 65535.0f);
  EXPECT_NE(Transfer::gamma(1.0002f).lut16()[1234], 1234.0f / 65535.0f);
}

TEST(Space, NamedSpacesAndMatrices) {
  const auto adobe = ImageColorSpace::named(PrimariesKind::AdobeRgb, ColorSource::Tags);
  for (const auto& t : *adobe.transfers) EXPECT_EQ(t, Transfer::gamma(2.19921875f));
  EXPECT_EQ((*ImageColorSpace::named(PrimariesKind::Rec2020, ColorSource::Tags).transfers)[0],
            Transfer::rec709());
  EXPECT_EQ(identify_matrix(d50_matrix(sandrel_color::RgbSpace::PROPHOTO)), PrimariesKind::ProPhoto);
  auto off = d50_matrix(sandrel_color::RgbSpace::SRGB);
  // Moving one entry by the whole tolerance is enough to lose the match, since all nine must be
  // strictly closer than 0.004.
  off.m[4] += 0.004;
  EXPECT_EQ(identify_matrix(off), PrimariesKind::IccMatrix);
  const auto srgb = ImageColorSpace::named(PrimariesKind::Srgb, ColorSource::Assumed);
  EXPECT_EQ(matrix_to(srgb, sandrel_color::RgbSpace::SRGB), sandrel_color::Mat3::identity());
  // The copy keeps the name of sRGB while its red differs, so a comparison by name alone would
  // wrongly give the identity.
  auto moved = sandrel_color::RgbSpace::SRGB;
  moved.red.x = 0.641;
  EXPECT_NE(matrix_to(srgb, moved), sandrel_color::Mat3::identity());
}

TEST(Space, OutputConversions) {
  DecodedImage img;
  // The second pixel has a NaN red, which must come out as 0 in 8 bits.
  img.pixels = {1, 1, 1, NAN, 0.5f, 0.5f};
  img.width = 2;
  img.height = 1;
  img.alpha = sandrel_raster::Plane32f{{0.5f, 1.0f}, 2, 1};
  img.color_space = ImageColorSpace::named(PrimariesKind::Srgb, ColorSource::Assumed);
  const auto s8 = img.to_srgb8();
  // The five bytes are the first pixel and the red of the second. Alpha 0.5 is stored as 128 and
  // the colour stays 255, so nothing is premultiplied or blended here.
  EXPECT_EQ(std::vector<std::uint8_t>(s8.data.begin(), s8.data.begin() + 5),
            (std::vector<std::uint8_t>{255, 255, 255, 128, 0}));
  // With Rec.2020 primaries no matrix is applied, so only the blend over white shows: 0.2 becomes
  // 0.6 at alpha 0.5, and 0.1 stays exact at alpha 1.
  img.color_space = ImageColorSpace::named(PrimariesKind::Rec2020, ColorSource::Tags);
  img.pixels = {0.2f, 0.4f, 0.6f, 0.1f, 0.2f, 0.3f};
  const auto r = img.to_rec2020();
  EXPECT_FLOAT_EQ(r.data[0], 0.2f * 0.5f + 0.5f);
  EXPECT_EQ(r.data[3], 0.1f);
  img.alpha = sandrel_raster::Plane32f{{0.5f}, 1, 1};  // wrong size: ignored
  EXPECT_EQ(img.to_rec2020().data, img.pixels);
}

TEST(Sniff, LeadingBytes) {
  // Inputs with zero bytes are passed as string views of explicit length, since a plain literal
  // would end at the first zero.
  auto bytes = [](std::string_view s) { return Buffer(s.begin(), s.end()); };
  // For PSD the version has to be present and known. In the ftyp cases the first four bytes give
  // the box size, which bounds the brand list: with size 8 the later "heic" is not seen. The four
  // bytes after the major brand are a version, so "heic" there doesn't count either. The literals
  // are split after the size because "\x18f" would read the f as another hex digit.
  const struct {
    Buffer b;
    std::optional<ImageKind> kind;
  } cases[] = {
      {bytes("8BP"), std::nullopt},
      {bytes(std::string_view("8BPS\0", 5)), std::nullopt},
      {bytes(std::string_view("8BPS\0\x01", 6)), ImageKind::Psd},
      {bytes(std::string_view("8BPS\0\x03", 6)), std::nullopt},
      {bytes("FUJIFILMCCD-RAW 0201"), ImageKind::CameraRaw},
      {bytes(std::string_view("IIU\0\x08\0\0\0", 8)), ImageKind::CameraRawTiff},
      {bytes(std::string_view("\0\0\0\x18" "ftypmif1\0\0\0\0avifheic", 24)), ImageKind::Avif},
      {bytes(std::string_view("\0\0\0\x14" "ftypabcd\0\0\0\0heic", 20)), ImageKind::Heif},
      {bytes(std::string_view("\0\0\0\x18" "ftypheic\0\0\0\0aviscrx ", 24)), ImageKind::CameraRaw},
      {bytes(std::string_view("\0\0\0\x08" "ftypabcd\0\0\0\0heic", 20)), std::nullopt},
      {bytes(std::string_view("\0\0\0\x14" "ftypabcdheic\0\0\0\0", 20)), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sniff_format(c.b), c.kind) << c.b.size();
  EXPECT_EQ(decode(bytes("8BP"), kFull).error(), DecodeError::unknown());
}

TEST(Dispatch, RefusedKinds) {
  // The box size 0x14 = 20 covers the major brand, the version and one compatible brand, the whole
  // buffer.
  auto heif = Buffer{0, 0, 0, 0x14, 'f', 't', 'y', 'p', 'a', 'v', 'i', 'f', 0, 0, 0, 0, 'm', 'i', 'f', '1'};
  EXPECT_EQ(decode(heif, kFull).error(),
            DecodeError::unsupported("AVIF decoding is not included in this build", ImageKind::Avif));
  // Exactly the 26 header bytes of a 4 x 4, three-channel, 8-bit document. Nothing follows, so the
  // header passes and reading the next section fails.
  const Buffer psd{'8', 'B', 'P', 'S', 0, 1, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 4, 0, 8, 0, 3};
  EXPECT_EQ(decode(psd, kFull).error(), DecodeError::invalid("truncated", ImageKind::Psd));
}

TEST(Jpeg, OrientationSixAndIccProfile) {
  const Buffer p3 = icc_bytes(tovira_cms::SyntheticProfileId::DisplayP3);
  ASSERT_FALSE(p3.empty());
  fixtures::JpegSpec s;
  s.markers = icc_markers(p3);
  // The EXIF segment goes in front of the profile chunks, so both kinds of metadata have to be
  // picked up from one file.
  s.markers.insert(s.markers.begin(), {JPEG_APP0 + 1, fixtures::exif_orientation(6)});
  const Buffer file = fixtures::make_jpeg(s);
  auto r = decode(file, kFull);
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(r->orientation, 6);
  EXPECT_EQ(r->width, 32u);  // stored orientation, not turned
  EXPECT_EQ(r->color_space.primaries, PrimariesKind::DisplayP3);
  EXPECT_EQ(r->color_space.source, ColorSource::IccCurves);
  EXPECT_EQ(r->icc, p3);
  // The fast path leaves colour-managed files to the full decode.
  auto fit = jpeg::decode_fit(file, 8, 8);
  // The result has two layers: the outer one reports failure, while an empty inner value means
  // that the fast path declined and the full decode should be used.
  ASSERT_TRUE(fit);
  EXPECT_FALSE(fit->has_value());
}

TEST(Jpeg, AdobeRgbMarkedOnlyInExif) {
  fixtures::JpegSpec s;
  s.markers = {{JPEG_APP0 + 1, exif_adobe_rgb()}};
  const Buffer file = fixtures::make_jpeg(s);
  auto r = decode(file, kFull);
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(r->color_space.primaries, PrimariesKind::AdobeRgb);
  EXPECT_EQ(r->color_space.source, ColorSource::Tags);
  EXPECT_EQ((*r->color_space.transfers)[1], Transfer::gamma(2.19921875f));
  EXPECT_FALSE(jpeg::decode_fit(file, 8, 8)->has_value());
  // A caller's hint does not override what the EXIF says.
  auto hinted = jpeg::decode_guarded(file, kFull, 3);
  // Hint 3 stands for ProPhoto in PrimariesKind, so an answer of Adobe RGB proves that the EXIF
  // won.
  ASSERT_TRUE(hinted);
  EXPECT_EQ(hinted->color_space.primaries, PrimariesKind::AdobeRgb);
}

TEST(Jpeg, CmykZeroMeansNoInk) {
  const Buffer lut = [] {
    const auto b = tovira_cms::builtin_cmyk_bytes(tovira_cms::SyntheticProfileId::CoatedCmyk);
    return Buffer(b.begin(), b.end());
  }();
  ASSERT_FALSE(lut.empty());
  // Without a profile a formula converts the inks and the result is near white. With one, the
  // samples go through the profile's transform straight to linear Rec.2020, which leaves no
  // transfer curves to report.
  for (const bool with_profile : {false, true}) {
    fixtures::JpegSpec s;
    s.width = s.height = 8;
    s.components = 4;
    s.in = JCS_CMYK;
    s.pixels.assign(8 * 8 * 4, 255);  // Adobe-inverted: no ink
    if (with_profile) s.markers = icc_markers(lut);
    auto r = decode(fixtures::make_jpeg(s), kFull);
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_TRUE(r->cmyk);
    if (with_profile) {
      EXPECT_EQ(r->color_space.source, ColorSource::IccTransform);
      EXPECT_EQ(r->color_space.primaries, PrimariesKind::Rec2020);
      EXPECT_FALSE(r->color_space.transfers);
      EXPECT_GT(r->pixels[1], 0.7f);  // paper white, through the transform
    } else {
      EXPECT_EQ(r->color_space.source, ColorSource::CmykFormula);
      EXPECT_NEAR(r->pixels[0], 1.0f, 0.02f);
    }
  }
}

TEST(Jpeg, MissingEndMarkerIsRefused) {
  fixtures::JpegSpec s;
  s.width = s.height = 64;
  s.adobe = false;
  const Buffer file = fixtures::make_jpeg(s);
  // Keeping two thirds removes the end marker and the tail of the scan. Libjpeg only warns about
  // such data and fills in the rest, so the refusal has to come from an explicit check, in the
  // full decode and the fast path alike.
  const Buffer cut(file.begin(), file.begin() + std::ptrdiff_t(file.size() * 2 / 3));
  const auto want = DecodeError::invalid(
      "truncated: the image data doesn't end with an end-of-image marker", ImageKind::Jpeg);
  const auto full = decode(cut, kFull);
  // The width is streamed only when the assertion fails, which is when there is a value to read.
  ASSERT_FALSE(full) << "decoded " << full->width;
  EXPECT_EQ(full.error(), want);
  const auto fit = jpeg::decode_fit(cut, 16, 16);
  ASSERT_FALSE(fit);
  EXPECT_EQ(fit.error(), want);
}

TEST(Jpeg, FitBoxes) {
  fixtures::JpegSpec s;
  s.width = 64;
  s.height = 48;
  s.adobe = false;
  // Orientation 6 is a quarter turn, yet the box applies to the stored 64 x 48: the scale is
  // min(16/64, 16/48) = 1/4, giving 16 x 12. Fitting the turned picture would give 12 x 16.
  s.markers = {{JPEG_APP0 + 1, fixtures::exif_orientation(6)}};
  const Buffer file = fixtures::make_jpeg(s);
  auto fit = jpeg::decode_fit(file, 16, 16);
  ASSERT_TRUE(fit) << fit.error().text();
  ASSERT_TRUE(fit->has_value());
  EXPECT_EQ((*fit)->picture.width, 16u);
  EXPECT_EQ((*fit)->picture.height, 12u);
  EXPECT_EQ((*fit)->orientation, 6);
  // A box larger than the picture doesn't enlarge it. A box with a zero side, on the next line,
  // makes the fast path decline.
  EXPECT_EQ((*jpeg::decode_fit(file, 100, 100))->picture.width, 64u);
  EXPECT_FALSE(jpeg::decode_fit(file, 0, 100)->has_value());
  // Each output sample's weights must add up to 1, or shrinking would change the brightness of
  // flat areas. Going from 10 to 3 makes the boxes cut through source samples.
  for (const auto& e : jpeg::box_weights(10, 3)) {
    float sum = 0;
    for (float w : e.weights) sum += w;
    EXPECT_NEAR(sum, 1.0f, 1e-5f);
  }
  DecodeOptions o;
  o.fit = std::pair<std::uint32_t, std::uint32_t>{16, 16};
  auto r = decode(file, o);
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(r->width, 16u);
  EXPECT_EQ(r->height, 12u);
  // The size before shrinking stays available after the fit.
  EXPECT_EQ(r->source_size, (std::pair<std::uint32_t, std::uint32_t>{64, 48}));
  // In the full decode a zero side means no box at all, so the picture keeps its 64 columns.
  o.fit = std::pair<std::uint32_t, std::uint32_t>{0, 16};
  EXPECT_EQ(decode(file, o)->width, 64u);
}

TEST(Png, SixteenBitGray) {
  fixtures::PngSpec s;
  s.width = 2;
  s.height = 1;
  s.colour = PNG_COLOR_TYPE_GRAY;
  s.depth = 16;
  // PNG stores 16-bit samples with the high byte first, so these are 65535 and 32768.
  s.rows = {0xFF, 0xFF, 0x80, 0x00};
  auto r = decode(fixtures::make_png(s), kFull);
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(r->bits, 16);
  EXPECT_TRUE(r->gray);
  EXPECT_FLOAT_EQ(r->pixels[0], 1.0f);
  // Gray is spread over three channels, so index 3 is the second pixel.
  EXPECT_FLOAT_EQ(r->pixels[3], Transfer::srgb().to_linear(32768.0f / 65535.0f));
  EXPECT_EQ(r->color_space.source, ColorSource::Assumed);
}

TEST(Png, IccProfileWinsOverCicp) {
  fixtures::PngSpec s;
  // The chunk alone must give Rec.2020 first; otherwise the second half, which adds a profile to
  // the same file, would not show that the profile takes precedence.
  s.before_idat = {{"cICP", {9, 14, 0, 1}}};
  const Buffer plain = fixtures::make_png(s);
  auto r = decode(plain, kFull);
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(r->color_space.primaries, PrimariesKind::Rec2020);
  EXPECT_EQ((*r->color_space.transfers)[2], Transfer::rec709());
  s.icc = icc_bytes(tovira_cms::SyntheticProfileId::AdobeRgbCompatible);
  r = decode(fixtures::make_png(s), kFull);
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(r->color_space.primaries, PrimariesKind::AdobeRgb);
  EXPECT_EQ(r->color_space.source, ColorSource::IccCurves);
}

TEST(Tiff, DataPastTheEndIsRefused) {
  // A 4 x 4 gray image in two strips of 8 bytes; the second strip runs past the end of the file.
  Buffer b{'I', 'I', 42, 0, 8, 0, 0, 0};
  auto u16 = [&](unsigned v) { b.push_back(std::uint8_t(v)); b.push_back(std::uint8_t(v >> 8)); };
  auto u32 = [&](unsigned v) { u16(v & 0xFFFF); u16(v >> 16); };
  auto entry = [&](unsigned tag, unsigned count, unsigned value) {
    u16(tag); u16(3); u32(count); u32(value);  // SHORT values, inline
  };
  // Header, entry count, eight entries of 12 bytes and the next-directory offset: 110, where the
  // pixel data begins. The number of entry calls below has to stay at eight.
  const unsigned data = 8 + 2 + 8 * 12 + 4;
  u16(8);
  entry(256, 1, 4); entry(257, 1, 4); entry(258, 1, 8); entry(259, 1, 1);
  // Two 16-bit values share the four-byte field, the first in the low half: the strips start at
  // 110 and 118.
  entry(262, 1, 1); entry(273, 2, data | ((data + 8) << 16)); entry(278, 1, 2);
  entry(279, 2, 8 | (8 << 16));
  u32(0);
  // Only 12 of the 16 pixel bytes are present, so the second strip needs data up to 126 while the
  // file ends at 122. The four bytes added later complete it, and the same directory then decodes.
  b.insert(b.end(), 12, 0x80);
  const auto cut = decode(b, kFull);
  ASSERT_FALSE(cut) << "decoded " << cut->width;
  EXPECT_EQ(cut.error(),
            DecodeError::invalid("truncated: image data past the end of the file", ImageKind::Tiff));
  b.insert(b.end(), 4, 0x80);
  auto r = decode(b, kFull);
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_TRUE(r->gray);
}

TEST(Convert, ShortBufferAndAlpha) {
  // Seven bytes are one short of the eight that two pixels with three colours and alpha need.
  convert::DecodedSamples s{std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7}, 2, 1, true, 1, 8};
  EXPECT_EQ(convert::to_decoded_image(ImageKind::Png, s, {}, 2, 1, kFull).error(),
            DecodeError::invalid("sample buffer too short", ImageKind::Png));
  // Infinity becomes 1 and NaN becomes 0, while the finite 2.0 is kept. The fourth value of each
  // pixel goes to the alpha plane.
  s.samples = std::vector<float>{INFINITY, NAN, 2.0f, 0.5f, 0, 0, 0, 1};
  auto r = convert::to_decoded_image(ImageKind::Tiff, s, {}, 2, 1, kFull);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->pixels[0], 1.0f);
  EXPECT_EQ(r->pixels[1], 0.0f);
  EXPECT_EQ(r->pixels[2], 2.0f);  // float samples keep values above 1 (linear curves)
  EXPECT_EQ(r->alpha->data, (std::vector<float>{0.5f, 1.0f}));
}

}  // namespace

namespace {

TEST(Dispatch, BmpCanvasGuard) {
  // 100 x 100 at 24 bits per pixel needs 30000 bytes of rows; the file holds 1000.
  Buffer b(54 + 1000, 0);
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + std::size_t(i)] = std::uint8_t(v >> (8 * i));
  };
  b[0] = 'B';
  b[1] = 'M';
  put32(2, std::uint32_t(b.size()));
  put32(10, 54);
  put32(14, 40);
  put32(18, 100);
  put32(22, 100);
  b[26] = 1;
  b[28] = 24;
  EXPECT_EQ(sniff_format(b), ImageKind::Bmp);
  // A row takes 100 * 3 = 300 bytes, already a multiple of four, so no padding enters the 30000.
  EXPECT_EQ(check_plausible_size(ImageKind::Bmp, b, 100, 100).error(),
            DecodeError::invalid("a 100 × 100 canvas is larger than its 1000 bytes of pixel data can "
                                 "hold (30000 needed)",
                                 ImageKind::Bmp));
}

}  // namespace

namespace {

TEST(EmbeddedProfile, SummaryAndTransform) {
  // The middle entry is 0.5 * 65535 = 32767.5, which rounds up to 32768. A single entry, on the
  // next lines, is an exponent and becomes a gamma.
  EXPECT_EQ(Transfer::from_icc_curve(tovira_cms::Curve::sampled({0.0f, 0.5f, 1.0f})),
            Transfer::sampled({0, 32768, 65535}));
  EXPECT_EQ(Transfer::from_icc_curve(tovira_cms::Curve::sampled({2.2f})), Transfer::gamma(2.2f));
  const auto adobe = read_embedded_profile(icc_bytes(tovira_cms::SyntheticProfileId::AdobeRgbCompatible));
  ASSERT_TRUE(adobe);
  EXPECT_EQ(adobe->layout, 0);
  EXPECT_EQ(adobe->primaries, PrimariesKind::AdobeRgb);
  ASSERT_TRUE(std::holds_alternative<EmbeddedProfile::RgbCurves>(adobe->curves));
  EXPECT_FALSE(read_embedded_profile(Buffer{1, 2, 3}));
  const auto span = tovira_cms::builtin_cmyk_bytes(tovira_cms::SyntheticProfileId::CoatedCmyk);
  const Buffer cmyk(span.begin(), span.end());
  const auto summary = read_embedded_profile(cmyk);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->layout, 2);
  // A CMYK profile has no per-channel curves that lead to RGB, so the summary still succeeds but
  // marks them unusable; its colours go through the transform instead.
  EXPECT_TRUE(std::holds_alternative<EmbeddedProfile::Unusable>(summary->curves));
  // Two pixels, with 1 meaning full ink, the opposite of the inverted JPEG samples above. The
  // first has only black, the second no ink.
  const std::vector<float> ink{0, 0, 0, 1, 0, 0, 0, 0};
  const auto out = transform_to_linear_rec2020(cmyk, ink, 4);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 6u);
  EXPECT_LT((*out)[1], 0.1f);  // full black ink
  EXPECT_GT((*out)[4], 0.7f);  // paper
  // Three channels don't match a four-ink profile, so the transform must refuse.
  EXPECT_FALSE(transform_to_linear_rec2020(cmyk, ink, 3));
}

}  // namespace

namespace {

using namespace sandrel_codecs;

// The decode entry takes rows from the decoder straight into the linear image where the colour
// is curves alone; the result must be the very one the whole-buffer road gives.
TEST(Jpeg, RowsIntoTheLinearImageMatchTheWholeBufferRoad) {
  const Buffer p3 = icc_bytes(tovira_cms::SyntheticProfileId::DisplayP3);
  const Buffer gray_icc = icc_bytes(tovira_cms::SyntheticProfileId::GrayGamma22);
  ASSERT_FALSE(p3.empty());
  struct Case {
    const char* name;
    fixtures::JpegSpec spec;
    // 255 stands for no hint; other values are cast to PrimariesKind.
    std::uint8_t hint = 255;
    DecodeOptions options{};
  };
  std::vector<Case> cases;
  const auto add = [&](const char* name, auto edit, std::uint8_t hint = 255,
                       DecodeOptions o = {}) {
    Case c{name, {}, hint, o};
    // Neither side is a multiple of 8, so the blocks at the right and bottom edges are only partly
    // used. The size is set before edit runs, so that a case can replace it.
    c.spec.width = 45;
    c.spec.height = 23;
    edit(c.spec);
    cases.push_back(std::move(c));
  };
  add("plain", [](fixtures::JpegSpec&) {});
  add("progressive", [](fixtures::JpegSpec& s) { s.progressive = true; });
  add("gray", [](fixtures::JpegSpec& s) {
    s.components = 1;
    s.in = JCS_GRAYSCALE;
  });
  add("display p3", [&](fixtures::JpegSpec& s) { s.markers = icc_markers(p3); });
  add("gray with a gray profile", [&](fixtures::JpegSpec& s) {
    s.components = 1;
    s.in = JCS_GRAYSCALE;
    s.markers = icc_markers(gray_icc);
  });
  add("gray with an rgb profile", [&](fixtures::JpegSpec& s) {
    s.components = 1;
    s.in = JCS_GRAYSCALE;
    s.markers = icc_markers(p3);
  });
  add("adobe rgb in exif", [](fixtures::JpegSpec& s) {
    s.markers = {{JPEG_APP0 + 1, exif_adobe_rgb()}};
  });
  add("broken profile", [](fixtures::JpegSpec& s) {
    // The segments are well formed but their content is no profile, so both roads have to fall
    // back in the same way.
    s.markers = icc_markers(Buffer(200, 7));
  });
  add("odd width", [](fixtures::JpegSpec& s) { s.width = 37; });
  add("hinted", [](fixtures::JpegSpec&) {}, 3);
  add("turned and fitted", [](fixtures::JpegSpec& s) {
    s.markers = {{JPEG_APP0 + 1, fixtures::exif_orientation(6)}};
  }, 255, DecodeOptions{.fit = std::pair<std::uint32_t, std::uint32_t>{20, 9}});
  add("cmyk", [](fixtures::JpegSpec& s) {
    s.components = 4;
    s.in = JCS_CMYK;
  });

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Buffer file = fixtures::make_jpeg(c.spec);
    auto fused = jpeg::decode_guarded(file, c.options, c.hint);
    ASSERT_TRUE(fused) << error_text(fused);

    // Rebuilds the whole-buffer road step by step: scan the metadata, decode all samples, then
    // convert them. What it hands over must match what decode_guarded works out for itself.
    auto scan = tovira_metadata::container::read_jpeg(file);
    ASSERT_TRUE(scan);
    convert::DecodeInfo info;
    // A hint counts only when the file says nothing itself: no EXIF, no profile and no broken
    // profile. Changing this rule in the decoder means changing it here too.
    const bool hinted = c.hint != 255 && !scan->exif && !scan->icc_profile && !scan->icc_broken;
    if (hinted)
      info.declared_space =
          ImageColorSpace::named(static_cast<PrimariesKind>(c.hint), ColorSource::Tags);
    info.icc = scan->icc_profile;
    info.exif = scan->exif;
    info.xmp = scan->xmp;
    info.icc_damaged = hinted ? false : scan->icc_broken;
    auto samples = jpeg::decode_samples(file, c.options.max_pixels);
    ASSERT_TRUE(samples);
    auto whole = convert::to_decoded_image(ImageKind::Jpeg, std::move(*samples), std::move(info),
                                           scan->width, scan->height, c.options);
    ASSERT_TRUE(whole);

    EXPECT_EQ(fused->width, whole->width);
    EXPECT_EQ(fused->height, whole->height);
    EXPECT_EQ(fused->orientation, whole->orientation);
    EXPECT_EQ(fused->gray, whole->gray);
    EXPECT_EQ(fused->cmyk, whole->cmyk);
    EXPECT_EQ(fused->bits, whole->bits);
    EXPECT_TRUE(fused->color_space == whole->color_space);
    // Stops here on a size mismatch, since the byte comparison below would otherwise read past the
    // shorter buffer.
    ASSERT_EQ(fused->pixels.size(), whole->pixels.size());
    // Comparing bytes is stricter than comparing floats with a tolerance: even a rounding
    // difference in the last bit, or 0 against -0, fails.
    EXPECT_EQ(std::memcmp(fused->pixels.data(), whole->pixels.data(),
                          fused->pixels.size() * sizeof(float)),
              0);
  }
}

}  // namespace
