/*
 * Builds small JPEG, TIFF and raw-like files in memory and checks what the engine reads from them:
 * pixels, metadata segments, EXIF values, and the sentence given when a file cannot be read. Bytes
 * come from make_jpeg, build_exif or tiny_tiff, sometimes cut or patched afterwards, and go to the
 * pipeline functions or to the JPEG and EXIF readers beneath them. Failures are followed in two
 * stages: the full error text, then what decode_failure_reason leaves of it for the page.
 * Resizing, anonymous file names and memory figures are tested at the end.
 */
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/diag.h"
#include "engine/exif.h"
#include "engine/jpeg/jpeg.h"
#include "engine/pipeline/pipeline.h"
#include "engine/raw_loader.h"
#include "engine/resize.h"
#include "rawload/develop_raw.h"
#include "jpeg_maker.h"

namespace engine {
namespace {

using testing::JpegFixture;
using testing::make_jpeg;

// APP1 carries both EXIF and XMP, so the marker alone does not tell them apart; the start of the
// payload does.
constexpr int kApp1 = 0xE1;

// One byte per pixel, for grey fixtures. The seed is fixed, so each run sees the same picture, and
// noise compresses badly, which leaves plenty of scan data to cut or overwrite.
std::vector<std::uint8_t> grey_noise(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> s(static_cast<std::size_t>(w) * h);
  std::uint32_t state = 12345;
  for (auto& v : s) {
    state = state * 1103515245 + 12345;
    // The top byte is taken because the low bits of a generator modulo 2^32 repeat after very
    // short periods.
    v = static_cast<std::uint8_t>(state >> 24);
  }
  return s;
}

TEST(JpegDecode, RgbaAndLimits) {
  const auto small = make_jpeg(JpegFixture().size(5, 3));
  const auto img = pipeline::decode_jpeg(small);
  ASSERT_TRUE(img.has_value()) << img.error();
  EXPECT_EQ(img->width, 5u);
  EXPECT_EQ(img->height, 3u);
  ASSERT_EQ(img->pixels.size(), 5u * 3 * 4);
  EXPECT_EQ(img->pixels[3], 255);
  // The fixture's default picture is mid-grey; JPEG is lossy, hence the tolerance of 2.
  EXPECT_NEAR(img->pixels[0], 128, 2);

  // Both sides of the limit are tried: 16384 is still accepted and 16385 is refused, with the
  // limit named in the message.
  EXPECT_TRUE(pipeline::decode_jpeg(make_jpeg(JpegFixture().size(16384, 1).grey())));
  const auto wide = pipeline::decode_jpeg(make_jpeg(JpegFixture().size(16385, 1).grey()));
  ASSERT_FALSE(wide.has_value());
  EXPECT_NE(wide.error().find("16384"), std::string::npos) << wide.error();

  const JpegFixture prog = JpegFixture().size(16, 16).grey().with(grey_noise(16, 16));
  JpegFixture simple = prog;
  simple.scans = 10;
  EXPECT_TRUE(pipeline::decode_jpeg(make_jpeg(simple)));
  JpegFixture at_limit = prog;
  // The limit is inclusive: 100 scans decode and 101 do not.
  at_limit.scans = 100;
  EXPECT_TRUE(pipeline::decode_jpeg(make_jpeg(at_limit)));
  JpegFixture many = prog;
  many.scans = 101;
  const auto refused = pipeline::decode_jpeg(make_jpeg(many));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), fmt::format("{}: Progressive JPEG image has more than 100 scans",
                                         jpeg::kDamagedJpeg));

  auto broken = small;
  broken.resize(broken.size() / 2);
  broken[broken.size() - 1] = 0xFF;
  // Starts with a valid start-of-image marker, but FF 00 is no marker, so nothing after it can be
  // parsed. This and the empty input must come back as errors.
  const std::uint8_t junk[] = {0xFF, 0xD8, 0xFF, 0x00, 0x01};
  EXPECT_FALSE(pipeline::decode_jpeg(junk).has_value());
  EXPECT_FALSE(pipeline::decode_jpeg(std::span<const std::uint8_t>()).has_value());
}

