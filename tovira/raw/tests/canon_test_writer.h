// Test-side Canon CR2 files: a little-endian TIFF chain behind the 16-byte CR2 header ("CR", 2),
// with an optional plain maker note in IFD0's Exif directory whose value offsets count from the
// file's start, and the slice order of a CR2 lossless JPEG strip built from image rows.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "tovira/raw/tests/dng_writer.h"
#include "tovira/raw/tests/maker_note_writer.h"
#include "tovira/tiff/writer.h"

namespace canon_fixture {

using raw_test::Bytes;
using raw_test::IfdBuilder;
using Tags = std::map<std::uint16_t, tovira_tiff::TiffValue>;
using U16s = std::vector<std::uint16_t>;

inline Bytes write_chain(const std::vector<IfdBuilder>& chain) {
  Bytes out = {'I', 'I', 42, 0, 0, 0, 0, 0, 'C', 'R', 2, 0, 0, 0, 0, 0};
  std::uint64_t pointer = 4;
  for (const IfdBuilder& ifd : chain) {
    auto written = tovira_tiff::writer::write_ifd(out, {false, false}, ifd, 0);
    if (!written) return {};
    raw_test::put_u32_le(out, std::size_t(pointer), std::uint32_t(written->offset));
    pointer = written->next_field;
  }
  return out;
}

// The chain behind the CR2 header; with maker tags, IFD0 gets an Exif directory whose MakerNote
// holds them (written twice so that the note's offsets count from the file's start).
inline Bytes write_cr2(std::vector<IfdBuilder> chain, const Tags& maker = {}) {
  if (maker.empty() || chain.empty()) return write_chain(chain);
  auto with_note = [&](std::uint64_t origin) {
    std::vector<IfdBuilder> c = chain;
    c[0].children[34665].set(37500, raw_test::undefined(raw_test::note_directory("", maker, origin)));
    return write_chain(c);
  };
  const Bytes first = with_note(0);
  auto tiff = tovira_tiff::Tiff::parse(first);
  if (!tiff || !tiff->exif_ifd() || !tiff->exif_ifd()->entry(37500)) return {};
  return with_note(tiff->exif_ifd()->entry(37500)->offset);
}

// The samples of a width x rows image in the order a CR2 strip stores them: slice after slice,
// each slice's rows top to bottom.
inline U16s slice_order(const U16s& image, std::size_t width, std::size_t rows,
                        const std::vector<std::size_t>& widths) {
  U16s out;
  std::size_t column = 0;
  for (const std::size_t w : widths) {
    for (std::size_t r = 0; r < rows; ++r)
      out.insert(out.end(), image.begin() + std::ptrdiff_t(r * width + column),
                 image.begin() + std::ptrdiff_t(r * width + column + w));
    column += w;
  }
  return out;
}

// The raw directory of a mosaic CR2: one strip holding the lossless JPEG frame.
inline IfdBuilder raw_ifd(Bytes frame, const std::vector<std::uint32_t>& slices) {
  IfdBuilder ifd = raw_test::strip_ifd(1, 1, std::move(frame));
  ifd.set(259, raw_test::shorts({6}));
  if (!slices.empty()) ifd.set(50752, raw_test::shorts(std::vector<std::uint16_t>(slices.begin(), slices.end())));
  return ifd;
}

// IFD0 with Make, Model and Orientation.
inline IfdBuilder canon_ifd0(const char* model = "Canon EOS 5D", std::uint16_t orientation = 6) {
  IfdBuilder ifd = raw_test::strip_ifd(2, 2, Bytes(12, 0));
  ifd.set(271, raw_test::ascii("Canon")).set(272, raw_test::ascii(model)).set(274, raw_test::shorts({orientation}));
  return ifd;
}

}  // namespace canon_fixture
