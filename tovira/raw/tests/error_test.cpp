/*
 * Checks the exact text that fmt() gives for each kind of RawError, including two errors made by
 * the crx and llvc code, which carry the corrupt-data prefix.
 */
#include "tovira/raw/error.h"

#include <gtest/gtest.h>

namespace {

using tovira_raw::RawError;

// The detail holding quotes and braces must come out as it went in, which would fail if it were
// ever treated as a format string.
TEST(RawError, TextsArePrefixAndDetailUnchanged) {
  const struct {
    RawError error;
    const char* text;
  } cases[] = {
      {RawError::not_recognised(), "not a recognised raw file"},
      {RawError::unsupported("predictor 9"), "unsupported raw variant: predictor 9"},
      {RawError::corrupt("lossless JPEG: truncated header"),
       "corrupt raw data: lossless JPEG: truncated header"},
      {RawError::limit("image too large"), "limit exceeded: image too large"},
      {RawError::tiff(tovira_tiff::TiffError::not_tiff()), "not a TIFF stream (bad header)"},
      {RawError::unsupported("\"x\" {}"), "unsupported raw variant: \"x\" {}"},
      {tovira_raw::crx::sample_out_of_range_error(),
       "corrupt raw data: Canon CRX: decoded sample outside its bit depth"},
      {tovira_raw::llvc::index_entry_error(), "corrupt raw data: ARW6: index entry"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.fmt(), c.text);
}

}  // namespace
