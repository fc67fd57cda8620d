// tovira/raw/sony_lens_curves.h -- the two radial functions the Sony lens-correction fit hands
// to the curve tabulator: the distorted radius read from a Sony distortion table, and any radial
// function rescaled so that radius 1 is a chosen distance.
#pragma once

#include <span>

#include "base/function_ref.h"

namespace tovira_raw::arw_lens {

// The distorted radius of x from table t (entry k at scaled radius k d, scaled radius x / b,
// values in units of h), interpolated inside the table and extrapolated from its first or last
// two entries; NaN when the table has fewer than two entries.
double table_distortion(std::span<const double> table, double d, double h, double b, double x);

// inner(x s) / s.
double normalised_curve(base::FunctionRef<double(double)> inner, double s, double x);

}  // namespace tovira_raw::arw_lens