TEST(JpegSegments, ExifBlocks) {
  const std::vector<std::uint8_t> tiff_a = jpeg::build_exif(testing::fields([](auto& f) { f.orientation = 6; }));
  const std::vector<std::uint8_t> tiff_b = jpeg::build_exif(testing::fields([](auto& f) { f.orientation = 3; }));
  // The explicit length 29 keeps the NUL that ends the XMP identifier; a plain C string would lose
  // it. The ICC payload below needs its length of 17 for the same reason.
  const std::string xmp = std::string("http://ns.adobe.com/xap/1.0/\0", 29) + "<x:xmpmeta/>";
  const auto file = make_jpeg(JpegFixture()
                                  .marker(kApp1, testing::exif_payload(tiff_a))
                                  .marker(kApp1, xmp)
                                  .marker(0xE2, std::string("ICC_PROFILE\0\1\1abc", 17))
                                  .marker(kApp1, testing::exif_payload(tiff_b)));
  const auto segs = jpeg::segments(file);
  ASSERT_EQ(segs.size(), 3u);  // the XMP segment is not one of the kinds listed
  // A listed segment starts at its 0xFF marker byte, and the order is that of the file: EXIF, ICC,
  // EXIF.
  EXPECT_EQ(segs[0][0], 0xFF);
  EXPECT_EQ(segs[0][1], 0xE1);
  EXPECT_EQ(segs[1][1], 0xE2);
  const auto blocks = jpeg::exif_blocks(file);
  ASSERT_EQ(blocks.size(), 2u);
  // A block is the bare TIFF structure without the EXIF identifier before it. Passing both end
  // iterators makes a difference in length fail as well.
  EXPECT_TRUE(std::equal(blocks[0].begin(), blocks[0].end(), tiff_a.begin(), tiff_a.end()));
  EXPECT_TRUE(std::equal(blocks[1].begin(), blocks[1].end(), tiff_b.begin(), tiff_b.end()));
  EXPECT_EQ(exif::orientation(file), 6);  // the first block that has the tag decides

  std::vector<std::uint8_t> tiff_file = tiff_a;
  // A TIFF file is its own single EXIF block.
  EXPECT_EQ(jpeg::exif_blocks(tiff_file).size(), 1u);
  // A complete little-endian TIFF header whose first directory is said to be at offset 8, which is
  // exactly where the file ends, so there is no block to return.
  const std::uint8_t eight[] = {0x49, 0x49, 0x2A, 0x00, 8, 0, 0, 0};
  EXPECT_TRUE(jpeg::exif_blocks(eight).empty());
  // A segment that runs past the end stops the walk.
  auto cut = make_jpeg(JpegFixture().marker(kApp1, testing::exif_payload(tiff_a)));
  cut.resize(30);
  EXPECT_TRUE(jpeg::exif_blocks(cut).empty());
}

TEST(ExifReaders, DateParsing) {
  using exif::parse_datetime;
  // The sub-second text is a decimal fraction, not a count of milliseconds: "5" is 500 ms, "05" is
  // 50 ms, and digits after the third are dropped. Text that is not a number counts as 0. The date
  // is read as UTC, with no time zone applied.
  EXPECT_EQ(parse_datetime("2024:05:10 14:03:07", "5"), 1715349787500);
  EXPECT_EQ(parse_datetime("2024:05:10 14:03:07", "05"), 1715349787050);
  EXPECT_EQ(parse_datetime("2024:05:10 14:03:07", "123456"), 1715349787123);
  EXPECT_EQ(parse_datetime("2024:05:10 14:03:07", "abc"), 1715349787000);
  EXPECT_EQ(parse_datetime("2024:05:10T14:03:07", std::nullopt), 1715349787000);
  // The field may carry its terminating NUL and padding after the 19 characters. The length of 20
  // puts that NUL into the string.
  EXPECT_EQ(parse_datetime(std::string("2024:05:10 14:03:07\0", 20) + "  ", std::nullopt),
            1715349787000);
  EXPECT_FALSE(parse_datetime("2024-05-10 14:03:07", std::nullopt));
  // Well formed, but the year is too early to be accepted.
  EXPECT_FALSE(parse_datetime("1989:12:31 23:59:59", std::nullopt));
  EXPECT_FALSE(parse_datetime("2024:13:10 14:03:07", std::nullopt));
  // Second 60 is allowed, as in a leap second.
  EXPECT_TRUE(parse_datetime("2024:05:10 14:03:60", std::nullopt));
  // The day is not checked against its month but carried over: February 2024 has 29 days, so the
  // 31st becomes 2 March.
  EXPECT_EQ(parse_datetime("2024:02:31 00:00:00", std::nullopt),
            parse_datetime("2024:03:02 00:00:00", std::nullopt));
  // A sign is accepted before digits but is not a number alone, and one stray character rejects
  // the whole field.
  EXPECT_EQ(exif::ascii_field("+12", 0, 3), 12);
  EXPECT_FALSE(exif::ascii_field("1a", 0, 2));
  EXPECT_FALSE(exif::ascii_field("-", 0, 1));
}

