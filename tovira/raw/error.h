// tovira/raw/error.h -- the one error type of the raw library. Every decoder, container reader
// and helper reports failure as a RawError inside a result; the library never aborts on bad
// input. The text (English, lower case, a fixed prefix and a short detail) is what callers log
// and show.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "tovira/tiff/tiff.h"

namespace tovira_raw {

struct RawError {
  // The bytes are not a raw file of any kind the library knows.
  struct NotRecognised {
    friend bool operator==(const NotRecognised&, const NotRecognised&) = default;
  };
  // A recognised file in a variant the library does not decode; the text names the variant.
  struct Unsupported {
    std::string what;
    friend bool operator==(const Unsupported&, const Unsupported&) = default;
  };
  // Data that contradicts itself or the file; maker decoders put their name and ": " first.
  struct Corrupt {
    std::string what;
    friend bool operator==(const Corrupt&, const Corrupt&) = default;
  };
  // A size or resource limit exceeded; always one of the program's fixed texts.
  struct Limit {
    std::string_view what;
    friend bool operator==(const Limit&, const Limit&) = default;
  };
  // A failure of the TIFF reader, carried whole.
  struct Tiff {
    tovira_tiff::TiffError error;
    friend bool operator==(const Tiff&, const Tiff&) = default;
  };

  std::variant<NotRecognised, Unsupported, Corrupt, Limit, Tiff> v;

  static RawError not_recognised() { return {NotRecognised{}}; }
  static RawError unsupported(std::string what) { return {Unsupported{std::move(what)}}; }
  static RawError corrupt(std::string what) { return {Corrupt{std::move(what)}}; }
  static RawError limit(std::string_view what) { return {Limit{what}}; }
  static RawError tiff(tovira_tiff::TiffError error) { return {Tiff{std::move(error)}}; }

  bool is_not_recognised() const { return std::holds_alternative<NotRecognised>(v); }
  bool is_unsupported() const { return std::holds_alternative<Unsupported>(v); }
  bool is_corrupt() const { return std::holds_alternative<Corrupt>(v); }
  bool is_limit() const { return std::holds_alternative<Limit>(v); }
  bool is_tiff() const { return std::holds_alternative<Tiff>(v); }

  // The display text, e.g. "corrupt raw data: lossless JPEG: truncated header".
  std::string fmt() const;

  friend bool operator==(const RawError&, const RawError&) = default;
};

template <class T>
using RawResult = std::expected<T, RawError>;

namespace crx {
// "corrupt raw data: Canon CRX: decoded sample outside its bit depth".
RawError sample_out_of_range_error();
}  // namespace crx

namespace llvc {
// "corrupt raw data: ARW6: index entry".
RawError index_entry_error();
}  // namespace llvc

}  // namespace tovira_raw
