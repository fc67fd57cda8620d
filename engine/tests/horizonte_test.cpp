/*
 * Checks how a camera's roll is read from file metadata, how a tilt is measured from pixels, and
 * how a picture is then turned and cropped. Inputs are built in memory: Writer emits the bytes of
 * a maker note, tiff_with_note wraps them in a TIFF block, and jpeg_with_exif or jpeg_with_xmp
 * carries the metadata into APP1 segments through make_jpeg. tilted_grid supplies pictures of
 * known tilt, positive meaning counter-clockwise as the buffer is seen; the estimate is expected
 * to have that sign, and rotate_crop to turn clockwise by it. The tests share no mutable state, so
 * they can run in any order.
 */
#include "engine/horizonte.h"

#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jpeg_maker.h"

namespace engine::horizonte {
namespace {

using testing::JpegFixture;
using testing::make_jpeg;

// The explicit length of 29 keeps the NUL that ends the identifier, 28 characters plus one;
// without it the constructor would stop at the NUL and drop it.
const std::string kXmpId("http://ns.adobe.com/xap/1.0/\0", 29);

// Gives every packet its own APP1 segment, in the order passed, which the tests on falling through
// to a later packet depend on.
std::vector<std::uint8_t> jpeg_with_xmp(std::vector<std::string> packets) {
  JpegFixture f;
  for (const std::string& p : packets) f.marker(0xE1, kXmpId + p);
  return make_jpeg(f);
}

// The caller's attributes land inside the rdf:Description tag right after a space, so a test can
// pass a malformed name or value and have it appear unchanged in the packet.
std::string gpano(std::string attributes) {
  return "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF><rdf:Description "
         "xmlns:GPano=\"http://ns.google.com/photos/1.0/panorama/\" " +
         attributes + "/></rdf:RDF></x:xmpmeta>";
}

// Byte writer for the TIFF blocks and maker notes of the fixtures.
struct Writer {
  // Set this before the first write: it is consulted at each number, so a later change would mix
  // two byte orders in one block.
  bool big_endian = false;
  std::vector<std::uint8_t> b;

