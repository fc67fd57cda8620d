#include "sandrel/pipeline/geometry/rows.h"

#include <span>

#include "sandrel/pipeline/rows.h"

namespace sandrel_pipeline::geometry {

void sample_affine_rows(Rgb32f& dst, const Rgb32f& src, const Affine& affine) {
  run_rows(std::span<float>(dst.data), 3 * dst.width, [&](std::span<float> row, std::size_t y) {
    const double cy = static_cast<double>(y) + 0.5;
    for (std::size_t x = 0; 3 * x + 2 < row.size(); ++x) {
      const Point p = apply(affine, static_cast<double>(x) + 0.5, cy);
      const std::array<float, 3> c = src.sample_bilinear(static_cast<float>(p.x), static_cast<float>(p.y));
      row[3 * x] = c[0], row[3 * x + 1] = c[1], row[3 * x + 2] = c[2];
    }
  });
}

}  // namespace sandrel_pipeline::geometry
