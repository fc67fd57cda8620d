/*
 * Builds small JPEG headers byte by byte and checks which facts the parser takes from them. Tiff
 * lays out directories and their data, the payload helpers put the Exif or MPF signature in front,
 * and add_segment wraps the result in a JPEG segment. Offsets inside a directory count from its
 * own TIFF header, while the parser reports file positions, so the expected values add the bytes
 * that come before. The last test goes through read_head with real paths, including a missing file
 * and a FIFO.
 */
#include "engine/cull/exif.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/file.h"

namespace engine::cull::exif {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A little-endian TIFF directory chain written by hand: entries with inline or trailing data.
struct Tiff {
  // The count is in units of the type, not in bytes: a rational has count 1 and 8 bytes of data,
  // while text counts each character and its terminator.
  struct Field {
    std::uint16_t tag, type;
    std::uint32_t count;
    Bytes data;  // inline when at most 4 bytes
  };
  std::vector<std::vector<Field>> ifds;  // ifds[0] is IFD0, ifds[1] IFD1
  std::vector<Field> exif;               // the Exif IFD, pointed to from IFD0 when not empty

  // Overwrites bytes in place, so the buffer must already reach past the position written.
  static void put16(Bytes& b, std::size_t at, std::uint16_t v) {
    b[at] = v & 0xFF;
    b[at + 1] = v >> 8;
  }
  static void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = (v >> (8 * i)) & 0xFF;
  }
  static Field ascii(std::uint16_t tag, const std::string& s) {
    Bytes d(s.begin(), s.end());
    d.push_back(0);
    return {tag, 2, static_cast<std::uint32_t>(d.size()), d};
  }
  static Field rational(std::uint16_t tag, std::uint32_t n, std::uint32_t d) {
    Bytes b(8);
    put32(b, 0, n);
    put32(b, 4, d);
    return {tag, 5, 1, b};
  }
  static Field long_value(std::uint16_t tag, std::uint32_t v) {
    Bytes b(4);
    put32(b, 0, v);
    return {tag, 4, 1, b};
  }

  // Lays out the header, the chained directories and then the Exif directory. The header's 8 is
  // the offset of the first directory, right behind it.
  Bytes build() const {
    Bytes b = {'I', 'I', 0x2A, 0, 8, 0, 0, 0};
    std::vector<std::vector<Field>> dirs = ifds;
    std::size_t exif_at = 0;
    // The pointer entry goes in with a zero value before layout, so that IFD0 gets its full size;
    // the real offset is known only later. This needs at least one directory in ifds whenever exif
    // is filled.
    if (!exif.empty()) dirs[0].push_back({34665, 4, 1, Bytes(4)});
    // Directories first, each followed by its out-of-line data.
    std::vector<std::size_t> starts;
    auto write_dir = [&](const std::vector<Field>& fields) {
      const std::size_t start = b.size();
      // Two bytes of entry count, 12 per entry and 4 for the link to the next directory. The new
      // bytes are zero, so a link that is never patched ends the chain.
      b.resize(start + 2 + fields.size() * 12 + 4);
      put16(b, start, static_cast<std::uint16_t>(fields.size()));
      for (std::size_t i = 0; i < fields.size(); ++i) {
        const std::size_t e = start + 2 + i * 12;
        put16(b, e, fields[i].tag);
        put16(b, e + 2, fields[i].type);
        put32(b, e + 4, fields[i].count);
        if (fields[i].data.size() <= 4) {
          std::copy(fields[i].data.begin(), fields[i].data.end(), b.begin() + e + 8);
        } else {
          // The offset is the current end of the buffer, so it must be stored before the data is
          // appended there.
          put32(b, e + 8, static_cast<std::uint32_t>(b.size()));
          b.insert(b.end(), fields[i].data.begin(), fields[i].data.end());
        }
      }
      return start;
    };
    for (const auto& d : dirs) starts.push_back(write_dir(d));
    // Links are patched once all starts are known, because out-of-line data sits between
    // directories. A first directory at 8 with one entry has its link at 8 + 2 + 12 = 22.
    for (std::size_t i = 0; i + 1 < starts.size(); ++i) {
      put32(b, starts[i] + 2 + dirs[i].size() * 12, static_cast<std::uint32_t>(starts[i + 1]));
    }
    if (!exif.empty()) {
      // Written after the linking loop and left out of starts, so the Exif directory is reached
      // through its pointer alone and not as part of the chain.
      exif_at = write_dir(exif);
      const std::size_t pointer = starts[0] + 2 + (dirs[0].size() - 1) * 12;
      put32(b, pointer + 8, static_cast<std::uint32_t>(exif_at));
    }
    return b;
  }
};