TEST(ExifReaders, CaptureTimeIsoAndOrientation) {
  const auto tiff = jpeg::build_exif(testing::fields([](auto& f) {
    f.make = "Canon";
    f.model = "EOS R6";
    f.orientation = 8;
    f.date = "2024:05:10 14:03:07";
    f.sub_second = "25";
    f.serial = "0123";
    // 100000 does not fit the 16-bit value usual for ISO, so it has to survive in a wider field.
    // The file with ISO 400 further down covers the ordinary case.
    f.iso = 100000;
  }));
  const auto file = make_jpeg(JpegFixture().marker(kApp1, testing::exif_payload(tiff)));
  const exif::CaptureStamp stamp = exif::capture_time(file);
  EXPECT_EQ(stamp.time, 1715349787250);
  EXPECT_EQ(stamp.serial, "0123");
  EXPECT_EQ(exif::orientation(file), 8);
  EXPECT_EQ(exif::iso(file), 100000u);
  const auto iso400 = jpeg::build_exif(testing::fields([](auto& f) { f.iso = 400; }));
  EXPECT_EQ(exif::iso(make_jpeg(JpegFixture().marker(kApp1, testing::exif_payload(iso400)))), 400u);

  const auto plain = make_jpeg(JpegFixture());
  // Without EXIF the time and the ISO are absent, while orientation falls back to 1, meaning
  // upright.
  EXPECT_FALSE(exif::capture_time(plain).time);
  EXPECT_EQ(exif::orientation(plain), 1);
  EXPECT_FALSE(exif::iso(plain));
  // Values outside 1 to 8 count as 1 too. The EXIF block is passed here without a JPEG around it,
  // which the readers also accept.
  EXPECT_EQ(exif::orientation(jpeg::build_exif(testing::fields([](auto& f) { f.orientation = 9; }))), 1);
  EXPECT_EQ(exif::orientation(jpeg::build_exif(testing::fields([](auto& f) { f.orientation = 0; }))), 1);

  // A TIFF-based source keeps its tags in the exported EXIF; a JPEG source gives none.
  EXPECT_FALSE(jpeg::exif_from_source(file));
  const auto rebuilt = jpeg::exif_from_source(tiff);
  ASSERT_TRUE(rebuilt);
  // The rebuilt block need not equal the source byte for byte; what must survive is what the
  // readers get out of it.
  EXPECT_EQ(exif::capture_time(*rebuilt).time, 1715349787250);
  EXPECT_EQ(exif::orientation(*rebuilt), 8);
  EXPECT_EQ(exif::iso(*rebuilt), 100000u);
  // Every truncation of the block is read without going out of bounds.
  for (std::size_t n = 0; n < tiff.size(); ++n) {
    const std::span<const std::uint8_t> part(tiff.data(), n);
    (void)exif::capture_time(part);
    (void)exif::orientation(part);
    (void)exif::iso(part);
    (void)jpeg::exif_from_source(part);
  }
}

