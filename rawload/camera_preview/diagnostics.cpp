/*
 * Builds the text of tones, matrices and framings for diagnostic lines, and writes such lines to
 * standard error. The text builders share append_floats, so numbers look alike in each record;
 * they return strings and write nothing themselves.
 */
#include "rawload/camera_preview/diagnostics.h"

#include <cstdio>

#include "base/float_text.h"

namespace rawload::camera_preview {

namespace {

// Taken by value so that the line break can be appended before the single write.
void write_whole(std::string line) {
  line.push_back('\n');
  // One write per line, so lines of concurrent fits never interleave; a failed write is dropped.
  (void)std::fwrite(line.data(), 1, line.size(), stderr);
}

// Serves any element type that float_text accepts; a count of 0 gives "[]" without reading values.
template <class F>
void append_floats(std::string& out, const F* values, std::size_t count) {
  out.push_back('[');
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ", ";
    out += base::float_text(values[i]);
  }
  out.push_back(']');
}

}  // namespace

void write_stderr_line(std::string_view text) { write_whole(std::string(text)); }

std::string debug_text(const tovira_develop::tone::CameraTone& tone) {
  std::string out = "CameraTone { knots: [";
  for (std::size_t i = 0; i < tone.knots.size(); ++i) {
    if (i > 0) out += ", ";
    // A knot is an x, y pair, so it prints as a nested array of two.
    append_floats(out, tone.knots[i].data(), 2);
  }
  out += "], chroma: ";
  append_floats(out, tone.chroma.data(), tone.chroma.size());
  out += " }";
  return out;
}

std::string debug_text(const sandrel_color::Mat3& matrix) {
  std::string out = "[";
  for (std::size_t row = 0; row < 3; ++row) {
    if (row > 0) out += ", ";
    // The matrix is stored row by row: row 1 starts at element 3 and holds elements 3 to 5.
    append_floats(out, matrix.m.data() + row * 3, 3);
  }
  out.push_back(']');
  return out;
}

std::string framing_debug_text(float scale, float offset_x, float offset_y) {
  const float offset[2] = {offset_x, offset_y};
  std::string out = "Cr3Framing { scale: " + base::float_text(scale) + ", offset: ";
  append_floats(out, offset, 2);
  out += " }";
  return out;
}

std::string_view debug_text(tovira_raw::RawFormat format) { return tovira_raw::format_name(format); }

}  // namespace rawload::camera_preview
