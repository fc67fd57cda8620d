/*
 * Turns a low-resolution matte into an 8-bit mask covering the clamped crop. matte_mask fixes the
 * geometry: it clamps the crop, derives the matte-per-photo scale and picks a mask size near the
 * matte's own resolution. It allocates the zeroed buffer before handing over to matte_mask_rows,
 * which fills it in parallel, one task per row.
 */
#include "sandrel/raw/matte.h"

#include <algorithm>
#include <cmath>

#include "base/parallel.h"

namespace sandrel_raw {

namespace {

// round(v) with halves away from zero, as an unsigned count (negative and NaN give 0).
std::uint64_t rounded_count(double v) {
  const double r = std::round(v);
  // Written as a negated comparison so that NaN, which compares false, also ends here.
  if (!(r > 0.0)) return 0;
  if (r >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(r);
}

}  // namespace

void matte_mask_rows(const tovira_raw::tiffraw::SemanticMask& matte, MatteMask& mask, double x, double y,
                     double sx, double sy, double rx, double ry) {
  const std::uint64_t ow = mask.width;
  base::parallel::for_each(static_cast<std::size_t>(mask.height), [&](std::size_t r) {
    std::uint8_t* row = mask.data.data() + r * ow;
    // Cell centre to crop pixel, plus crop offset, then to matte cells: r = 0, sy = 2, y = 100, ry
    // = 0.5 gives (1 + 100) * 0.5 = 50.5.
    const double gy = ((static_cast<double>(r) + 0.5) * sy + y) * ry;
    for (std::uint64_t i = 0; i < ow; ++i) {
      const double gx = ((static_cast<double>(i) + 0.5) * sx + x) * rx;
      const float v = tovira_raw::FloatGrid::sample_bilinear(matte, gx, gy);
      const float byte = std::round(v * 255.0f);
      // NaN is tested first because clamp would pass it through, and converting it to an integer
      // is undefined.
      row[i] = std::isnan(byte) ? 0 : static_cast<std::uint8_t>(std::clamp(byte, 0.0f, 255.0f));
    }
  });
}

std::optional<MatteMask> matte_mask(const tovira_raw::tiffraw::SemanticMask& matte, const RawRect& active,
                                    const RawRect& crop) {
  const std::uint64_t aw = active.width, ah = active.height;
  const std::uint64_t x = std::min<std::uint64_t>(crop.x, aw);
  const std::uint64_t y = std::min<std::uint64_t>(crop.y, ah);
  const std::uint64_t w = std::min<std::uint64_t>(crop.width, aw - x);
  const std::uint64_t h = std::min<std::uint64_t>(crop.height, ah - y);
  if (w == 0 || h == 0 || matte.width == 0 || matte.height == 0) return std::nullopt;

  const std::uint64_t ref_w = matte.sub_area ? (*matte.sub_area)[2] : matte.width;
  const std::uint64_t ref_h = matte.sub_area ? (*matte.sub_area)[3] : matte.height;
  // w and h are at least 1, so the active area is not empty.
  const double rx = static_cast<double>(ref_w) / static_cast<double>(aw);
  const double ry = static_cast<double>(ref_h) / static_cast<double>(ah);

  // With rx = 0.25 and a 3000-pixel crop the mask is 750 cells wide; a tiny crop still gets one.
  std::uint64_t ow = std::max<std::uint64_t>(rounded_count(rx * static_cast<double>(w)), 1);
  std::uint64_t oh = std::max<std::uint64_t>(rounded_count(ry * static_cast<double>(h)), 1);
  ow = std::min(ow, std::max<std::uint64_t>(matte.width, ref_w));
  oh = std::min(oh, std::max<std::uint64_t>(matte.height, ref_h));
  // Dividing avoids overflow in ow * oh, and ow is at least 1 here: at 8192 wide, up to 4096 rows
  // pass.
  if (ow > kMatteMaxCells || oh > kMatteMaxCells / ow) return std::nullopt;

  MatteMask mask;
  mask.width = ow;
  mask.height = oh;
  mask.data.assign(ow * oh, 0);
  matte_mask_rows(matte, mask, static_cast<double>(x), static_cast<double>(y),
                  static_cast<double>(w) / static_cast<double>(ow), static_cast<double>(h) / static_cast<double>(oh),
                  rx, ry);
  return mask;
}

}  // namespace sandrel_raw