// The segment length is big-endian, unlike the TIFF data, and counts its own two bytes: a 2-byte
// payload is stored as 4. Payloads must stay within 65,533 bytes to fit.
void add_segment(Bytes& file, std::uint8_t marker, const Bytes& payload) {
  const std::size_t length = payload.size() + 2;
  file.insert(file.end(), {0xFF, marker, static_cast<std::uint8_t>(length >> 8),
                           static_cast<std::uint8_t>(length & 0xFF)});
  file.insert(file.end(), payload.begin(), payload.end());
}

Bytes exif_payload(const Tiff& t) {
  Bytes p = {'E', 'x', 'i', 'f', 0, 0};
  const Bytes tiff = t.build();
  p.insert(p.end(), tiff.begin(), tiff.end());
  return p;
}

// An MPF index of pictures (size, offset), 16 bytes each.
Bytes mpf_payload(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& pictures) {
  Bytes entries(pictures.size() * 16);
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    // Only size and offset are filled in; the remaining 8 bytes of each entry stay zero.
    Tiff::put32(entries, i * 16 + 4, pictures[i].first);
    Tiff::put32(entries, i * 16 + 8, pictures[i].second);
  }
  Tiff t;
  t.ifds = {{Tiff::Field{45058, 7, static_cast<std::uint32_t>(entries.size()), entries}}};
  Bytes p = {'M', 'P', 'F', 0};
  const Bytes tiff = t.build();
  p.insert(p.end(), tiff.begin(), tiff.end());
  return p;
}

TEST(PhotoHead, ReadsTheHeaderFacts) {
  Tiff t;
  t.ifds = {{Tiff::ascii(272, "EOS R6"), Tiff::Field{274, 3, 1, {6, 0}}},
            {Tiff::long_value(513, 5000), Tiff::long_value(514, 3000)}};
  t.exif = {Tiff::ascii(36867, "2024:05:10 14:03:07"), Tiff::ascii(37521, "05"),
            Tiff::rational(37386, 105, 2)};
  Bytes file = {0xFF, 0xD8};
  add_segment(file, 0xE1, exif_payload(t));
  // Must be computed before the segment is added, while the file size is still the position of its
  // marker.
  const std::size_t mpf_tiff = file.size() + 4 + 4;  // marker and length, then "MPF\0"
  // The largest picture has offset 0 and must be passed over, which leaves the two of 8,000 bytes
  // to compete.
  add_segment(file, 0xE2, mpf_payload({{4095, 100}, {9000, 0}, {8000, 200}, {8000, 300}}));
  add_segment(file, 0xDA, {0, 0});

  const PhotoHead head = parse_head(file);
  // The date is read as UTC, and "05" is a decimal fraction of a second: 50 ms, not 5.
  EXPECT_EQ(head.capture_ms, 1'715'349'787'050);
  EXPECT_EQ(head.orientation, 6);
  EXPECT_EQ(head.camera_key, "modelo:EOS R6");
  ASSERT_TRUE(head.focal_length);
  EXPECT_FLOAT_EQ(*head.focal_length, 52.5f);
  EXPECT_TRUE(head.sub_second);
  ASSERT_TRUE(head.thumbnail);
  // SOI, marker with length, and the Exif signature precede the TIFF header, giving 5,012. That
  // lies beyond this short file, so the range is reported without its bytes being present.
  EXPECT_EQ(head.thumbnail->offset, 2 + 4 + 6 + 5000u);
  EXPECT_EQ(head.thumbnail->length, 3000u);
  ASSERT_TRUE(head.preview);  // the first of the two equal sizes
  EXPECT_EQ(head.preview->offset, mpf_tiff + 200);
  EXPECT_EQ(head.preview->length, 8000u);
}