TEST(PhotoDecoding, PathsAndRoads) {
  // The extension is matched whatever its case, and folders before the name do not matter.
  for (const char* p : {"IMG_1.ARW", "a.Cr3", "x.NEF", "dir/y.raf", "z.dng"}) {
    EXPECT_TRUE(pipeline::is_raw_path(p)) << p;
  }
  // A name that is nothing but ".arw" has no extension, and neither has "arw" without a dot. Other
  // raw or TIFF extensions are not on the list.
  for (const char* p : {"z.cr2", "z.orf", "z.tif", ".arw", "arw", "dir/..", ""}) {
    EXPECT_FALSE(pipeline::is_raw_path(p)) << p;
  }
  EXPECT_TRUE(pipeline::is_jpeg_path("a.JPG"));
  EXPECT_TRUE(pipeline::is_jpeg_path("b.jpeg"));
  EXPECT_FALSE(pipeline::is_jpeg_path("c.jpe"));
  EXPECT_FALSE(pipeline::is_jpeg_path("d.jfif"));

  // Content decides: JPEG bytes decode as JPEG whatever the name.
  const auto jpeg = make_jpeg(JpegFixture().size(4, 2));
  const auto photo = pipeline::decode_photo(jpeg, 2560);
  ASSERT_TRUE(photo.has_value());
  EXPECT_FALSE(photo->raw);
  EXPECT_EQ(photo->image.width, 4u);
  EXPECT_TRUE(pipeline::decode_preview(jpeg, 10).has_value());
  // The raw-only road refuses a JPEG; it does not fall back to the JPEG decoder.
  EXPECT_FALSE(pipeline::decode_raw_rgba(jpeg, 1500));

  // The first byte of a JPEG marker alone is too little to make the file a JPEG.
  const std::uint8_t one[] = {0xFF};
  EXPECT_EQ(pipeline::decode_photo(one, 0).error(), pipeline::kNotAPhoto);
  EXPECT_EQ(pipeline::decode_preview(one, 0).error(), pipeline::kNotAPhoto);
  EXPECT_FALSE(pipeline::decode_raw_rgba(one, 1500));
}

// The end of the headers: the byte after the scan header.
std::size_t scan_start(const std::vector<std::uint8_t>& b) {
  // Skips the two-byte start-of-image marker, which has no length field.
  std::size_t pos = 2;
  while (pos + 4 <= b.size() && b[pos] == 0xFF) {
    // The length is big-endian and counts its own two bytes but not the marker's, hence the extra
    // 2 in each step. A length of 00 11 is 17, so the next segment starts 19 bytes on.
    const std::size_t length = (std::size_t{b[pos + 2]} << 8) | b[pos + 3];
    if (b[pos + 1] == 0xDA) return pos + 2 + length;
    pos += 2 + length;
  }
  // ASSERT cannot be used in a function that returns a value. The failure is recorded, and
  // returning the size makes the caller's ASSERT_LT stop the test.
  ADD_FAILURE() << "no scan header";
  return b.size();
}

TEST(JpegDecode, CutOrBrokenStreamsAreIncompleteWhereAPhotoIsDelivered) {
  const auto whole = make_jpeg(JpegFixture().size(64, 48).grey().with(grey_noise(64, 48)));
  const std::size_t data = scan_start(whole);
  // Makes sure there is real scan data behind the headers, so the marker written halfway through
  // it lands inside the data.
  ASSERT_LT(data + 100, whole.size());
  std::vector<std::uint8_t> marker_inside = whole;
  // FF D9 is the end-of-image marker: the decoder sees the picture end early although the file has
  // its full length.
  marker_inside[(data + whole.size()) / 2] = 0xFF;
  marker_inside[(data + whole.size()) / 2 + 1] = 0xD9;
  const struct {
    const char* what;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"cut after its headers", {whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(data)}},
      {"cut in half", {whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() / 2)}},
      {"an end marker inside its data", marker_inside},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto photo = pipeline::decode_photo(c.bytes, 0);
    ASSERT_FALSE(photo);
    // Only the start is compared, because the decoder's own words follow the sentence.
    EXPECT_TRUE(photo.error().starts_with(jpeg::kIncompleteJpeg)) << photo.error();
    EXPECT_FALSE(pipeline::decode_preview(c.bytes, 0));
    // A thumbnail or an analysis may show what there is of it.
    const auto shown = jpeg::decode_limited(c.bytes);
    ASSERT_TRUE(shown) << shown.error();
    EXPECT_EQ(shown->width, 64u);
    EXPECT_EQ(shown->height, 48u);
  }
  EXPECT_TRUE(pipeline::decode_photo(whole, 0));
}

// The segment with this marker, from its 0xFF through its payload; none past the scan header.
std::optional<std::pair<std::size_t, std::size_t>> segment_at(const std::vector<std::uint8_t>& b,
                                                              std::uint8_t marker) {
  std::size_t pos = 2;
  // The walk must stop at the scan header: entropy-coded data follows it, and bytes there would be
  // misread as lengths.
  while (pos + 4 <= b.size() && b[pos] == 0xFF && b[pos + 1] != 0xDA) {
    const std::size_t length = (std::size_t{b[pos + 2]} << 8) | b[pos + 3];
    // Gives the offset and the size with the two marker bytes included, so the range can be erased
    // whole.
    if (b[pos + 1] == marker) return std::pair{pos, 2 + length};
    pos += 2 + length;
  }
  return std::nullopt;
}

