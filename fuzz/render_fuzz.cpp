// Renders a 24 x 16 photo with settings and a request read from the input: the first bytes pick
// the request (kind, space, size up to 64 px, an optional region, the switches), the rest is a
// settings document for the settings reader. The render must not crash, must not throw and must
// return the planned sizes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "sandrel/develop/json_read.h"
#include "sandrel/develop/settings.h"
#include "sandrel/pipeline/render.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  const std::span<const std::uint8_t> in(data, size);
  sandrel_pipeline::RenderRequest request;
  request.kind = static_cast<sandrel_pipeline::OutputKind>(in[0] % 4);
  request.space = static_cast<sandrel_pipeline::OutputSpace>(in[1] % 5);
  request.width = in[2] % 65;
  request.height = in[3] % 65;
  request.keep_size = in[4] & 1;
  request.full_quality = in[4] & 2;
  request.apply_crop = in[4] & 4;
  request.hq_downscale = in[4] & 8;
  if (in[4] & 16) request.region = sandrel_pipeline::Region{in[5] % 70u, in[6] % 70u, in[7] % 70u, in[5] % 13u};
  request.visualize.kind = (in[4] & 32) ? in[6] % 13 : 0;

  const std::string_view text(reinterpret_cast<const char*>(data + 8), size - 8);
  const auto doc = sandrel_develop::json_read::parse_document(text);
  if (!doc) return 0;
  const auto settings = sandrel_develop::DevelopSettings::from_value(*doc);
  if (!settings) return 0;

  sandrel_raster::Rgb32f image;
  image.width = 24;
  image.height = 16;
  for (std::size_t i = 0; i < 24 * 16 * 3; ++i) image.data.push_back(static_cast<float>((i * 29) % 97) / 80.0f);

  const auto out = sandrel_pipeline::render(image, {}, *settings, request);
  if (out.deep && out.deep->sample_count() != 3 * out.deep->width * out.deep->height) std::abort();
  if (out.picture.data.size() != 4 * out.picture.width * out.picture.height) std::abort();
  if (out.picture.width > 64 || out.picture.height > 64) std::abort();
  return 0;
}
