// The colours of a filter pattern by image position, looked up without the pattern's origin
// arithmetic: the table holds the colour of every position (x mod width, y mod height), origin
// applied once when it is built. Positions are non-negative image coordinates.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tovira/raw/cfa.h"

namespace tovira_develop::sensor {

class CellColours {
 public:
  explicit CellColours(const tovira_raw::CfaPattern& pattern)
      : w_(std::max<std::size_t>(pattern.width, 1)), h_(std::max<std::size_t>(pattern.height, 1)) {
    table_.resize(w_ * h_, 255);
    if (pattern.width == 0 || pattern.height == 0) return;
    for (std::size_t y = 0; y < h_; ++y)
      for (std::size_t x = 0; x < w_; ++x) table_[y * w_ + x] = pattern.color_at(x, y);
  }

  std::uint8_t at(std::size_t x, std::size_t y) const { return table_[(y % h_) * w_ + x % w_]; }
  // The colours of positions x0 .. x0 + n - 1 of row y into out: at() of each, with one
  // division for the row. The row repeats the pattern's width: its first period is looked up and
  // then copied onto the rest in doubling blocks.
  void row(std::size_t x0, std::size_t y, std::size_t n, std::uint8_t* out) const {
    const std::uint8_t* line = table_.data() + (y % h_) * w_;
    std::size_t x = x0 % w_;
    const std::size_t first = std::min(n, w_);
    for (std::size_t j = 0; j < first; ++j) {
      out[j] = line[x];
      x = x + 1 == w_ ? 0 : x + 1;
    }
    // out[0 .. done) holds whole periods from here on, so out[j] = out[j - done] continues it.
    for (std::size_t done = first; done < n; done *= 2)
      std::memcpy(out + done, out, std::min(done, n - done));
  }
  std::size_t width() const { return w_; }
  std::size_t height() const { return h_; }
  std::uint8_t max_colour() const { return *std::max_element(table_.begin(), table_.end()); }

  // A 2 x 2 pattern holding one red, two greens and one blue, in any order.
  bool is_rggb_type() const {
    if (w_ != 2 || h_ != 2) return false;
    int n[3] = {};
    for (std::uint8_t c : table_) {
      if (c > 2) return false;
      ++n[c];
    }
    return n[0] == 1 && n[1] == 2 && n[2] == 1;
  }

 private:
  std::size_t w_, h_;
  std::vector<std::uint8_t> table_;
};

}  // namespace tovira_develop::sensor