// A photo the JPEG decoder refuses in its own English is failed in the photographer's words for
// that kind of failure; the program's own sentences stay as they are.
TEST(JpegDecode, DecoderWordsGiveWayToThePhotographersSentence) {
  const auto whole = make_jpeg(JpegFixture().size(64, 48).grey().with(grey_noise(64, 48)));
  const auto sof = segment_at(whole, 0xC0);
  const auto dqt = segment_at(whole, 0xDB);
  ASSERT_TRUE(sof && dqt);
  auto no_tables = whole;
  // Removes the whole segment, leaving a valid chain of segments in which the frame refers to a
  // table that was never defined.
  no_tables.erase(no_tables.begin() + static_cast<std::ptrdiff_t>(dqt->first),
                  no_tables.begin() + static_cast<std::ptrdiff_t>(dqt->first + dqt->second));
  // Rewrites only the frame header: after marker, length and a precision byte come height and then
  // width, both big-endian. The scan data still belongs to 64 x 48, so these cases must be refused
  // on the header's figures alone.
  auto sized = [&](std::uint16_t width, std::uint16_t height) {
    auto b = whole;
    b[sof->first + 5] = static_cast<std::uint8_t>(height >> 8);
    b[sof->first + 6] = static_cast<std::uint8_t>(height);
    b[sof->first + 7] = static_cast<std::uint8_t>(width >> 8);
    b[sof->first + 8] = static_cast<std::uint8_t>(width);
    return b;
  };
  JpegFixture many = JpegFixture().size(16, 16).grey().with(grey_noise(16, 16));
  many.scans = 101;
  const std::vector<std::uint8_t> cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() / 2));
  // The two widths hit different limits. 65535 is over the library's own 65500, while 16385 passes
  // that and meets the program's limit of 16384; both end in the same sentence for the page.
  const struct {
    const char* what;
    std::vector<std::uint8_t> bytes;
    const char* decoder;  // the decoder's words, kept for the log
    const char* shown;
  } cases[] = {
      {"no quantization table", no_tables, "Quantization table 0x00 was not defined", jpeg::kDamagedJpeg},
      {"height 0", sized(64, 0), "Empty JPEG image (DNL not supported)", jpeg::kDamagedJpeg},
      {"wider than the decoder library reads", sized(65535, 48),
       "Maximum supported image dimension is 65500 pixels", pipeline::kJpegTooLarge},
      {"wider than the decoder is asked to read", sized(16385, 48),
       "Image dimensions (16385x48) exceed the 16384 pixel limit", pipeline::kJpegTooLarge},
      {"more scans than allowed", make_jpeg(many), "Progressive JPEG image has more than 100 scans",
       jpeg::kDamagedJpeg},
      {"cut in half", cut, "Premature end of JPEG file", jpeg::kDamagedJpeg},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto photo = pipeline::decode_photo(c.bytes, 0);
    ASSERT_FALSE(photo);
    // The log gets the sentence with the decoder's words; the page the sentence alone.
    EXPECT_EQ(photo.error(), fmt::format("{}: {}", c.shown, c.decoder));
    const std::string shown = pipeline::decode_failure_reason(true, photo.error());
    EXPECT_EQ(shown, c.shown);
    // The preview road may word its error in its own way, but the page must read the same
    // sentence.
    EXPECT_EQ(pipeline::decode_failure_reason(true, pipeline::decode_preview(c.bytes, 0).error()), shown);
  }
  // A text that matches no known failure is passed through unchanged.
  EXPECT_EQ(pipeline::decode_failure_reason(true, "sem info"), "sem info");
  // The program's own sentences, and a text already given as the page reads it, stay as they are.
  EXPECT_EQ(pipeline::decode_failure_reason(true, "Placa de vídeo indisponível: erro interno ao tratar a foto"),
            "Placa de vídeo indisponível: erro interno ao tratar a foto");
  EXPECT_EQ(pipeline::decode_failure_reason(true, pipeline::kNoMemoryToDecode), pipeline::kNoMemoryToDecode);
  // A good progressive photo past the decoder's memory limit is short of memory, not damaged.
  jpeg::DecodeOptions tight;
  // A progressive decode has to keep the coefficients of the whole picture between scans, so a
  // tiny memory limit stops it although the file is sound.
  tight.max_memory = 1024;
  JpegFixture progressive = JpegFixture().size(256, 256).grey().with(grey_noise(256, 256));
  progressive.scans = 4;
  const auto starved = jpeg::decode_with_options(make_jpeg(progressive), tight);
  ASSERT_FALSE(starved);
  EXPECT_EQ(pipeline::decode_failure_reason(true, starved.error()), jpeg::kNoMemoryToDecode)
      << starved.error();

  // The raw loader's texts: its own sentences stay without the raw library's detail behind them,
  // and the library's English alone gives way to them.
  const struct {
    const char* failure;
    // A null here means the failure must come back exactly as it went in.
    const char* shown;
  } raw[] = {
      {"CR3 corrupt raw data: box past the end", pipeline::kDamagedRaw},
      {"corrupt raw data: NEF strip", pipeline::kDamagedRaw},
      {"CR3 limit exceeded: IFD count", pipeline::kRawUnsupported},
      {"CR3 resource limit exceeded: IFD count", pipeline::kRawUnsupported},
      {"unsupported raw variant: 16-bit float", pipeline::kRawUnsupported},
      {"not a recognised raw file", raw_loader::kNotRaw},
      {"arquivo RAW danificado ou incompleto (cópia interrompida?): NEF strip", pipeline::kDamagedRaw},
      {"RAW não suportado (limit exceeded: IFD count)", pipeline::kRawUnsupported},
      {raw_loader::kNotRaw, nullptr},
      {pipeline::kNotAPhoto, nullptr},
      {"o RAW veio com tamanho inesperado", nullptr},
  };
  for (const auto& r : raw) {
    EXPECT_EQ(pipeline::decode_failure_reason(false, r.failure), r.shown != nullptr ? r.shown : r.failure)
        << r.failure;
  }
}

