// Person-part segmentation for client presets: the skin, teeth and people of a photo found by a
// built-in segmentation network run through ONNX Runtime on the CPU, first on the whole photo to
// find the people, then on crops around each person, merged into three probability planes of at
// most 1024 pixels on the long side. Every failure simply gives no result; nothing is logged.
//
// Network contract: one float input [1, 256, 256, 3] (RGB, 0..1), one float output
// [1, 256, 256, 6] of unnormalised class scores: 0 background, 3 skin, 4 teeth. Both are taken
// by position (the session's first input and first output).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace engine::partes {

inline constexpr int kGrid = 256;
inline constexpr int kClasses = 6;

// A box in pixels, x1 and y1 exclusive.
struct Box {
  std::uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool operator==(const Box&) const = default;
};

// 256 x 256 x 3 floats, row-major, interleaved RGB.
using ModelInput = std::vector<float>;
// 256 x 256 x 6 class probabilities, row-major, interleaved.
using ClassMap = std::vector<float>;

struct Component {
  std::size_t pixels = 0;
  Box box;  // in the 256 grid
};

struct Crop {
  Box box;  // in photo pixels
  ClassMap map;
};

// Three byte planes of one size: each value a probability x 255.
struct PersonParts {
  std::vector<std::uint8_t> skin, teeth, person;
  std::uint32_t width = 0, height = 0;
};

// The skin, teeth and person planes of an RGBA8 photo, or none.
std::optional<PersonParts> segment(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                   std::uint32_t height);

// Runs the network on every input, in order, on a session taken from the process-wide pool: the
// class maps, or the first error's text.
std::expected<std::vector<ClassMap>, std::string> run_model(std::span<const ModelInput> inputs);

// The network input for a box of the photo: each cell the mean of at most about five rows and
// five columns of samples of the box's span.
ModelInput crop_input(std::span<const std::uint8_t> pixels, std::uint32_t width, Box box);

// The people of a 256 x 256 mask (1 = person): 4-connected components of more than 98 pixels,
// largest first (ties in scan order), at most six.
std::vector<Component> people_boxes(std::span<const std::uint8_t> mask);

// The crops for one padded person box: the box itself, then six tiles when the box covers more
// than half the photo, else its top 35 % when it is at least 64 pixels tall.
std::vector<Box> crops_for_person(Box box, std::uint32_t width, std::uint32_t height);

// The three planes from the crops' class maps.
PersonParts compose(std::uint32_t width, std::uint32_t height, std::span<const Crop> crops);

// Hooks for tests: the network run instead of the built-in one (the session pool is emptied),
// the pool's size, the number of inputs run so far, and a call made on the calling thread each
// time a run has its session in hand, before it runs.
namespace testing {
void use_model(std::vector<std::byte> model);
std::size_t pool_size();
std::size_t inputs_run();
void on_session(std::function<void()> hook);
}  // namespace testing

}  // namespace engine::partes
