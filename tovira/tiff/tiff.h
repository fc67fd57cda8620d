// tovira/tiff/tiff.h -- the TIFF container: the in-memory model of a parsed TIFF or BigTIFF
// stream (typed values, entries, directories, the parsed file), its error type and reader limits,
// every tag accessor, and the bounded reader that fills the model from untrusted bytes.
// Companion headers: tovira/tiff/maker_note.h (maker-note directories), tovira/tiff/image.h
// (strips and tiles of one directory), tovira/tiff/writer.h (writing TIFF streams) and
// tovira/tiff/exif_rebuild.h (joining CR3 metadata blocks into one EXIF block).
//
// All values are plain owned data: a Tiff owns its directories, a directory its entries and child
// directories, an entry its value. Nothing is mutated after parsing, so a parsed Tiff may be read
// from several threads at once. The reader never trusts the file: every read is checked against the
// buffer, every walk is bounded by TiffLimits, directory cycles are cut, and damage that can be
// survived clears Tiff::complete instead of failing the parse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tovira_tiff {

using Bytes = std::span<const std::uint8_t>;

// A deep-copying owner of one optional value; lets a directory hold child directories of its own
// type while staying copyable (the reader's cache hands out copies).
template <class T>
class Boxed {
 public:
  Boxed() = default;
  Boxed(T value) : p_(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit on purpose
  Boxed(const Boxed& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;
  ~Boxed() = default;

  bool has_value() const { return p_ != nullptr; }
  explicit operator bool() const { return p_ != nullptr; }
  const T& operator*() const { return *p_; }
  T& operator*() { return *p_; }
  const T* operator->() const { return p_.get(); }
  T* operator->() { return p_.get(); }
  // Null when empty.
  const T* get() const { return p_.get(); }
  void reset() { p_.reset(); }

 private:
  std::unique_ptr<T> p_;
};

struct Ratio {  // RATIONAL element: numerator, denominator
  std::uint32_t num = 0;
  std::uint32_t den = 0;
  friend bool operator==(const Ratio&, const Ratio&) = default;
};
struct SRatio {  // SRATIONAL element
  std::int32_t num = 0;
  std::int32_t den = 0;
  friend bool operator==(const SRatio&, const SRatio&) = default;
};

// The values of one entry: one typed vector per TIFF field type. kind() is the variant index:
// field type minus one for types 1-13, and 13, 14, 15 for the BigTIFF types 16, 17, 18.
struct TiffValue {
  struct Byte { std::vector<std::uint8_t> values; friend bool operator==(const Byte&, const Byte&) = default; };
  // Trailing NULs removed, invalid UTF-8 replaced by U+FFFD; inner NULs kept.
  struct Ascii { std::string text; friend bool operator==(const Ascii&, const Ascii&) = default; };
  struct Short { std::vector<std::uint16_t> values; friend bool operator==(const Short&, const Short&) = default; };
  struct Long { std::vector<std::uint32_t> values; friend bool operator==(const Long&, const Long&) = default; };
  struct Rational { std::vector<Ratio> values; friend bool operator==(const Rational&, const Rational&) = default; };
  struct SByte { std::vector<std::int8_t> values; friend bool operator==(const SByte&, const SByte&) = default; };
  struct Undefined { std::vector<std::uint8_t> values; friend bool operator==(const Undefined&, const Undefined&) = default; };
  struct SShort { std::vector<std::int16_t> values; friend bool operator==(const SShort&, const SShort&) = default; };
  struct SLong { std::vector<std::int32_t> values; friend bool operator==(const SLong&, const SLong&) = default; };
  struct SRational { std::vector<SRatio> values; friend bool operator==(const SRational&, const SRational&) = default; };
  struct Float { std::vector<float> values; friend bool operator==(const Float&, const Float&) = default; };
  struct Double { std::vector<double> values; friend bool operator==(const Double&, const Double&) = default; };
  struct Ifd { std::vector<std::uint32_t> values; friend bool operator==(const Ifd&, const Ifd&) = default; };
  struct Long8 { std::vector<std::uint64_t> values; friend bool operator==(const Long8&, const Long8&) = default; };
  struct SLong8 { std::vector<std::int64_t> values; friend bool operator==(const SLong8&, const SLong8&) = default; };
  struct Ifd8 { std::vector<std::uint64_t> values; friend bool operator==(const Ifd8&, const Ifd8&) = default; };

  using Data = std::variant<Byte, Ascii, Short, Long, Rational, SByte, Undefined, SShort, SLong,
                            SRational, Float, Double, Ifd, Long8, SLong8, Ifd8>;
  Data data;

  TiffValue() = default;
  template <class K>
    requires std::is_constructible_v<Data, K&&>
  TiffValue(K&& k) : data(std::forward<K>(k)) {}  // NOLINT: implicit on purpose

  std::uint8_t kind() const { return static_cast<std::uint8_t>(data.index()); }
  // The TIFF field type written for this kind (1-13, 16-18).
  std::uint16_t field_type() const;
  // Elements in the vector (pairs for rationals); byte length of the text for Ascii.
  std::size_t len() const;
  // The value's bytes as they stand in a file of the given byte order; Ascii gets one NUL.
  std::vector<std::uint8_t> to_bytes(bool big_endian) const;

  template <class K>
  const K* get() const { return std::get_if<K>(&data); }

  friend bool operator==(const TiffValue&, const TiffValue&) = default;
};

// One directory entry.
struct TiffEntry {
  TiffValue value;
  // Absolute position in the parsed buffer of the value bytes (the value field itself for inline
  // values, else the stored offset plus the directory's base).
  std::uint64_t offset = 0;
  std::uint16_t tag = 0;

  // Length of the value; for Ascii the text's byte length plus its NUL.
  std::uint64_t count() const;
  std::optional<std::uint64_t> get_u64(std::size_t i) const;
  std::optional<double> get_f64(std::size_t i) const;
  std::vector<double> to_f64_vec() const;
  std::vector<std::uint64_t> to_u64_vec() const;
  // Byte and Undefined: all bytes; Ascii: the text up to its first NUL; otherwise none.
  std::optional<Bytes> as_bytes() const;
  // Byte/Undefined/Ascii up to the first NUL, as UTF-8, trailing white space removed.
  std::optional<std::string> to_string() const;
};

// One image file directory.
struct Ifd {
  std::vector<TiffEntry> entries;  // strictly ascending tags, no duplicates
  std::vector<Ifd> sub_ifds;       // tag 330, in stored order
  std::uint64_t offset = 0;        // absolute position (base already added)
  Boxed<Ifd> exif;                 // tag 34665
  Boxed<Ifd> gps;                  // tag 34853
  Boxed<Ifd> interop;              // tag 40965

  const TiffEntry* entry(std::uint16_t tag) const;  // null when absent
  bool contains(std::uint16_t tag) const;
  std::optional<std::uint64_t> get_u64(std::uint16_t tag) const;
  std::optional<std::uint32_t> get_u32(std::uint16_t tag) const;  // saturating
  std::optional<std::uint16_t> get_u16(std::uint16_t tag) const;  // saturating
  std::optional<std::int64_t> get_i64(std::uint16_t tag) const;
  std::optional<double> get_f64(std::uint16_t tag) const;
  std::optional<std::vector<std::uint64_t>> get_u64_vec(std::uint16_t tag) const;
  std::optional<std::vector<double>> get_f64_vec(std::uint16_t tag) const;
  std::optional<Bytes> get_bytes(std::uint16_t tag) const;
  std::optional<std::string> get_string(std::uint16_t tag) const;  // none also when empty

  // This directory and all below it, depth first, pre-order: self, SubIFDs (each with its own
  // descendants), then exif, gps, interop.
  std::vector<const Ifd*> collect_all() const;
};

struct TiffError {
  struct NotTiff { friend bool operator==(const NotTiff&, const NotTiff&) = default; };
  struct Truncated { std::uint64_t offset = 0; friend bool operator==(const Truncated&, const Truncated&) = default; };
  struct Invalid { std::string text; friend bool operator==(const Invalid&, const Invalid&) = default; };
  struct Limit { std::string_view what; friend bool operator==(const Limit&, const Limit&) = default; };
  struct MissingTag { std::uint16_t tag = 0; friend bool operator==(const MissingTag&, const MissingTag&) = default; };

  std::variant<NotTiff, Truncated, Invalid, Limit, MissingTag> v;

  static TiffError not_tiff() { return {NotTiff{}}; }
  static TiffError truncated(std::uint64_t at) { return {Truncated{at}}; }
  static TiffError invalid(std::string text) { return {Invalid{std::move(text)}}; }
  static TiffError limit(std::string_view what) { return {Limit{what}}; }
  static TiffError missing_tag(std::uint16_t tag) { return {MissingTag{tag}}; }

  // The display form, e.g. "resource limit exceeded: IFD count".
  std::string message() const;

  friend bool operator==(const TiffError&, const TiffError&) = default;
};

// Bounds of one parse. The defaults are the limit set of Tiff::parse.
struct TiffLimits {
  // Absent: 8 x buffer length + 1 MiB, saturating.
  std::optional<std::uint64_t> max_value_bytes;
  std::uint64_t max_ifds = 1024;
  std::uint64_t max_depth = 10;  // chain directories are level 0
  std::uint64_t max_entries_per_ifd = 8192;
  std::uint64_t max_entries = 65536;
  bool follow_children = true;
  bool allow_maker_magic = true;

  // The limits Tiff::parse uses (same as TiffLimits{}).
  static TiffLimits standard() { return {}; }
  // The limits maker notes are parsed with: 1 MiB of values, 64 directories, depth 3.
  static TiffLimits maker_note();
};

// A parsed stream.
struct Tiff {
  std::vector<Ifd> ifds;  // the main chain, IFD0 first, never empty
  bool big_endian = false;
  bool bigtiff = false;
  bool complete = true;  // false when anything was skipped, clamped or cut

  // parse_tiff with TiffLimits::standard().
  static std::expected<Tiff, TiffError> parse(Bytes data);

  std::vector<const Ifd*> all_ifds() const;
  // The exif child of the first directory in all_ifds order that has one; null when none.
  const Ifd* exif_ifd() const;
  // IFD0, then exif_ifd(), then every directory of all_ifds(); first hit wins. Null when absent.
  const TiffEntry* find_entry(std::uint16_t tag) const;
};

// ---- Reader ---------------------------------------------------------------------------------

struct TiffHeader {
  bool big_endian = false;
  bool bigtiff = false;
  std::uint64_t first_ifd = 0;
};

struct TiffForm {
  bool big_endian = false;
  bool bigtiff = false;
};

// A directory read on its own, with the absolute position of the next one (0 ends a chain).
struct ParsedIfd {
  Ifd ifd;
  std::uint64_t next = 0;
};

// The raw description of one entry, before its values are loaded.
struct RawEntry {
  std::uint16_t tag = 0;
  std::uint16_t field_type = 0;
  std::uint64_t count = 0;
  std::uint64_t value_pos = 0;  // absolute
  std::uint64_t value_size = 0;
};

// Bytes per element of an accepted field type (1-13, 16-18); none for any other type.
std::optional<std::size_t> field_type_size(std::uint16_t field_type);

std::expected<TiffHeader, TiffError> parse_header(Bytes data, bool allow_maker_magic);
// parse_header with the maker magic numbers allowed; none on any error.
std::optional<TiffForm> sniff_header(Bytes data);
std::expected<Tiff, TiffError> parse_tiff(Bytes data, const TiffLimits& limits);
// One directory at absolute position pos; stored offsets inside it are relative to base.
std::expected<ParsedIfd, TiffError> parse_ifd_at(Bytes data, std::uint64_t pos, bool big_endian,
                                                 std::uint64_t base, bool bigtiff,
                                                 const TiffLimits& limits);
// The entry at absolute position pos, or none when it is unusable (bounds, type, overflow).
std::optional<RawEntry> read_entry(Bytes data, std::uint64_t pos, bool big_endian, bool bigtiff,
                                   std::uint64_t base);
// Converts value bytes of an accepted field type to a value in host order; the caller checks the
// type first (an unaccepted type gives an empty Undefined value).
TiffValue read_values(Bytes bytes, std::uint16_t field_type, bool big_endian);

}  // namespace tovira_tiff
