/*
 * Turns an image and its blur amounts into one reduced, blurred level. The cell size is settled
 * first, since the grid, the cells, their running sums and the disc radius in cells all depend on
 * it. The gather comes last because it reads both the cells and their sums.
 */
#include "sandrel/pipeline/lens_blur/level.h"

#include <algorithm>
#include <cmath>

#include "sandrel/pipeline/local/layers.h"

namespace sandrel_pipeline::lens_blur {

LevelImage level(const Rgb32f& image, const Plane32f& amount, std::uint32_t a, double max_radius,
                 float boost, std::uint64_t ox, std::uint64_t oy) {
  const std::uint64_t w = image.width, h = image.height;
  if (w == 0 || h == 0 || image.data.size() != 3 * w * h || amount.width != w || amount.height != h ||
      amount.data.size() != w * h) {
    return {};
  }
  const double rho = max_radius * static_cast<double>(a) * 0.25;
  const auto longer = static_cast<double>(std::max(w, h));
  double u0 = std::ceil(std::sqrt(static_cast<double>(w) * static_cast<double>(h) / kLevelCells));
  // Keeps the disc within 8 cells unless the clamp below lowers u: rho = 35 gives ceil(4.375) = 5,
  // a radius of 7 cells.
  if (std::isfinite(rho)) u0 = std::max(u0, std::ceil(0.125 * rho));
  u0 = std::clamp(u0, 1.0, longer);
  auto u = static_cast<std::uint64_t>(u0);
  CellGrid grid = CellGrid::of(w, h, u, ox, oy);
  // Phases and rounding up can add cells: 4000 x 3000 at u = 2 with ox = 1 gives 2001 x 1500, over
  // the limit, so u becomes 3.
  while (static_cast<double>(grid.gw) * static_cast<double>(grid.gh) > kLevelCells &&
         static_cast<double>(u) < longer) {
    ++u;
    grid = CellGrid::of(w, h, u, ox, oy);
  }
  // Needs a >= 1, as the unsigned a - 1 would wrap at 0.
  const auto lo = static_cast<float>(a - 1) * 0.25f;
  std::vector<Cell> cells(grid.gw * grid.gh, Cell{});
  cell_downsample_rows(cells, image, amount, grid, lo, lo + 0.25f, boost);
  std::vector<CellSum> sums(grid.gh * (grid.gw + 1), CellSum{});
  prefix_sum_rows(sums, cells, grid.gw);
  double n = rho / static_cast<double>(u);
  // A radius that is not finite becomes 0, which leaves one span: the cell itself.
  n = std::isfinite(n) ? std::clamp(n, 0.0, static_cast<double>(std::max(grid.gw, grid.gh) + 1)) : 0.0;
  const std::vector<DiscSpan> spans = disc_spans(n);
  LevelImage out{Rgb32f{sandrel_raster::FloatBuffer(3 * grid.gw * grid.gh, 0.0f), grid.gw, grid.gh}, u, grid.ox,
                 grid.oy};
  disc_gather_rows(out.image, sums, cells, spans);
  return out;
}

void timed_level(std::vector<LevelImage>& levels, const Rgb32f& image, const Plane32f& amount,
                 std::uint32_t a, double max_radius, float boost, std::uint64_t ox, std::uint64_t oy) {
  levels.push_back(timed_step("lens blur level", [&] { return level(image, amount, a, max_radius, boost, ox, oy); }));
}

}  // namespace sandrel_pipeline::lens_blur
