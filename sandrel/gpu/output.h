// What the GPU develop render gives back: an image (packed, or deep with its packed preview), the
// window hand-off of a packed result that stayed on the device, or no image, in which case the
// thread's last GPU error says why.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <variant>

#include "sandrel/gpu/present.h"
#include "sandrel/pipeline/request.h"

namespace sandrel_gpu::render {

enum class OutputTag : std::uint8_t { Image = 0, Presented = 1, None = 2 };

class Output {
 public:
  Output() = default;
  Output(sandrel_pipeline::RenderOutput image) : value_(std::move(image)) {}
  Output(PresentedImage presented) : value_(std::move(presented)) {}
  // None gives no image.
  Output(std::optional<sandrel_pipeline::RenderOutput> image) {
    if (image) value_ = std::move(*image);
  }

  OutputTag tag() const { return static_cast<OutputTag>(value_.index()); }
  sandrel_pipeline::RenderOutput* image() { return std::get_if<sandrel_pipeline::RenderOutput>(&value_); }
  const sandrel_pipeline::RenderOutput* image() const {
    return std::get_if<sandrel_pipeline::RenderOutput>(&value_);
  }
  PresentedImage* presented() { return std::get_if<PresentedImage>(&value_); }
  const PresentedImage* presented() const { return std::get_if<PresentedImage>(&value_); }

 private:
  // In tag order.
  std::variant<sandrel_pipeline::RenderOutput, PresentedImage, std::monostate> value_{std::monostate{}};
};

}  // namespace sandrel_gpu::render
