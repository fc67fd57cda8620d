// The one error type of the colour-management library. Every profile reader, table builder,
// pipeline and transform reports its failures as a CmsError value; messages are fixed English
// fragments filled with numbers and never end in a full stop.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace tovira_cms {

struct CmsError {
  enum class Kind : std::uint8_t {
    Truncated = 0,    // a field or a tag's declared range does not fit in the data
    NotIcc = 1,       // the file signature is missing
    Invalid = 2,      // structural errors of a profile or its tags
    Unsupported = 3,  // tag types, curve types and profile shapes this library does not handle
    Model = 4,        // an in-memory stage, table or pipeline that breaks its own limits
  };

  Kind kind = Kind::Invalid;
  std::uint64_t needed = 0;  // Truncated: the byte count that was needed
  std::string message;       // Invalid, Unsupported, Model

  static CmsError truncated(std::uint64_t needed) { return {Kind::Truncated, needed, {}}; }
  static CmsError not_icc() { return {Kind::NotIcc, 0, {}}; }
  static CmsError invalid(std::string m) { return {Kind::Invalid, 0, std::move(m)}; }
  static CmsError unsupported(std::string m) { return {Kind::Unsupported, 0, std::move(m)}; }
  static CmsError model(std::string m) { return {Kind::Model, 0, std::move(m)}; }

  // Text for logs: the message, or a fixed phrase for the two kinds without one.
  std::string to_string() const;

  friend bool operator==(const CmsError&, const CmsError&) = default;
};

template <class T>
using CmsResult = std::expected<T, CmsError>;

}  // namespace tovira_cms
