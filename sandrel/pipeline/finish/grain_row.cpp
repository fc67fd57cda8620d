/*
 * Maps an output row into crystal tile units and has the tile library average it in one pass, if
 * the row follows a tile axis and its pixel step equals the box width. Otherwise it returns an
 * empty vector.
 */
#include "sandrel/pipeline/finish/grain_row.h"

#include <algorithm>
#include <cmath>

namespace sandrel_pipeline::crystal {

std::vector<float> grain_row(const RowGrain& setup, std::uint64_t y, std::uint64_t n) {
  const auto* grain = setup.grain;
  if (!grain || !grain->tables || n == 0) return {};
  // Grain units per unit of grain position.
  constexpr double kUnits = 12000.0;
  const double m = std::isnan(setup.ey) ? setup.ex : std::max(setup.ex, setup.ey);
  const double row = static_cast<double>(y) + 0.5;
  const double qx = (0.5 * setup.bx[0] + row * setup.by[0] + setup.o[0]) * setup.ex / m * kUnits;
  const double qy = (0.5 * setup.bx[1] + row * setup.by[1] + setup.o[1]) * setup.ey / m * kUnits;
  const double sx = setup.bx[0] * setup.ex / m * kUnits;
  const double sy = setup.bx[1] * setup.ey / m * kUnits;
  double step = 0.0;
  tovira_develop::crystal::RowAxis axis = tovira_develop::crystal::RowAxis::X;
  // sx and sy are the tile distances covered per output pixel. A quarter-turned photo moves along
  // Y instead of X.
  if (std::fabs(sy) <= 1e-6) {
    step = sx;
  } else if (std::fabs(sx) <= 1e-6) {
    step = sy;
    axis = tovira_develop::crystal::RowAxis::Y;
  } else {
    return {};
  }
  const double w = grain->w;
  if (!std::isfinite(qx) || !std::isfinite(qy)) return {};
  // The magnitude is compared because a mirrored row steps backwards; the negated test also
  // rejects a NaN step.
  if (!(std::fabs(std::fabs(step) - w) <= 1e-4 * w)) return {};
  std::vector<float> out(n);
  tovira_develop::crystal::grain_row(*grain->tables, qx, qy, grain->w, step, axis, out);
  return out;
}

}  // namespace sandrel_pipeline::crystal
