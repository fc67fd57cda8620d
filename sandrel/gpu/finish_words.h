// The finish kernel's inputs: the block of parameter words it reads as `P` and the `aux` table
// (tone LUT, chroma curve, sRGB table, curves, mask terms, light operators, 3-D LUT entries)
// it reads as an f32 buffer, both made from the same finish setup the CPU finish uses.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sandrel/pipeline/finish/tone_map.h"
#include "sandrel/pipeline/masks/records.h"

namespace sandrel_gpu::render {

// One named slot of the parameter block: the name of its constant after "F_" and its words.
struct FinishSlot {
  std::string_view name;
  std::uint32_t words = 1;
};

// The parameter block's names in slot order; a name's slot is the sum of the words before it.
extern const std::array<FinishSlot, 92> kFinishSlots;
inline constexpr std::uint32_t kFinishWords = 268;

// The slot of a name; stops the program for a name the table lacks (a bug, never input).
std::uint32_t finish_slot(std::string_view name);

// Lengths of the aux sections that the kernel text also knows as constants.
inline constexpr std::uint32_t kToneN = 4096;
inline constexpr std::uint32_t kChromaN = 8;
inline constexpr std::uint32_t kSrgbN = 4096;
inline constexpr std::uint32_t kCurveN = 1024;
inline constexpr std::uint32_t kLightN = 1024;
inline constexpr std::uint32_t kPointWords = 10;

// Which prepare planes exist for the finish.
struct FinishPlanes {
  bool clarity = false;
  bool texture = false;
  bool sharpen = false;
  bool dark = false;
  bool chroma = false;
};

struct FinishInputs {
  const sandrel_pipeline::ToneMap& tone;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  // One record per enabled mask, in mask order.
  std::span<const sandrel_pipeline::masks::MaskTerms> masks;
  FinishPlanes planes;
  bool deep = false;  // a float render
};

struct FinishBlock {
  std::vector<std::uint32_t> words;  // kFinishWords words
  std::vector<float> aux;            // written from the host
  // Words the device aux buffer holds: the host part followed by the crystal grain tables.
  std::uint64_t device_aux_len = 0;
};

// The OkLab hue angles of the eight mixer band centres, computed once.
const std::array<float, 8>& band_hues();

// The block and aux table; fails with "curve table has {} entries, expected {}" when a curve
// table of the setup is not kCurveN long.
std::expected<FinishBlock, std::string> finish_words(const FinishInputs& in);

// Word i of the block as a float.
float word_f32(std::span<const std::uint32_t> words, std::uint32_t i);

}  // namespace sandrel_gpu::render