TEST(PhotoHead, SerialBeatsModelAndLimitsHold) {
  Tiff t;
  t.ifds = {{Tiff::ascii(272, "X-T5")}, {Tiff::long_value(513, 10), Tiff::long_value(514, 256)}};
  // Three entries at their limits: a serial that must replace the model without the "modelo:"
  // prefix, a sub-second text without digits, and a focal length with a zero denominator.
  t.exif = {Tiff::ascii(42033, "123ABC"), Tiff::ascii(37521, "abc"), Tiff::rational(37386, 5, 0)};
  Bytes file = {0xFF, 0xD8};
  add_segment(file, 0xE1, exif_payload(t));
  const PhotoHead head = parse_head(file);
  EXPECT_EQ(head.camera_key, "123ABC");
  EXPECT_FALSE(head.sub_second);
  EXPECT_FALSE(head.focal_length);
  EXPECT_FALSE(head.thumbnail);  // 256 bytes is too small
  EXPECT_FALSE(head.preview);
  EXPECT_FALSE(head.capture_ms);

  Tiff big;
  // The opposite limit: a thumbnail of 4,000,000 bytes is refused as too large.
  big.ifds = {{Tiff::ascii(272, "Z")}, {Tiff::long_value(513, 10), Tiff::long_value(514, 4'000'000)}};
  Bytes other = {0xFF, 0xD8};
  add_segment(other, 0xE1, exif_payload(big));
  EXPECT_FALSE(parse_head(other).thumbnail);
}

TEST(PhotoHead, ForeignAndBrokenBytes) {
  const std::vector<Bytes> inputs = {
      {},
      {0xFF, 0xD8},
      {0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x01},              // length below 2
      {0xFF, 0xD8, 0xFF, 0xE1, 0x40, 0x00, 'E', 'x'},    // runs past the end
      {'I', 'I', 0x2A, 0, 8, 0, 0, 0, 0, 0},             // a TIFF: no segments
  };
  for (const auto& bytes : inputs) {
    const PhotoHead head = parse_head(bytes);
    // Unreadable input yields the default orientation of 1 and empty fields, not an error.
    EXPECT_EQ(head.orientation, 1);
    EXPECT_FALSE(head.thumbnail);
    EXPECT_FALSE(head.preview);
    EXPECT_TRUE(head.camera_key.empty());
  }
}

TEST(PhotoHead, ReadsAtMostTheHeadOfTheFile) {
  const auto path = std::filesystem::temp_directory_path() / ("head-" + std::to_string(::getpid()) + ".jpg");
  Tiff t;
  t.ifds = {{Tiff::Field{274, 3, 1, {8, 0}}}};
  Bytes file = {0xFF, 0xD8};
  add_segment(file, 0xE1, exif_payload(t));
  // Padding to three times the head size puts most of the file outside what should be read, while
  // the Exif segment stays at the front.
  file.resize(kHeadBytes * 3, 0x55);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()),
                                              static_cast<std::streamsize>(file.size()));
  const auto head = read_head(path);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->orientation, 8);
  // The same path then serves as the missing file and as the FIFO, and mkfifo would fail if the
  // JPEG were still there.
  std::filesystem::remove(path);
  const auto missing = read_head(path);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);
  // A FIFO in the folder is refused at once instead of waiting for a writer.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  const auto fifo = read_head(path);
  // Removed before the assertions, since a failing ASSERT leaves the test at once and would leave
  // the FIFO behind.
  std::filesystem::remove(path);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().code, base::file::kNotRegularFile);
}

}  // namespace
}  // namespace engine::cull::exif