TEST(JpegDecode, CmykAndYcckPhotosBecomeRgb) {
  // Stored samples C 200, M 100, Y 50, K 230 in every pixel. With the Adobe marker they are
  // inverted (Adobe's CMYK), without it they are ink as stored.
  std::vector<std::uint8_t> stored;
  // One flat colour, so compression at quality 100 hardly shifts it and a tolerance of 3 is
  // enough.
  for (int i = 0; i < 16 * 16; ++i) stored.insert(stored.end(), {200, 100, 50, 230});
  // With the Adobe marker the stored values act as light: red is 200 * 230 / 255 = 180. Without it
  // they are ink: red is (255 - 200) * (255 - 230) / 255 = 5. YCCK is tried only with the marker,
  // because that is where the file declares it.
  const struct {
    bool ycck;
    bool adobe;
    std::uint8_t r, g, b;
  } cases[] = {
      {false, true, 180, 90, 45},
      {true, true, 180, 90, 45},
      {false, false, 5, 15, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "ycck " << c.ycck << " adobe " << c.adobe);
    const auto file =
        make_jpeg(JpegFixture().size(16, 16).cmyk(c.ycck, c.adobe).with(stored).at_quality(100));
    // Four components are reported from the file itself, although both decoders below deliver RGB.
    EXPECT_EQ(jpeg::frame_components(file), 4);
    const auto rgba = pipeline::decode_photo(file, 0);
    ASSERT_TRUE(rgba) << rgba.error();
    ASSERT_EQ(rgba->image.pixels.size(), 16u * 16 * 4);
    // This decoder gives three bytes per pixel where decode_photo gives four, so the indices below
    // step by 3.
    const auto rgb = jpeg::decode_limited(file);
    ASSERT_TRUE(rgb) << rgb.error();
    ASSERT_EQ(rgb->pixels.size(), 16u * 16 * 3);
    // Pixel 137 is row 8, column 9, which lies in a different 8 x 8 block from pixel 0.
    for (const std::size_t px : {std::size_t{0}, std::size_t{137}}) {
      EXPECT_NEAR(rgba->image.pixels[px * 4], c.r, 3);
      EXPECT_NEAR(rgba->image.pixels[px * 4 + 1], c.g, 3);
      EXPECT_NEAR(rgba->image.pixels[px * 4 + 2], c.b, 3);
      EXPECT_EQ(rgba->image.pixels[px * 4 + 3], 255);
      EXPECT_NEAR(rgb->pixels[px * 3], c.r, 3);
      EXPECT_NEAR(rgb->pixels[px * 3 + 2], c.b, 3);
    }
  }
}

