// JPEG in and out for the engines: the decoder wrapper the engines decode with (with size, scan
// and memory limits, so a hostile file cannot exhaust memory or time); the baseline encoder of
// every exported photo and preview, whose stream has one fixed form (JFIF 1.02, component ids
// 0 1 2, the example tables of T.81 Annex K) whatever library sits underneath; the search for the
// highest quality that fits a per-file size cap; and the metadata of exported files: the walk over
// a JPEG's metadata segments, the EXIF blocks of a photo, the EXIF written for a photo that brings
// none of its own, the carried-over EXIF with its thumbnail cut and its pixel sizes set to the
// exported size, and the sRGB ICC profile added when the source names no colour space.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace engine::jpeg {

using Bytes = std::span<const std::uint8_t>;

// ---------------------------------------------------------------------------------------------
// Decoding

struct DecodeOptions {
  bool rgba = true;                      // 4 bytes a pixel, else RGB
  std::uint32_t max_dimension = 16384;   // on width and on height
  std::uint32_t max_scans = 100;
  std::uint64_t max_memory = 0;          // bytes the decoder may use; 0 for no limit
  // A stream that ends early or breaks off inside its image data still gives a picture (grey
  // where the data is missing); otherwise it fails with kIncompleteJpeg and the decoder's words.
  bool allow_incomplete = false;
};

// What the photographer reads for each kind of decoder failure. The kind comes from the decoder's
// message code, never from its English.
inline constexpr const char* kDamagedJpeg =
    "arquivo JPEG incompleto ou danificado (cópia interrompida?)";
inline constexpr const char* kJpegTooLarge =
    "foto grande demais para abrir (mais de 16.384 pixels de largura ou de altura)";
inline constexpr const char* kNoMemoryToDecode = "memória insuficiente para decodificar a foto";
// The start of the failure of a cut or damaged JPEG, followed by the decoder's warning.
inline constexpr const char* kIncompleteJpeg =
    "arquivo JPEG incompleto ou danificado (cópia interrompida?): ";

// Every failure text of the decoder that carries the library's words is one of the sentences
// above, then ": " and those words, which belong in the log. This gives the sentence alone, for
// the page; none for a text that begins with none of them (a sentence of the program's own).
std::optional<std::string_view> failure_sentence(std::string_view failure);