  // Keeps the low 16 bits of v; the wide parameter lets u32 pass its halves without a cast.
  Writer& u16(std::uint32_t v) {
    if (big_endian) {
      b.insert(b.end(), {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
    } else {
      b.insert(b.end(), {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)});
    }
    return *this;
  }
  // Picks the order of the two halves here and leaves the order within each half to u16. For
  // 0x11223344 that gives 11 22 33 44 in big-endian and 44 33 22 11 in little-endian.
  Writer& u32(std::uint32_t v) {
    if (big_endian) {
      u16(v >> 16);
      u16(v & 0xFFFF);
    } else {
      u16(v & 0xFFFF);
      u16(v >> 16);
    }
    return *this;
  }
  Writer& text(std::string_view s) {
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  // Writes one 12-byte directory entry (2 + 2 + 4 + 4). The value goes out as a full 32-bit
  // number, which suits offsets; a 16-bit value stored inline must come first in the field in
  // either byte order, so panasonic_note writes that entry by hand.
  Writer& entry(std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t value) {
    return u16(tag).u16(type).u32(count).u32(value);
  }
};

// A TIFF block with IFD0 -> Exif IFD -> maker note (and lens model when given).
std::vector<std::uint8_t> tiff_with_note(bool big_endian, const std::vector<std::uint8_t>& note,
                                         const std::string& lens = "") {
  Writer w{big_endian, {}};
  // The length of 4 keeps the NUL inside the signature. The u32 that follows is the offset of
  // IFD0, which starts right after this 8-byte header.
  w.text(big_endian ? std::string_view("MM\0*", 4) : std::string_view("II*\0", 4)).u32(8);
  // Header, entry count, one entry and next-directory offset put the Exif IFD at 8 + 2 + 12 + 4 =
  // 26. BrokenTiffGivesNoSource patches bytes by absolute position, so a change to this layout has
  // to be carried over there.
  const std::uint32_t exif_at = 8 + 2 + 12 + 4;
  w.u16(1).entry(0x8769, 4, 1, exif_at).u32(0);
  const std::uint16_t entries = lens.empty() ? 1 : 2;
  // The note follows the Exif IFD: at 26 + 2 + 12 + 4 = 44 without a lens model, at 56 with one.
  // The lens text comes straight after the note.
  const std::uint32_t data_at = exif_at + 2 + 12 * entries + 4;
  const std::uint32_t lens_at = data_at + static_cast<std::uint32_t>(note.size());
  w.u16(entries).entry(0x927C, 7, static_cast<std::uint32_t>(note.size()), data_at);
  // The count includes the closing NUL. TIFF stores values of up to four bytes inside the entry
  // itself, so a lens text needs at least four characters for this offset form to be right.
  if (!lens.empty()) w.entry(0xA434, 2, static_cast<std::uint32_t>(lens.size() + 1), lens_at);
  w.u32(0);
  w.b.insert(w.b.end(), note.begin(), note.end());
  w.text(lens).text(std::string_view("\0", 1));
  return w.b;
}

// Apple's acceleration vector (x, y, z) as rationals over 100,000.
std::vector<std::uint8_t> apple_note(double x, double y, std::int32_t y_den = 100000) {
  Writer w{true, {}};
  w.text(std::string_view("Apple iOS\0\0\x01MM", 14)).u16(1).entry(0x0008, 10, 3, 32).u32(0);
  auto rational = [&w](double v, std::int32_t den) {
    // Going through a signed 32-bit integer gives negative numerators their two's complement form:
    // -0.1 becomes -10000, written as 0xFFFFD8F0. The numerator is scaled by 100,000 whatever
    // denominator is passed.
    w.u32(static_cast<std::uint32_t>(static_cast<std::int32_t>(std::lround(v * 100000))));
    w.u32(static_cast<std::uint32_t>(den));
  };
  rational(x, 100000);
  rational(y, y_den);
  rational(-0.1, 100000);
  return w.b;
}

// The roll is given in tenths of a degree, so -25 stands for -2.5 degrees. It is written under the
// unsigned 16-bit type but carries a signed value.
std::vector<std::uint8_t> panasonic_note(bool big_endian, std::int16_t tenths) {
  Writer w{big_endian, {}};
  // Three entries: read in the wrong byte order the count would be 768, beyond the limit.
  w.text(std::string_view("Panasonic\0\0\0", 12)).u16(3);
  w.entry(0x0001, 7, 4, 0).entry(0x0002, 7, 4, 0);
  // The 16-bit value fills the first half of the 4-byte value field and zeros pad the rest.
  // Passing it through entry would put the padding first in big-endian notes.
  w.u16(0x0090).u16(3).u32(1).u16(static_cast<std::uint16_t>(tenths)).u16(0);
  return w.b;
}

// The fixture is a temporary that lives until the end of the full expression, so the reference
// returned by marker is still valid while make_jpeg reads it.
std::vector<std::uint8_t> jpeg_with_exif(const std::vector<std::uint8_t>& tiff) {
  return make_jpeg(JpegFixture().marker(0xE1, testing::exif_payload(tiff)));
}

// A scene of 4 x 3 dark rectangles on a light ground, turned counter-clockwise by `degrees` as
// the buffer is seen, with 3 x 3 supersampling so its edges are as straight as a photo's.
Rgba8Image tilted_grid(std::uint32_t w, std::uint32_t h, double degrees) {
  const double a = degrees * std::numbers::pi / 180.0;
  const double ca = std::cos(a), sa = std::sin(a);
  struct Rect {
    double x0, y0, x1, y1;
  };
  std::vector<Rect> rects;
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 3; ++j) {
      // Rectangle corners are relative to the picture's centre, the point the scene turns about.
      // For w = 800 the first column spans -320 to -224, and for h = 600 the first row spans -210
      // to -126.
      const double x0 = (-0.4 + 0.2 * i) * w, y0 = (-0.35 + 0.25 * j) * h;
      rects.push_back({x0, y0, x0 + 0.12 * w, y0 + 0.14 * h});
    }
  }
  Rgba8Image img;
  img.width = w;
  img.height = h;
  img.pixels.resize(static_cast<std::size_t>(w) * h * 4);
  for (std::uint32_t py = 0; py < h; ++py) {
    for (std::uint32_t px = 0; px < w; ++px) {
      int inside = 0;
      for (int sy = 0; sy < 3; ++sy) {
        for (int sx = 0; sx < 3; ++sx) {
          // The three samples per axis sit at 1/6, 3/6 and 5/6 of the pixel, then shift so that
          // the centre of the buffer is the origin.
          const double x = px + (sx + 0.5) / 3.0 - w / 2.0, y = py + (sy + 0.5) / 3.0 - h / 2.0;
          // Maps the buffer point back into the untilted scene, so the scene itself appears turned
          // the opposite way. At 3 degrees the scene point (100, 0) shows up at about (99.9,
          // -5.2), above the centre line because y grows downwards.
          const double xs = x * ca - y * sa, ys = x * sa + y * ca;
          for (const Rect& r : rects) {
            if (xs >= r.x0 && xs < r.x1 && ys >= r.y0 && ys < r.y1) {
              ++inside;
              break;
            }
          }
        }
      }
      // Coverage blends the two colours: 0 of 9 samples gives the ground (230, 220, 200), 9 of 9
      // gives the rectangle (40, 60, 160).
      const double k = inside / 9.0;
      std::uint8_t* p = img.pixels.data() + (static_cast<std::size_t>(py) * w + px) * 4;
      p[0] = static_cast<std::uint8_t>(std::lround(230 - 190 * k));
      p[1] = static_cast<std::uint8_t>(std::lround(220 - 160 * k));
      p[2] = static_cast<std::uint8_t>(std::lround(200 - 40 * k));
      p[3] = 255;
    }
  }
  return img;
}

// Rolls fold by quarter turns into the range above -45 up to and including 45: 93 - 90 = 3, 135 -
// 90 = 45, -45 + 90 = 45, -181 + 180 = -1. The mirrored orientations 2 and 7 flip the sign, while
// 6, a plain rotation, leaves it alone.
TEST(HorizonteRoll, XmpRollFoldsAndMirrors) {
  struct Case {
    std::string attributes;
    std::uint16_t orientation;
    float want;
  };
  const Case cases[] = {
      {"GPano:PoseRollDegrees=\"3.5\"", 1, 3.5f},
      {"GPano:PoseRollDegrees=\"3.5\"", 2, -3.5f},
      {"GPano:PoseRollDegrees=\"3.5\"", 7, -3.5f},
      {"GPano:PoseRollDegrees=\"3.5\"", 6, 3.5f},
      {"GPano:PoseRollDegrees='93'", 1, 3.0f},
      {"GPano:PoseRollDegrees = \" 135 \"", 1, 45.0f},
      {"GPano:PoseRollDegrees=\"-45\"", 1, 45.0f},
      {"GPano:PoseRollDegrees=\"+1.25\"", 1, 1.25f},
      {"GPano:PoseRollDegrees=\"-181\"", 1, -1.0f},
      // Not a panorama: a projection that is neither of the two spherical ones.
      {"GPano:ProjectionType=\"flat\" GPano:PoseRollDegrees=\"2\"", 1, 2.0f},
  };
  for (const Case& c : cases) {
    const CameraRoll roll = camera_roll(jpeg_with_xmp({gpano(c.attributes)}), c.orientation);
    EXPECT_EQ(roll.source, kSourceXmp) << c.attributes;
    EXPECT_FLOAT_EQ(roll.angle, c.want) << c.attributes << " " << c.orientation;
  }
}

// Each inner list holds the packets of one file. A value must be a finite number as a whole, so "2
// deg" is not read as 2, and a longer name that merely ends in the wanted one does not match.
TEST(HorizonteRoll, XmpThatGivesNoRoll) {
  const std::vector<std::string> none[] = {
      {gpano("GPano:ProjectionType=\"equirectangular\" GPano:PoseRollDegrees=\"2\"")},
      {gpano("GPano:ProjectionType=\"Cylindrical\" GPano:PoseRollDegrees=\"2\"")},
      {gpano("GPano:UsePanoramaViewer=\"True\" GPano:PoseRollDegrees=\"2\"")},
      // A panorama stops the XMP search, even when a later packet holds a roll.
      {gpano("GPano:UsePanoramaViewer=\"true\""), gpano("GPano:PoseRollDegrees=\"2\"")},
      {gpano("GPano:PoseRollDegrees=\"abc\"")},
      {gpano("GPano:PoseRollDegrees=\"inf\"")},
      {gpano("GPano:PoseRollDegrees=\"2 deg\"")},
      {gpano("xGPano:PoseRollDegrees=\"2\"")},
  };
  for (const auto& packets : none) {
    EXPECT_EQ(camera_roll(jpeg_with_xmp(packets), 1).source, kSourceNone) << packets[0];
  }
  // An unreadable roll lets the next APP1 packet speak.
  const CameraRoll roll = camera_roll(
      jpeg_with_xmp({gpano("GPano:PoseRollDegrees=\"x\""), gpano("GPano:PoseRollDegrees=\"-2\"")}),
      1);
  EXPECT_EQ(roll.source, kSourceXmp);
  EXPECT_FLOAT_EQ(roll.angle, -2.0f);
  // Not a JPEG and not TIFF: nothing to read.
  const std::string text = kXmpId + gpano("GPano:PoseRollDegrees=\"2\"");
  EXPECT_EQ(camera_roll(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                        1).source,
            kSourceNone);
}

// Covers the attribute and the element form. Surrounding blanks are trimmed from the value, a
// value ends at the same kind of quote that opened it, and one with no closing quote or following
// "<" gives nullopt.
TEST(HorizonteRoll, XmpAttributeForms) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  const std::string n = "GPano:PoseRollDegrees";
  const Case cases[] = {
      {n + "=\"1.5\"", "1.5"},
      {" " + n + " =\t' 2 '", "2"},
      {"<" + n + ">  7 </" + n + ">", "7"},
      {"\n" + n + "=\"a'b\"", "a'b"},
      // Occurrences that do not read are skipped, the next one counts.
      {"x" + n + "=\"1\" " + n + "=\"4\"", "4"},
      {" " + n + ": \"1\" " + n + "=\"5\"", "5"},
      {"<" + n + "/> <" + n + ">6<", "6"},
      {n + "=\"1", std::nullopt},
      {n + ">1", std::nullopt},
      {"GPano:PoseRollDegreesX=\"1\"", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(xmp_attribute(n, c.text), c.want) << c.text;
}

// Separates two outcomes: data that does not start with FF D8 yields nullopt, while a JPEG whose
// walk stops early still yields the segments gathered so far. A segment's length counts its own
// two bytes, so 4 means a payload of 2 and 2 means an empty one.
TEST(HorizonteRoll, AppSegmentWalk) {
  auto bytes = [](std::vector<int> v) {
    std::vector<std::uint8_t> out;
    for (int x : v) out.push_back(static_cast<std::uint8_t>(x));
    return out;
  };
  EXPECT_FALSE(jpeg_app_segments(bytes({0xFF, 0xD9})).has_value());
  EXPECT_FALSE(jpeg_app_segments(bytes({})).has_value());
  // Fill bytes before a marker, a DQT that is not recorded, then SOS ends the walk.
  const auto file = bytes({0xFF, 0xD8, 0xFF, 0xFF, 0xE1, 0, 4, 'a', 'b', 0xFF, 0xDB, 0, 2, 0xFF,
                           0xEF, 0, 2, 0xFF, 0xDA, 0, 4, 0xFF, 0xE2, 0, 2});
  const auto segs = jpeg_app_segments(file);
  ASSERT_TRUE(segs.has_value());
  ASSERT_EQ(segs->size(), 2u);
  EXPECT_EQ((*segs)[0].marker, 0xE1);
  EXPECT_EQ((*segs)[0].payload.size(), 2u);
  EXPECT_EQ((*segs)[0].payload[1], 'b');
  EXPECT_EQ((*segs)[1].marker, 0xEF);
  EXPECT_TRUE((*segs)[1].payload.empty());
  // A stray byte, a length under 2 and a segment past the end each stop the walk.
  EXPECT_EQ(jpeg_app_segments(bytes({0xFF, 0xD8, 0xFF, 0xE0, 0, 2, 0x00, 0xFF, 0xE1, 0, 2}))->size(), 1u);
  EXPECT_EQ(jpeg_app_segments(bytes({0xFF, 0xD8, 0xFF, 0xE0, 0, 1, 0xFF, 0xE1, 0, 2}))->size(), 0u);
  // A length of 5 calls for three payload bytes where two remain, so the segment is dropped rather
  // than recorded short.
  EXPECT_EQ(jpeg_app_segments(bytes({0xFF, 0xD8, 0xFF, 0xE0, 0, 5, 1, 2}))->size(), 0u);
  EXPECT_EQ(jpeg_app_segments(bytes({0xFF, 0xD8, 0xFF, 0xE0, 0}))->size(), 0u);
}

// The roll is the angle of the vector (x, y), so (cos 3, sin 3) has to read as 3 degrees. It
// counts when the lens model names the back camera, in upper or lower case; a front camera or a
// missing lens model gives no source.
TEST(HorizonteRoll, AppleMakerNote) {
  const double rad = 3.0 * std::numbers::pi / 180.0;
  const auto back = "  iPhone 13 back dual wide camera 5.1mm f/1.6 ";
  CameraRoll roll = camera_roll(
      jpeg_with_exif(tiff_with_note(false, apple_note(std::cos(rad), std::sin(rad)), back)), 1);
  EXPECT_EQ(roll.source, kSourceApple);
  EXPECT_NEAR(roll.angle, 3.0f, 0.01f);
  // Big-endian TIFF; an angle beyond a quarter turn folds.
  roll = camera_roll(jpeg_with_exif(tiff_with_note(true, apple_note(-0.05, 0.9), "BACK")), 6);
  EXPECT_EQ(roll.source, kSourceApple);
  // atan2(0.9, -0.05) is about 93.18 degrees, which folds to 3.18. Orientation 6 adds no quarter
  // turn of its own.
  EXPECT_NEAR(roll.angle, std::atan2(0.9, -0.05) * 180.0 / std::numbers::pi - 90.0, 1e-3);

  std::vector<std::uint8_t> cut = apple_note(1.0, 0.05);
  // 40 bytes leave the 32-byte directory and the first rational, x. tiff_with_note records the
  // shortened size, so the outer TIFF stays consistent and just the offset inside the note runs
  // past its end.
  cut.resize(40);
  const std::vector<std::uint8_t> no_source[] = {
      tiff_with_note(false, apple_note(1.0, 0.05), "iPhone 13 front camera 2.71mm f/2.2"),
      tiff_with_note(false, apple_note(1.0, 0.05)),                    // no lens model
      tiff_with_note(false, apple_note(0.2, 0.1), back),               // too weak a vector
      tiff_with_note(false, apple_note(1.0, 0.05, 0), back),           // zero denominator
      tiff_with_note(false, cut, back),  // rationals cut short
  };
  for (const auto& tiff : no_source) {
    EXPECT_EQ(camera_roll(jpeg_with_exif(tiff), 1).source, kSourceNone);
  }
}

// Runs both byte orders for the TIFF block, and for each also a note in the opposite order, since
// the note's order need not follow its container. 917 tenths are 91.7 degrees, folded to 1.7.
TEST(HorizonteRoll, PanasonicMakerNote) {
  for (bool big_endian : {false, true}) {
    const auto tiff = tiff_with_note(big_endian, panasonic_note(big_endian, -25));
    CameraRoll roll = camera_roll(jpeg_with_exif(tiff), 1);
    EXPECT_EQ(roll.source, kSourcePanasonic);
    EXPECT_FLOAT_EQ(roll.angle, -2.5f);
    // A raw file is its own TIFF data.
    roll = camera_roll(tiff, 1);
    EXPECT_EQ(roll.source, kSourcePanasonic);
    // A directory written in the other byte order is still read.
    roll = camera_roll(jpeg_with_exif(tiff_with_note(big_endian, panasonic_note(!big_endian, 917))), 1);
    EXPECT_EQ(roll.source, kSourcePanasonic);
    EXPECT_NEAR(roll.angle, 1.7f, 1e-5f);
  }
  // A mirrored orientation does not change a maker-note roll.
  EXPECT_FLOAT_EQ(camera_roll(tiff_with_note(false, panasonic_note(false, 30)), 2).angle, 3.0f);
}

TEST(HorizonteRoll, BrokenTiffGivesNoSource) {
  const auto good = tiff_with_note(false, panasonic_note(false, 30));
  // Proves the untouched block readable first, so that a missing source below can be put down to
  // the one change made in each variant.
  ASSERT_EQ(camera_roll(good, 1).source, kSourcePanasonic);
  // Overwrites one byte, and the one after it when next is non-zero; a next of 0 leaves the
  // neighbour as it was. In this little-endian block E9 03 at 26 makes the entry count 0x03E9 =
  // 1,001.
  auto with = [&good](std::size_t at, std::uint8_t v, std::uint8_t next = 0) {
    auto t = good;
    t[at] = v;
    if (next) t[at + 1] = next;
    return t;
  };
  const std::vector<std::uint8_t> broken[] = {
      with(8, 0),                             // IFD0 with no entries
      with(26, 0xE9, 0x03),                   // Exif IFD with 1,001 entries
      with(4, 0xF0),                          // IFD0 past the end
      with(30, 0x03),                         // maker note typed as words: twice as long
      std::vector<std::uint8_t>(good.begin(), good.end() - 20),  // maker note cut short
      with(0, 'X'),
  };
  for (const auto& t : broken) {
    EXPECT_EQ(camera_roll(jpeg_with_exif(t), 1).source, kSourceNone);
  }
  // Three rationals of 8 bytes take 24 bytes, one more than this buffer holds.
  EXPECT_FALSE(srational(std::vector<std::uint8_t>(23), 0, false).has_value());
  EXPECT_FALSE(srational(std::vector<std::uint8_t>(24), 3, false).has_value());
}

// Among these rows 3.5 and -7 degrees are corrected, 0.2 counts as level and 7.5 as too much to
// turn. The measured angle is reported in all of them, so a caller can show it even when nothing
// is rotated.
TEST(HorizonteStraighten, MetadataDecidesAlone) {
  // The image is visibly tilted, but the file's own roll wins.
  const Rgba8Image tilted = tilted_grid(400, 300, 4.0);
  struct Case {
    std::string roll;
    std::uint16_t orientation;
    bool rotate;
    float angle;
    std::string text;
  };
  const Case cases[] = {
      {"3.5", 1, true, 3.5f, "metadados"},
      {"3.5", 2, true, -3.5f, "metadados"},
      {"0.2", 1, false, 0.2f, "metadados: já está reta"},
      {"-7", 1, true, -7.0f, "metadados"},
      {"7.5", 1, false, 7.5f, "metadados: inclinação grande demais (fica como está)"},
      {"3.5", 42, true, 3.5f, "metadados"},  // unknown orientations count as upright
  };
  for (const Case& c : cases) {
    const auto file = jpeg_with_xmp({gpano("GPano:PoseRollDegrees=\"" + c.roll + "\"")});
    const StraightenResult r =
        straighten(file, tilted.pixels, tilted.width, tilted.height, c.orientation);
    EXPECT_EQ(r.text, c.text) << c.roll;
    EXPECT_EQ(r.rotate, c.rotate) << c.roll;
    EXPECT_TRUE(r.measured);
    EXPECT_FLOAT_EQ(r.measured_angle, c.angle);
    // The angle to turn by is checked just for rows that rotate; the others are covered by
    // measured_angle.
    if (c.rotate) {
      EXPECT_FLOAT_EQ(r.angle, c.angle);
    }
    EXPECT_EQ(r.source, kSourceXmp);
  }
}

TEST(HorizonteStraighten, ImageDecidesWithoutMetadata) {
  // This JPEG has no added segments and its own picture is a flat 8 x 8 grey, so a tilt can come
  // from nothing but the pixels passed beside it.
  const auto file = make_jpeg(JpegFixture());
  const Rgba8Image tilted = tilted_grid(800, 600, 3.0);
  StraightenResult r = straighten(file, tilted.pixels, tilted.width, tilted.height, 1);
  EXPECT_EQ(r.text, "imagem");
  EXPECT_TRUE(r.rotate);
  EXPECT_EQ(r.source, kSourceImage);
  EXPECT_NEAR(r.angle, 3.0f, 0.2f);

  // At 12 degrees the estimate is refused and its reason appears in brackets; measured stays
  // false, unlike the nearly level picture below, which is measured but not rotated.
  const Rgba8Image steep = tilted_grid(800, 600, 12.0);
  r = straighten(file, steep.pixels, steep.width, steep.height, 1);
  EXPECT_EQ(r.text, "sem referência confiável (poucas linhas retas)");
  EXPECT_FALSE(r.rotate);
  EXPECT_FALSE(r.measured);
  EXPECT_EQ(r.source, kSourceNone);

  const Rgba8Image level = tilted_grid(800, 600, 0.1);
  r = straighten(file, level.pixels, level.width, level.height, 1);
  EXPECT_EQ(r.text, "imagem: já está reta");
  EXPECT_FALSE(r.rotate);
  EXPECT_TRUE(r.measured);
}

// The estimate describes the buffer as stored: orientation 6 must give the same angle and sign as
// 1. Positive degrees are counter-clockwise, as in tilted_grid.
TEST(HorizonteEstimate, TiltedGridIsMeasured) {
  for (double degrees : {3.0, -3.0, 6.5}) {
    const Rgba8Image img = tilted_grid(800, 600, degrees);
    for (std::uint16_t orientation : {1, 6}) {
      const HorizonEstimate e = estimate(img.pixels, img.width, img.height, orientation);
      EXPECT_EQ(e.text, "confiável") << degrees;
      EXPECT_TRUE(e.confident);
      EXPECT_NEAR(e.angle, degrees, 0.2) << degrees << " " << orientation;
    }
  }
}

TEST(HorizonteEstimate, LargePhotoIsReducedFirst) {
  const Rgba8Image img = tilted_grid(2400, 1800, 3.0);
  const HorizonEstimate e = estimate(img.pixels, img.width, img.height, 1);
  EXPECT_EQ(e.text, "confiável");
  EXPECT_NEAR(e.angle, 3.0, 0.2);
}

TEST(HorizonteEstimate, StraightenedGridIsLevel) {
  // Rotating by the measured angle levels the lines it was measured on.
  const Rgba8Image img = tilted_grid(800, 600, 3.0);
  const HorizonEstimate before = estimate(img.pixels, img.width, img.height, 1);
  ASSERT_TRUE(before.confident);
  // The measured angle is passed on without negation. If the two functions disagreed on the sign,
  // the 3-degree tilt would grow to about 6 instead of vanishing.
  const auto level = rotate_crop(img.pixels, img.width, img.height, before.angle);
  ASSERT_TRUE(level.has_value());
  const HorizonEstimate after = estimate(level->pixels, level->width, level->height, 1);
  EXPECT_TRUE(after.reported);
  EXPECT_NEAR(after.angle, 0.0, 0.2);
}

// Both sides have to reach 64 pixels: 63 x 1000 is too small, while 64 x 64 passes the size check
// and fails for want of lines. A buffer one byte short of width * height * 4 gets the same text as
// a picture that is too small.
TEST(HorizonteEstimate, RefusedInputs) {
  const std::vector<std::uint8_t> narrow(63 * 1000 * 4, 128);
  EXPECT_EQ(estimate(narrow, 63, 1000, 1).text, "imagem pequena demais");
  EXPECT_FALSE(estimate(narrow, 63, 1000, 1).reported);
  const std::vector<std::uint8_t> grey(64 * 64 * 4, 128);
  EXPECT_EQ(estimate(grey, 64, 64, 1).text, "poucas linhas retas");
  EXPECT_EQ(estimate(std::span(grey).first(64 * 64 * 4 - 1), 64, 64, 1).text,
            "imagem pequena demais");
}

// The cells lie on a line of slope 0.5, with weight 1 for the first ten and 3 for the rest. The
// centre in x is 10 + (45 + 3 * 145) / 40 = 22, where equal weights would give 19.5. An empty list
// yields a horizontal unit direction, so callers get no zero vector.
TEST(HorizonteFit, WeightedPrincipalAxis) {
  const LineFit empty = fit_line({});
  EXPECT_EQ(empty.cx, 0.0);
  EXPECT_EQ(empty.dx, 1.0);
  EXPECT_EQ(empty.dy, 0.0);
  std::vector<GridCell> cells;
  for (int i = 0; i < 20; ++i) cells.push_back({10.0 + i, 5.0 + 0.5 * i, i < 10 ? 1.0 : 3.0});
  const LineFit f = fit_line(cells);
  // Compares the slope rather than dx and dy, because a line's direction may point either way and
  // the ratio is the same for both.
  EXPECT_NEAR(f.dy / f.dx, 0.5, 1e-9);
  EXPECT_NEAR(std::hypot(f.dx, f.dy), 1.0, 1e-12);
  // The heavier half pulls the centre along the line.
  EXPECT_NEAR(f.cx, 10.0 + (45.0 + 3.0 * 145.0) / 40.0, 1e-9);
  EXPECT_NEAR(f.cy - 5.0, 0.5 * (f.cx - 10.0), 1e-9);
}

// Tilts are in degrees; the lengths and positions used below are fractions between 0 and 1.
LineSegment seg(float tilt, float length, float position, bool horizontal) {
  return {tilt, length, position, horizontal};
}

// Each refused row is built to trip one rule. From three segments on an angle is reported even
// when the vote is not confident, so the refused rows still name the angle they expect.
TEST(HorizonteVote, RefusalRules) {
  struct Case {
    std::string name;
    std::vector<LineSegment> segments;
    std::string text;
    bool confident;
    float angle;
  };
  // In "one object each way" the positions 0.1 and 0.12 merge into one object, leaving two in
  // total. "short" adds up to a length of 4 * 0.05 = 0.2. In "other angles" 4 * 0.1 = 0.4 agrees
  // against 6 * 0.12 = 0.72 elsewhere. In "agreeing" the stray segment at 4 degrees must not pull
  // the result, which stays 1.0 and not the overall weighted mean of 1.12.
  const Case cases[] = {
      {"two segments", {seg(1, 0.5f, 0.1f, true), seg(1, 0.5f, 0.5f, false)},
       "poucas linhas retas", false, 0},
      {"one object each way",
       {seg(1, 0.3f, 0.1f, true), seg(1, 0.3f, 0.12f, true), seg(1, 0.3f, 0.5f, false)},
       "poucos objetos retos concordando", false, 1},
      {"three horizontal objects",
       {seg(1, 0.3f, 0.1f, true), seg(1, 0.3f, 0.3f, true), seg(1, 0.3f, 0.5f, true)},
       "linhas de uma direção só", false, 1},
      {"three vertical objects",
       {seg(1, 0.3f, 0.1f, false), seg(1, 0.3f, 0.3f, false), seg(1, 0.3f, 0.5f, false)},
       "linhas de uma direção só", false, 1},
      {"four vertical objects",
       {seg(1, 0.3f, 0.1f, false), seg(1, 0.3f, 0.3f, false), seg(1, 0.3f, 0.5f, false),
        seg(1, 0.3f, 0.7f, false)},
       "confiável", true, 1},
      {"spread",
       {seg(-0.49f, 0.5f, 0.2f, true), seg(0, 0.35f, 0.5f, false), seg(0.49f, 0.5f, 0.8f, true)},
       "linhas discordam entre si", false, 0},
      {"short",
       {seg(2, 0.05f, 0.1f, true), seg(2, 0.05f, 0.5f, true), seg(2, 0.05f, 0.1f, false),
        seg(2, 0.05f, 0.5f, false)},
       "linhas curtas demais", false, 2},
      {"other angles",
       {seg(0, 0.1f, 0.1f, true), seg(0, 0.1f, 0.5f, true), seg(0, 0.1f, 0.1f, false),
        seg(0, 0.1f, 0.5f, false), seg(5, 0.12f, 0.2f, true), seg(7, 0.12f, 0.2f, true),
        seg(-5, 0.12f, 0.2f, true), seg(-7, 0.12f, 0.2f, true), seg(9, 0.12f, 0.2f, true),
        seg(-9, 0.12f, 0.2f, true)},
       "muitas linhas em outros ângulos", false, 0},
      // Equal evidence for 0 and 3 degrees: the smaller tilt is named, never an average.
      {"two angles",
       {seg(3, 0.3f, 0.1f, true), seg(3, 0.3f, 0.5f, false), seg(0, 0.3f, 0.1f, true),
        seg(0, 0.3f, 0.5f, false), seg(3, 0.3f, 0.9f, true), seg(0, 0.3f, 0.9f, false)},
       "dois ângulos possíveis", false, 0},
      {"agreeing",
       {seg(1.1f, 0.3f, 0.1f, true), seg(0.9f, 0.3f, 0.5f, true), seg(1.0f, 0.3f, 0.1f, false),
        seg(1.0f, 0.3f, 0.5f, false), seg(4.0f, 0.05f, 0.3f, false)},
       "confiável", true, 1.0f},
  };
  for (const Case& c : cases) {
    const HorizonEstimate e = vote(c.segments);
    EXPECT_EQ(e.text, c.text) << c.name;
    EXPECT_EQ(e.confident, c.confident) << c.name;
    EXPECT_EQ(e.reported, c.segments.size() >= 3) << c.name;
    if (e.reported) {
      EXPECT_NEAR(e.angle, c.angle, 1e-5) << c.name;
    }
  }
}

// Positions are given out of order and compared with the first one of the current object, not with
// the nearest neighbour. 0.13 joins 0.1, but 0.15 is 0.05 away from 0.1 and starts a new object;
// chaining through 0.13 would give two objects instead of three.
TEST(HorizonteVote, ObjectsAreToldApartByPosition) {
  const std::vector<LineSegment> s = {seg(0, 0.1f, 0.15f, true), seg(0, 0.1f, 0.1f, true),
                                      seg(0, 0.1f, 0.13f, true), seg(0, 0.1f, 0.2f, true),
                                      seg(0, 0.1f, 0.9f, false)};
  EXPECT_EQ(count_objects(s, true), 3u);  // 0.1 and 0.13; 0.15; 0.2
  EXPECT_EQ(count_objects(s, false), 1u);
  EXPECT_EQ(count_objects({}, false), 0u);
}

TEST(HorizonteRotate, CropSizes) {
  // The shorter side sets the limit: 4000 / (6000 sin 2° + 4000 cos 2°) = 0.95081. Each side is
  // scaled by this, rounded down and reduced by 2: 6000 gives 5704 - 2 = 5702 and 4000 gives 3803
  // - 2 = 3801.
  EXPECT_NEAR(crop_factor(6000, 4000, 2.0), 0.95081, 1e-5);
  const std::vector<std::uint8_t> big(6000u * 4000u * 4u, 90);
  const auto r = rotate_crop(big, 6000, 4000, 2.0f);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->width, 5702u);
  EXPECT_EQ(r->height, 3801u);
  EXPECT_EQ(r->pixels.size(), 5702u * 3801u * 4u);
  // A flat image stays flat, alpha opaque.
  EXPECT_EQ(r->pixels[0], 90);
  EXPECT_EQ(r->pixels[3], 255);
  // Sides the same either way round, and the negative angle crops alike.
  const auto tall = rotate_crop(std::span(big).first(40u * 60u * 4u), 40, 60, -2.0f);
  ASSERT_TRUE(tall.has_value());
  const double f = crop_factor(40, 60, -2.0);
  EXPECT_EQ(tall->width, static_cast<std::uint32_t>(std::floor(40 * f)) - 2);
  EXPECT_EQ(tall->height, static_cast<std::uint32_t>(std::floor(60 * f)) - 2);
  // For 2 x 2 the scaled side rounds down to 1, and taking off 2 would go below zero, so the
  // result is held at one pixel.
  const auto tiny = rotate_crop(std::span(big).first(2u * 2u * 4u), 2, 2, 5.0f);
  ASSERT_TRUE(tiny.has_value());
  EXPECT_EQ(tiny->width, 1u);
  EXPECT_EQ(tiny->height, 1u);
}

// With no rotation the output must equal the source exactly, shifted by the one-pixel border: 7 x
// 5 becomes 5 x 3 and output (0, 0) is source (1, 1). Red and green differ from pixel to pixel, so
// a shift would show, and the source alpha of 17 must come out as 255.
TEST(HorizonteRotate, ZeroAngleIsTheInnerCrop) {
  Rgba8Image img;
  img.width = 7;
  img.height = 5;
  for (std::uint32_t i = 0; i < 35; ++i) {
    img.pixels.insert(img.pixels.end(), {static_cast<std::uint8_t>(i * 7),
                                         static_cast<std::uint8_t>(255 - i),
                                         static_cast<std::uint8_t>(i % 3 * 100), 17});
  }
  const auto r = rotate_crop(img.pixels, 7, 5, 0.0f);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->width, 5u);
  ASSERT_EQ(r->height, 3u);
  for (std::uint32_t y = 0; y < 3; ++y) {
    for (std::uint32_t x = 0; x < 5; ++x) {
      const std::uint8_t* got = r->pixels.data() + (y * 5 + x) * 4;
      const std::uint8_t* src = img.pixels.data() + ((y + 1) * 7 + x + 1) * 4;
      EXPECT_EQ(got[0], src[0]);
      EXPECT_EQ(got[1], src[1]);
      EXPECT_EQ(got[2], src[2]);
      EXPECT_EQ(got[3], 255);
    }
  }
}

TEST(HorizonteRotate, TurnsClockwiseForPositiveAngles) {
  // A bright dot right of the centre moves down when the buffer turns clockwise.
  const std::uint32_t w = 201, h = 201;
  std::vector<std::uint8_t> px(w * h * 4, 0);
  // The dot's centre is at (180.5, 100.5) and the buffer's at (100.5, 100.5), so it starts 80
  // pixels to the right on the centre line.
  for (std::uint32_t y = 98; y <= 102; ++y) {
    for (std::uint32_t x = 178; x <= 182; ++x) px[(y * w + x) * 4] = 255;
  }
  const auto r = rotate_crop(px, w, h, 6.0f);
  ASSERT_TRUE(r.has_value());
  // Takes the brightness-weighted centre of the red channel, which locates the dot to a fraction
  // of a pixel even though resampling spreads it.
  double sum = 0.0, sum_y = 0.0, sum_x = 0.0;
  for (std::uint32_t y = 0; y < r->height; ++y) {
    for (std::uint32_t x = 0; x < r->width; ++x) {
      const double v = r->pixels[(y * r->width + x) * 4];
      sum += v;
      // Offsets run from pixel centres to the crop's centre, which stays the centre of rotation.
      // With y growing downwards, a clockwise turn makes this one positive: 80 sin 6° is about
      // 8.4.
      sum_y += v * (y + 0.5 - r->height / 2.0);
      sum_x += v * (x + 0.5 - r->width / 2.0);
    }
  }
  const double a = 6.0 * std::numbers::pi / 180.0;
  EXPECT_NEAR(sum_y / sum, 80.0 * std::sin(a), 0.3);
  EXPECT_NEAR(sum_x / sum, 80.0 * std::cos(a), 0.3);
}

// Refusal comes back as an empty optional. The cases are a zero width, 399 bytes where 10 * 10 * 4
// = 400 are needed, an angle that is not a number, and one far beyond the small corrections made
// here.
TEST(HorizonteRotate, BadInputIsRefused) {
  const std::vector<std::uint8_t> px(10 * 10 * 4, 0);
  EXPECT_FALSE(rotate_crop(px, 0, 10, 1.0f).has_value());
  EXPECT_FALSE(rotate_crop(std::span(px).first(399), 10, 10, 1.0f).has_value());
  EXPECT_FALSE(rotate_crop(px, 10, 10, std::nanf("")).has_value());
  EXPECT_FALSE(rotate_crop(px, 10, 10, 135.0f).has_value());
}

}  // namespace
}  // namespace engine::horizonte