TEST(JpegMetadata, CmykSourceProfileGivesWayToTheProgramsSrgbProfile) {
  // The identifier with its NUL, then chunk number 1 and chunk count 1: 14 bytes. With the 128
  // filler bytes the payload is 142.
  std::string icc("ICC_PROFILE\0\1\1", 14);
  icc += std::string(128, 'p');
  std::vector<std::uint8_t> stored(8 * 8 * 4, 60);
  const auto cmyk = make_jpeg(JpegFixture().cmyk(false, true).with(stored).marker(0xE2, icc));
  const auto rgb = make_jpeg(JpegFixture().marker(0xE2, icc));
  const auto encoded = jpeg::encode(std::vector<std::uint8_t>(8 * 8 * 4, 90), 8, 8, 90);
  ASSERT_TRUE(encoded);
  // Copies the ICC segments out, because the file passed in is a temporary that is gone after the
  // call's statement.
  const auto profiles = [](const std::vector<std::uint8_t>& file) {
    std::vector<std::vector<std::uint8_t>> out;
    for (const auto seg : jpeg::segments(file)) {
      if (seg[1] == 0xE2) out.emplace_back(seg.begin(), seg.end());
    }
    return out;
  };
  const auto srgb = jpeg::icc_segment();
  const auto from_cmyk = profiles(jpeg::with_metadata(cmyk, *encoded));
  // Exactly one profile: the CMYK one has to be replaced, since it does not describe RGB pixels,
  // and keeping both would leave the output contradictory.
  ASSERT_EQ(from_cmyk.size(), 1u);
  EXPECT_EQ(from_cmyk[0], std::vector<std::uint8_t>(srgb.begin(), srgb.end()));
  // The size reckoned in advance must count the replacement, not the 146-byte segment in the
  // source.
  EXPECT_EQ(jpeg::metadata_overhead(cmyk), srgb.size());
  // An RGB photo's own profile still travels with it.
  const auto from_rgb = profiles(jpeg::with_metadata(rgb, *encoded));
  ASSERT_EQ(from_rgb.size(), 1u);
  // The 142-byte payload plus two marker bytes and two length bytes.
  EXPECT_EQ(from_rgb[0].size(), icc.size() + 4);
}