struct Header {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct Decoded {
  std::vector<std::uint8_t> pixels;
  std::optional<Header> header;
  // With `allow_incomplete`: empty for a whole stream, else kIncompleteJpeg and the decoder's words.
  std::string incomplete;
};

// Baseline and progressive JPEG; on failure the sentence for its kind and the decoder's English. Grey, RGB and YCbCr
// frames decode as they are; CMYK and YCCK frames are converted to RGB without their profile.
std::expected<Decoded, std::string> decode_with_options(Bytes data, const DecodeOptions& options);

struct RgbImage {
  std::vector<std::uint8_t> pixels;  // 3 bytes a pixel, rows top to bottom
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string incomplete;  // as in `Decoded`
};

// 8-bit RGB of a JPEG of at most 16,384 x 16,384 pixels, decoded within 1 GiB; a cut or
// damaged stream gives its picture as far as it goes, grey after that, and says so in `incomplete`.
std::expected<RgbImage, std::string> decode_limited(Bytes data);

// Width and height from the first start-of-frame marker, or none.
std::optional<std::pair<std::uint32_t, std::uint32_t>> frame_size(Bytes data);

// The component count of the first start-of-frame marker (4 for CMYK and YCCK), or none.
std::optional<std::uint8_t> frame_components(Bytes data);

// ---------------------------------------------------------------------------------------------
// Encoding

// Baseline JPEG of RGBA8 pixels (alpha ignored); quality 1..100 (above 100 acts as 100);
// `subsample` halves the chroma both ways (4:2:0), else full chroma (4:4:4); `optimize` builds
// Huffman tables for the image instead of the typical ones and is never asked for by the
// program. The stream: SOI, JFIF APP0, SOF0, DQT luma, DQT chroma, four DHT, SOS, data, EOI.
std::expected<std::vector<std::uint8_t>, std::string> encode(Bytes rgba, std::uint32_t width,
                                                              std::uint32_t height,
                                                              std::uint8_t quality,
                                                              bool subsample = true,
                                                              bool optimize = false);

struct Capped {
  std::vector<std::uint8_t> bytes;
  std::uint8_t quality = 0;
};

// The encoding at the highest quality not above `quality` whose size fits `cap` bytes, found in
// a few encodes; full chroma while the first attempt fits, 4:2:0 after it did not. Always gives
// an encoding (at worst quality 1, possibly still over the cap). An encoder failure is an
// internal fault: it throws std::runtime_error with a text beginning "encode".
Capped encode_capped(Bytes rgba, std::uint32_t width, std::uint32_t height, std::uint8_t quality,
                     std::uint64_t cap);

// The search behind encode_capped, from a known fitting encoding or from a first probe.
Capped fit_quality(Bytes rgba, std::uint32_t width, std::uint32_t height, std::uint8_t quality,
                   std::uint64_t cap, bool subsample, std::uint8_t first_probe,
                   std::optional<Capped> known_fit);

// The bytes with_metadata will add to an encoding made from this source.
std::uint64_t metadata_overhead(Bytes source);

// ---------------------------------------------------------------------------------------------
// Metadata

// APP1 "Exif", APP2 "ICC_PROFILE" and APP13 "Photoshop 3.0" segments before the first scan, each
// from the 0xFF of its marker through its payload, in file order. The walk starts at byte 2.
std::vector<Bytes> segments(Bytes data);

// The TIFF-format EXIF payloads of the photo: the whole input for a TIFF-based file, else those
// of the APP1 "Exif" segments, in file order. Views into the input.
std::vector<Bytes> exif_blocks(Bytes data);

// The finished file: the encoder's SOI and JFIF segment, the source's kept segments (EXIF with
// its thumbnail cut and its pixel sizes set to the encoded size), the program's ICC segment when
// the source brings no profile, then the rest of the encoding. One EXIF segment leaves: the first
// a reader can follow, as its own bytes (a value cut by the segment's end costs only that value,
// and such a block leaves without the thumbnail cut); when no segment can be followed (a
// directory leads back to one already read, or lies past the data), one written from the values
// read (as build_exif writes it). The source is a photo file, a built EXIF block, or
// empty_source(). Never fails. `left_behind`, when given, receives metadata_left_behind(source).
std::vector<std::uint8_t> with_metadata(Bytes source, std::vector<std::uint8_t> encoded,
                                        std::vector<std::string>* left_behind = nullptr);

// What with_metadata leaves behind of this source's EXIF, one line for the log each: a segment
// that does not leave, and the tags a block written anew does not hold. Empty when all travels.
std::vector<std::string> metadata_left_behind(Bytes source);

// SOI EOI: a source with nothing to carry.
Bytes empty_source();

// The APP2 segment holding the program's sRGB profile (ICC 2.2), and the profile itself.
Bytes icc_segment();
Bytes srgb_profile();

struct ExifFields {
  std::optional<std::string> make;
  std::optional<std::string> model;
  std::uint16_t orientation = 1;
  std::optional<std::string> date;
  std::optional<std::string> sub_second;
  std::optional<std::string> serial;
  std::optional<std::uint32_t> iso;
};

// The TIFF data of the EXIF written for a photo: IFD0 (Make, Model, Orientation, DateTime, the
// Exif IFD pointer), then the Exif IFD (ISO, DateTimeOriginal, SubSecTimeOriginal, ColorSpace 1
// for the sRGB pixels the export writes, pixel sizes left 0 for with_metadata to set,
// BodySerialNumber), little-endian. Empty when it would not fit a JPEG segment.
std::vector<std::uint8_t> build_exif(const ExifFields& fields);

// The same EXIF as a minimal JPEG stream (SOI, one APP1 "Exif" segment, EOI) to hand to
// with_metadata in place of a source file; none when it would not fit a segment.
std::optional<std::vector<std::uint8_t>> build_exif_block(const ExifFields& fields);

// The EXIF block for a photo the raw decoder opened: make and model trimmed (left out when
// empty), an orientation outside 1..8 read as 1.
std::optional<std::vector<std::uint8_t>> exif_for_raw(std::string_view make,
                                                      std::string_view model,
                                                      std::uint16_t orientation,
                                                      std::optional<std::uint32_t> iso);

// The EXIF block for the export of a non-JPEG (TIFF-based raw) source, from its own tags; the ISO
// the raw decoder read (which also looks at IFD0 and the makers' tags) stands in when the Exif
// directory gives none.
std::optional<std::vector<std::uint8_t>> exif_from_source(
    Bytes source, std::optional<std::uint32_t> raw_iso = std::nullopt);

// The fields exif_from_source writes, before the raw decoder's ISO stands in for a missing one
// (iso is the Exif directory's own); none where it writes no block. For a caller that reads the
// source before the decode and builds the block after it.
std::optional<ExifFields> exif_fields_from_source(Bytes source);

// One entry of a written directory: SHORT, LONG or ASCII.
struct ExifEntry {
  std::uint16_t tag = 0;
  std::variant<std::uint16_t, std::uint32_t, std::string> value;
};

struct IfdBytes {
  std::vector<std::uint8_t> directory;  // count, entries, next offset 0
  std::vector<std::uint8_t> values;     // out-of-line values, to lie at the given offset
};

// A little-endian directory of the entries in the order given.
IfdBytes write_ifd(std::span<const ExifEntry> entries, std::uint32_t values_offset);

struct IfdExtent {
  std::uint64_t extent = 0;      // end of everything the directory and its children use
  std::uint32_t next = 0;        // the next-directory offset
  std::size_t next_field = 0;    // where that offset is stored
};

inline constexpr std::uint64_t kUnlimitedExtent = UINT64_MAX;

// Walks a directory of TIFF data with its sub-directories (Exif, GPS, interoperability); none
// when anything lies outside the data, a directory repeats, or the walk reaches a tenth one.
// Strip offsets, SubIFDs and a thumbnail offset make the extent unlimited.
std::optional<IfdExtent> ifd_extent(Bytes tiff, bool big_endian, std::uint32_t offset);

// Sets ImageWidth/ImageLength and PixelX/YDimension of one directory to the size; gives the
// Exif IFD offset when the directory points to one.
std::optional<std::uint32_t> patch_sizes(std::span<std::uint8_t> tiff, bool big_endian,
                                         std::uint32_t offset, std::uint32_t width,
                                         std::uint32_t height);

}  // namespace engine::jpeg
