// The DICOM reader: a DICOM file in its media format (128-byte preamble, "DICM", the file meta
// group in explicit VR little endian, then the data set in the transfer syntax the meta group
// names). Only the uncompressed syntaxes are read: the top-level elements are indexed once, the
// image attributes of group 0028 are taken from the index, and the first frame of the native
// pixel data becomes 8-bit or 16-bit grey or RGB, with stored bits, high bit, sign and
// MONOCHROME1 inversion normalised away. Compressed syntaxes and encapsulated pixel data are
// refused by name.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tovira/image-codecs/image.h"

namespace tovira_image_codecs::dicom {

struct DicomElementHeader {
  std::uint16_t group = 0;
  std::uint16_t element = 0;
  std::optional<std::array<char, 2>> vr;
  std::uint32_t length = 0;  // 0xFFFFFFFF: undefined length
};

struct DicomIndexEntry {
  std::size_t offset = 0;
  std::uint32_t length = 0;
  std::optional<std::array<char, 2>> vr;
};

// Top-level elements of the data set with a defined length; the first occurrence of a tag wins.
struct DicomElementIndex {
  Bytes file;
  std::unordered_map<std::uint32_t, DicomIndexEntry> entries;  // key: group << 16 | element
  const DicomIndexEntry* find(std::uint16_t group, std::uint16_t element) const;
};

// The pixel data's layout, for fetching one raw sample.
struct DicomPixelLayout {
  std::uint64_t pixels = 0;
  std::uint32_t samples_per_pixel = 1;
  bool planar = false;
  bool sixteen_bit = false;
  bool big_endian = false;
};

// The Dicom case of decode_by_format.
CodecResult<CodecImage> decode_dicom(Bytes bytes, const DecodeLimits& limits);

CodecResult<DicomElementHeader> read_dicom_element_header(Bytes file, std::size_t& pos,
                                                          bool big_endian, bool explicit_vr);
std::optional<std::uint16_t> read_dicom_u16(const DicomElementIndex& index,
                                            std::uint16_t element, bool big_endian);
std::string read_dicom_text(Bytes value);
std::uint32_t fetch_dicom_sample(Bytes pixel_data, const DicomPixelLayout& layout,
                                 std::uint64_t n, std::uint32_t c);
void store_normalized_sample(std::uint32_t bits_allocated, std::vector<std::uint8_t>& out,
                             double x);

}  // namespace tovira_image_codecs::dicom
