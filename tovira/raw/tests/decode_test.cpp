/*
 * Checks the exact error text decode_raw gives, under default limits, for input it cannot
 * identify, for formats it names but refuses, and for TIFF-based files it recognises only in
 * general. The files are built in memory, listed in tables and run through decode_error, so a
 * change in the wording, the numbers or the precedence of a refusal shows up here. Some rows are
 * near twins, so that the message proves which check was reached.
 */
#include "tovira/raw/decode.h"

#include <gtest/gtest.h>

#include "tovira/raw/tests/dng_writer.h"

namespace {

namespace rt = raw_test;
using tovira_raw::decode_raw;
using tovira_raw::RawDecodeLimits;

// Success gives an empty text, so a row whose file unexpectedly decodes fails against its message
// instead of reading an error that is not there.
std::string decode_error(const rt::Bytes& file, bool metadata_only = false) {
  const auto r = decode_raw(file, metadata_only, RawDecodeLimits{});
  return r ? "" : r.error().fmt();
}

// The directory's w x h is given apart from the size inside the frame: a frame 4 wide with 2
// components holds 8 samples a row and so fills an 8 x 2 mosaic.
rt::IfdBuilder ljpeg_cfa(rt::Bytes frame, std::uint32_t w, std::uint32_t h) {
  rt::IfdBuilder raw = rt::strip_ifd(w, h, std::move(frame));
  raw.set(262, rt::shorts({32803})).set(259, rt::shorts({7})).set(258, rt::shorts({12}));
  return raw;
}

TEST(DecodeRaw, RefusalsAndUnknownFiles) {
  rt::Bytes x3f{'F', 'O', 'V', 'b'};
  const struct {
    const char* what;
    rt::Bytes file;
    const char* error;
  } cases[] = {
      {"empty", {}, "not a recognised raw file"},
      {"three bytes", {1, 2, 3}, "not a recognised raw file"},
      {"JPEG", {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0}, "not a recognised raw file"},
      {"X3F", x3f, "unsupported raw variant: X3f files are not decoded by this build"},
      {"ORF cut after its header", {'I', 'I', 'R', 'O', 8, 0, 0, 0}, "data truncated at offset 8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_error(c.file), c.error) << c.what;
    // Asking for metadata only must not get past a refusal or change its text.
    EXPECT_EQ(decode_error(c.file, true), c.error) << c.what;
  }
}

TEST(DecodeRaw, OtherTiffSaysWhy) {
  // Predictor 8 with two components is a header the lossless-JPEG reader refuses.
  rt::Bytes frame = rt::encode_ljpeg(std::vector<std::uint16_t>(16, 5), 4, 2, 2, 16);
  const std::size_t sos = [&] {
    for (std::size_t i = 0; i + 1 < frame.size(); ++i)
      if (frame[i] == 0xFF && frame[i + 1] == 0xDA) return i;
    return std::size_t{0};
  }();
  rt::Bytes predictor8 = frame;
  // Two marker bytes and two length bytes precede the component count; two bytes for each of the 2
  // components follow it, which puts the predictor at sos + 9.
  predictor8[sos + 4 + 1 + 2 * 2] = 8;

  rt::IfdBuilder exif;
  exif.set(40962, rt::longs({6000})).set(40963, rt::longs({4000}));
  rt::IfdBuilder first = rt::strip_ifd(160, 120, rt::Bytes(160 * 120));
  first.children[34665] = exif;
  rt::Bytes private_block = rt::write({first});
  // The appended zeros are never interpreted as an image: the larger size in the Exif directory
  // and the bulk of the file outside the strip are what the message reports.
  private_block.resize(160 * 120 + 3'000'000);

  rt::Bytes many;
  {
    std::vector<rt::IfdBuilder> chain(257, rt::strip_ifd(1, 1, rt::Bytes(1)));
    // The CFA pattern sits on the first directory alone, so it is found although the chain is too
    // long.
    chain[0].set(33422, rt::bytes({0, 1, 1, 2}));
    many = rt::write(chain);
  }

  const struct {
    const char* what;
    rt::Bytes file;
    const char* error;
  } cases[] = {
      {"refused lossless JPEG header", rt::write({ljpeg_cfa(predictor8, 8, 2)}),
       "unsupported raw variant: raw image coded as lossless JPEG that is not decoded yet "
       "(unsupported raw variant: lossless JPEG with selection value 8 and 2 components, 16 bits, "
       "point transform 0, restart interval 0, width 4)"},
      {"readable lossless JPEG header", rt::write({ljpeg_cfa(frame, 8, 2)}),
       "unsupported raw variant: OtherTiff files are not decoded yet"},
      {"private block", private_block,
       "unsupported raw variant: 6000x4000 raw image in a private block, not decoded yet (the "
       "file's first image is a 160x120 reduced copy)"},
      {"a chain longer than the reader takes", many, "unsupported raw variant: OtherTiff files are not decoded yet"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error(c.file), c.error) << c.what;
}

}  // namespace
