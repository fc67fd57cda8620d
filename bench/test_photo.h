// The benchmarks' photo: a smooth, textured RGB image encoded by libjpeg-turbo at quality 90, so
// that every decoder benchmark measures the same kind of file.
#pragma once

#include <cstdint>
#include <vector>

namespace bench {

enum class Coding { Baseline, Progressive, Arithmetic };

std::vector<std::uint8_t> test_photo(unsigned width, unsigned height,
                                     Coding coding = Coding::Baseline);

}  // namespace bench