// A little-endian TIFF with one directory of inline entries (tag, type, count, value), in the
// order given.
std::vector<std::uint8_t> tiny_tiff(
    std::initializer_list<std::tuple<std::uint16_t, std::uint16_t, std::uint32_t, std::uint32_t>>
        entries) {
  // Byte order "II", the number 42, and offset 8 for the directory, which follows at once.
  std::vector<std::uint8_t> out = {'I', 'I', 42, 0, 8, 0, 0, 0};
  const auto put16 = [&](std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  const auto put32 = [&](std::uint32_t v) {
    put16(v & 0xFFFF);
    put16(v >> 16);
  };
  // The directory is a 16-bit count, then 12 bytes per entry, then the offset of the next
  // directory, 0 for none. Four entries end at 8 + 2 + 48 + 4 = 62, and the padding brings the
  // file to 126 bytes.
  put16(static_cast<std::uint32_t>(entries.size()));
  for (const auto& [tag, type, count, value] : entries) {
    put16(tag);
    put16(type);
    put32(count);
    // A single SHORT is read from the first two bytes of the value field; little-endian order puts
    // it there without any shifting.
    put32(value);
  }
  put32(0);
  out.resize(out.size() + 64, 0);
  return out;
}

// Takes a view so that embedded NULs survive, but the caller must then give the length. The CR3
// stub starts with a NUL: as a plain literal it would become an empty file and test the wrong
// case.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(PhotoDecoding, ReasonsTellARawFromAFileThatIsNone) {
  constexpr std::uint16_t kShort = 3, kByte = 1;
  // Ordinary size, depth and compression tags with no sign of a raw. The DNG and sensor-data stubs
  // further down differ from it by one telling tag each.
  const auto plain_tiff = tiny_tiff(
      {{256, kShort, 1, 4}, {257, kShort, 1, 4}, {258, kShort, 1, 8}, {259, kShort, 1, 1}});
  auto png = bytes_of("\x89PNG\r\n\x1A\n");
  png.resize(64, 0);
  const struct {
    const char* what;
    std::vector<std::uint8_t> bytes;
    // Null marks a stub that must be recognised as a raw although it cannot be opened.
    const char* reason;
  } cases[] = {
      {"zero bytes", {}, pipeline::kEmptyFile},
      {"text", bytes_of("isto não é uma foto\n"), pipeline::kNotAPhoto},
      {"PNG", png, pipeline::kNotAPhoto},
      {"plain TIFF", plain_tiff, pipeline::kNotAPhoto},
      {"CR3 box", bytes_of(std::string_view("\0\0\0\x18" "ftypcrx \0\0\0\1", 16)),
       nullptr},
      {"RAF", bytes_of("FUJIFILMCCD-RAW 0201FF383501"), nullptr},
      {"ORF", bytes_of(std::string_view("IIRO\x08\0\0\0\0\0\0\0", 12)), nullptr},
      {"DNG", tiny_tiff({{256, kShort, 1, 4}, {50706, kByte, 4, 0x00000401}}),
       nullptr},
      {"TIFF of sensor data", tiny_tiff({{256, kShort, 1, 4}, {262, kShort, 1, 32803}}),
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Recognition rests on the first bytes and tags, not on whether the file can be developed, so
    // these tiny stubs are enough.
    EXPECT_EQ(raw_loader::recognised_raw(c.bytes), c.reason == nullptr);
    const auto photo = pipeline::decode_photo(c.bytes, 0);
    ASSERT_FALSE(photo);
    if (c.reason != nullptr) {
      EXPECT_EQ(photo.error(), c.reason);
      EXPECT_EQ(pipeline::decode_preview(c.bytes, 0).error(), c.reason);
    } else {
      // A recognised raw that does not open: the raw loader's own sentence, passed on unchanged.
      rawload::RawDevelopOptions options;
      options.denoise = rawload::RawDevelopOptions::Denoise::Off;
      // Developing the same bytes directly gives the text to compare with, so the test does not
      // depend on how each stub happens to fail.
      const auto developed = rawload::develop_raw_photo(c.bytes, options);
      ASSERT_FALSE(developed);
      EXPECT_NE(developed.error(), raw_loader::kNotRaw);
      EXPECT_EQ(photo.error(), developed.error());
      // What the photographer reads is one of the raw loader's sentences alone, never the raw
      // library's English (the RAF stub's "not a recognised raw file", a decoder's detail).
      const std::string shown = pipeline::decode_failure_reason(false, photo.error());
      EXPECT_TRUE(shown == raw_loader::kNotRaw || shown == pipeline::kRawUnsupported ||
                  shown == pipeline::kDamagedRaw)
          << shown;
    }
  }
}

TEST(Services, ResizeAnonNameMemory) {
  // A flat picture must stay flat at any size, alpha included, so the result can be compared
  // exactly.
  std::vector<std::uint8_t> flat(6 * 4 * 4, 200);
  const auto r = resize::resize_cropped(flat, 6, 4, 3, 2);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->width, 3u);
  EXPECT_EQ(r->pixels, std::vector<std::uint8_t>(3 * 2 * 4, 200));
  // 6 x 5 pixels need 120 bytes and the buffer has 96.
  EXPECT_EQ(resize::resize_cropped(flat, 6, 5, 3, 2).error(), "Size of buffer is smaller than required");
  EXPECT_FALSE(resize::resize_cropped(flat, 6, 4, 0, 2).has_value());

  const auto a = diag::anon_name("IMG_0001.JPG");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->size(), std::string("foto-0123456789ab.jpg").size());
  EXPECT_TRUE(a->starts_with("foto-"));
  EXPECT_TRUE(a->ends_with(".jpg"));
  // Twelve lower-case hex digits start after "foto-" at index 5, so the first other character is
  // the dot at 17.
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef", 5), 17u);
  // The name depends only on the input: the same file gets the same alias each time, and another
  // file a different one.
  EXPECT_EQ(diag::anon_name("IMG_0001.JPG"), a);
  EXPECT_NE(diag::anon_name("IMG_0002.JPG"), a);
  EXPECT_TRUE(diag::anon_name("x.CR3")->ends_with(".cr3"));
  // Without a known photo extension there is no alias at all.
  EXPECT_FALSE(diag::anon_name("notes.txt"));
  EXPECT_FALSE(diag::anon_name("README"));

  const auto mem = pipeline::memory_info();
  ASSERT_TRUE(mem);
  EXPECT_GT(mem->total, 0u);
  EXPECT_LE(mem->available, mem->total);
}

}  // namespace
}  // namespace engine
