// Puts arbitrary bytes into the compressed strip of a fixed, valid Nikon NEF and decodes it in
// both modes, so that every input reaches the compressed-NEF decoder. The first byte picks the
// variant: lossless 12- or 14-bit, lossy 12-bit, or lossy 14-bit with fixed-rate rows after a
// split row; the rest is the strip, padded with zeros to the least the decoder accepts.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tovira/raw/decode.h"
#include "tovira/tiff/writer.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using tovira_tiff::TiffValue;
using tovira_tiff::writer::IfdBuilder;

constexpr std::uint32_t kWidth = 32, kHeight = 136;

Bytes table_for(std::uint8_t variant) {
  Bytes t;
  const auto u16 = [&](std::uint32_t v) {
    t.push_back(std::uint8_t(v));
    t.push_back(std::uint8_t(v >> 8));
  };
  const bool lossy = variant >= 2;
  t = {std::uint8_t(lossy ? 0x44 : 0x46), std::uint8_t(variant == 2 ? 0x20 : variant == 3 ? 0x40 : 0)};
  for (std::uint32_t p : {512u, 640u, 768u, 896u}) u16(p);
  if (lossy) {
    u16(257);
    for (std::uint32_t i = 0; i < 257; ++i) u16(i * i / 2);
  }
  if (variant == 3) {
    t.resize(564, 0);
    t[562] = 100;
  }
  return t;
}

Bytes nef_with_strip(std::uint8_t variant, Bytes strip) {
  IfdBuilder note_ifd;
  note_ifd.set(150, TiffValue::Undefined{table_for(variant)});
  const std::vector<IfdBuilder> note_chain{note_ifd};
  auto note_tiff = tovira_tiff::writer::write_tiff({false, false}, note_chain);
  Bytes note{'N', 'i', 'k', 'o', 'n', 0, 0x02, 0x10, 0, 0};
  if (note_tiff) note.insert(note.end(), note_tiff->begin(), note_tiff->end());

  IfdBuilder raw;
  const std::uint16_t bits = variant == 1 || variant == 3 ? 14 : 12;
  raw.set(256, TiffValue::Long{{kWidth}}).set(257, TiffValue::Long{{kHeight}});
  raw.set(258, TiffValue::Short{{bits}}).set(259, TiffValue::Short{{34713}});
  raw.set(262, TiffValue::Short{{32803}});
  raw.image_data = tovira_tiff::writer::ImageData{
      tovira_tiff::writer::ImageData::Strips{kHeight, {std::move(strip)}}};
  IfdBuilder exif;
  exif.set(37500, TiffValue::Undefined{std::move(note)});
  IfdBuilder ifd0;
  ifd0.set(271, TiffValue::Ascii{"NIKON CORPORATION"}).set(272, TiffValue::Ascii{"NIKON D4"});
  ifd0.sub_ifds.push_back(std::move(raw));
  ifd0.children[34665] = std::move(exif);
  const std::vector<IfdBuilder> chain{ifd0};
  auto file = tovira_tiff::writer::write_tiff({false, false}, chain);
  return file ? std::move(*file) : Bytes{};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Bytes strip(data + 1, data + size);
  if (strip.size() < kWidth * kHeight / 4) strip.resize(kWidth * kHeight / 4, 0);
  const Bytes file = nef_with_strip(data[0] % 4, std::move(strip));
  const tovira_raw::RawDecodeLimits limits{std::uint64_t{1} << 22, std::uint64_t{1} << 22};
  for (bool metadata_only : {true, false}) {
    auto img = tovira_raw::decode_raw(file, metadata_only, limits);
    if (img) (void)img->to_metadata();
    else (void)img.error().fmt();
  }
  return 0;
}
