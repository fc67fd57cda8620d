// The raw/JPEG sample pairs of the camera look fits and the orderings they are compared by: one
// raw proxy pixel with the camera JPEG's pixel at the same place, the ordinal and tie-averaged
// ranks of a list of values, and the scene-ordered sort of tone pairs. Every order here is the
// total order of doubles (-NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN), sorted stably.
#pragma once

#include <array>
#include <vector>

namespace rawload::camera_preview {

// Linear Rec.2020 values of the raw proxy and of the camera JPEG at one pixel.
struct SamplePair {
  std::array<double, 3> raw{};
  std::array<double, 3> jpeg{};
  friend bool operator==(const SamplePair&, const SamplePair&) = default;
};

// One point of a tone curve fit: a scene luminance and the display luminance seen there.
struct TonePair {
  double scene = 0.0;
  double display = 0.0;
  friend bool operator==(const TonePair&, const TonePair&) = default;
};

namespace pairs {

// Ranks 0 .. n - 1 in input order; equal values are ranked in input order.
std::vector<double> ranks(std::vector<double> values);

// Ranks with each run of equal values (ordinary equality: -0 equals +0, NaN equals nothing)
// given the mean of its sorted positions.
std::vector<double> average_ranks(std::vector<double> values);

// Ascending scene value, equal scene values keeping their order.
void sort_by_scene(std::vector<TonePair>& pairs);

}  // namespace pairs
}  // namespace rawload::camera_preview
