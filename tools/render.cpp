// dravik_render: develops one photo on the CPU with a settings file and writes the result as PNG.
//
//   dravik_render PHOTO SETTINGS.json OUT.png [--kind K] [--space S] [--size WxH]
//                 [--region x,y,w,h] [--stages DIR]
//
// The settings are merged onto the default record. Kind 0 writes 8-bit RGBA; kinds 1 to 3 write
// 16-bit RGB. Without --size the photo renders at its own size, turned with its orientation.
// --stages also writes the sampled image, the wb/spots/nr result and the log-luminance plane (as
// linear luminance) into DIR as 16-bit PNGs: sampled.png, wb_spots_nr.png and log_l.png.
#include <png.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sandrel/codecs/lib.h"
#include "sandrel/develop/json_read.h"
#include "sandrel/develop/settings.h"
#include "sandrel/pipeline/plan.h"
#include "sandrel/pipeline/render.h"

namespace {

using sandrel_pipeline::OutputKind;
using sandrel_pipeline::OutputSpace;

// Empty only when the file cannot be opened. A file of zero length gives an empty vector, which is
// left to the decoder or the parser to judge.
std::optional<std::vector<std::uint8_t>> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Unsigned numbers separated by `sep`, exactly `count` of them.
std::optional<std::vector<std::uint64_t>> numbers(std::string_view text, char sep, std::size_t count) {
  std::vector<std::uint64_t> out;
  std::size_t pos = 0;
  // The test includes pos == size, so a trailing separator yields one more, empty part and is
  // refused, as is an empty text. For "640x480" the parts end at 3 and 7, and pos becomes 8, past
  // the length of 7, which stops the loop.
  while (pos <= text.size()) {
    const std::size_t end = std::min(text.find(sep, pos), text.size());
    const std::string_view part = text.substr(pos, end - pos);
    // Twelve digits at most keep v below 10^12, far from overflowing 64 bits.
    if (part.empty() || part.size() > 12) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    out.push_back(v);
    pos = end + 1;
  }
  if (out.size() != count) return std::nullopt;
  return out;
}

// rows must hold h rows of w * channels * depth / 8 bytes without padding, with 16-bit samples
// high byte first. Any channel count other than 4 is written as RGB.
bool write_png(const std::string& path, std::uint64_t w, std::uint64_t h, int channels, int depth,
               const std::vector<std::uint8_t>& rows) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  // With no error handler of our own, libpng reports an error by jumping back to this setjmp,
  // which then returns non-zero and leads into the cleanup. The pointers f, png and info are set
  // before it and not changed after it, so they are still valid there. The null tests must come
  // first, since png_jmpbuf needs a live png.
  if (!png || !info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    return false;
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, static_cast<png_uint_32>(w), static_cast<png_uint_32>(h), depth,
               channels == 4 ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // Bytes in one row: 640 pixels of 16-bit RGB take 640 * 3 * 2 = 3,840, and of 8-bit RGBA 640 * 4
  // * 1 = 2,560.
  const std::size_t stride = static_cast<std::size_t>(w) * channels * (depth / 8);
  for (std::uint64_t y = 0; y < h; ++y) png_write_row(png, rows.data() + y * stride);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  // The last buffered bytes may reach the disk only on closing, so a full disk can show up here
  // first.
  return std::fclose(f) == 0;
}

// High byte first, as PNG stores 16-bit samples, whatever the host's own order.
void put_u16(std::vector<std::uint8_t>& rows, std::uint16_t v) {
  rows.push_back(static_cast<std::uint8_t>(v >> 8));
  rows.push_back(static_cast<std::uint8_t>(v));
}

// Linear RGB samples clamped to 0..1 as a 16-bit RGB PNG.
bool write_png16(const std::string& path, std::uint64_t w, std::uint64_t h, std::span<const float> samples) {
  std::vector<std::uint8_t> rows;
  rows.reserve(samples.size() * 2);
  for (float v : samples) {
    // The comparisons are arranged so that a NaN fails both and becomes 0; converting a NaN to an
    // integer would be undefined.
    const float c = v > 1.0f ? 1.0f : (v > 0.0f ? v : 0.0f);
    // Adding 0.5 before the cut rounds to nearest: 0.5 becomes 32,768, and 1.0 gives 65,535.5,
    // which is cut to 65,535 and stays in range.
    put_u16(rows, static_cast<std::uint16_t>(c * 65535.0f + 0.5f));
  }
  return write_png(path, w, h, 3, 16, rows);
}

int usage() {
  std::fputs("usage: dravik_render PHOTO SETTINGS.json OUT.png [--kind K] [--space S] [--size WxH] "
             "[--region x,y,w,h] [--stages DIR]\n",
             stderr);
  return 2;
}

}  // namespace

// Status 2 means a usage error; a failure in reading, decoding, settings, rendering or writing
// gives 1.
int main(int argc, char** argv) {
  if (argc < 4) return usage();
  sandrel_pipeline::RenderRequest request;
  request.apply_crop = true;
  request.full_quality = true;
  std::optional<std::vector<std::uint64_t>> size;
  std::optional<std::string> stages;
  for (int i = 4; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return usage();
    const std::string_view value = argv[++i];
    if (arg == "--kind") {
      const auto k = numbers(value, ',', 1);
      // The range is checked before the cast, so no number above 3 reaches the enum; --space does
      // the same with 4.
      if (!k || (*k)[0] > 3) return usage();
      request.kind = static_cast<OutputKind>((*k)[0]);
    } else if (arg == "--space") {
      const auto k = numbers(value, ',', 1);
      if (!k || (*k)[0] > 4) return usage();
      request.space = static_cast<OutputSpace>((*k)[0]);
    } else if (arg == "--size") {
      size = numbers(value, 'x', 2);
      if (!size) return usage();
    } else if (arg == "--stages") {
      stages = std::string(value);
    } else if (arg == "--region") {
      const auto r = numbers(value, ',', 4);
      if (!r) return usage();
      // The four numbers are taken in the order x, y, width, height.
      request.region = sandrel_pipeline::Region{(*r)[0], (*r)[1], (*r)[2], (*r)[3]};
    } else {
      return usage();
    }
  }

  const auto photo_bytes = read_file(argv[1]);
  if (!photo_bytes) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  const auto decoded = sandrel_codecs::decode(*photo_bytes, {});
  if (!decoded) {
    std::fprintf(stderr, "cannot decode %s\n", argv[1]);
    return 1;
  }
  const auto settings_bytes = read_file(argv[2]);
  if (!settings_bytes) {
    std::fprintf(stderr, "cannot read %s\n", argv[2]);
    return 1;
  }
  const auto patch = sandrel_develop::json_read::parse_document(
      std::string_view(reinterpret_cast<const char*>(settings_bytes->data()), settings_bytes->size()));
  // Settings can fail twice under the same message: here when the text does not parse, and below
  // when the parsed values cannot be merged onto the defaults.
  if (!patch) {
    std::fprintf(stderr, "bad settings: %s\n", patch.error().c_str());
    return 1;
  }
  const auto settings = sandrel_develop::DevelopSettings::merged_with(sandrel_develop::DevelopSettings::defaults(), *patch);
  if (!settings) {
    std::fprintf(stderr, "bad settings: %s\n", settings.error().c_str());
    return 1;
  }

  const auto image = std::make_shared<const sandrel_raster::Rgb32f>(decoded->to_rec2020());
  // Without a size box the photo keeps its own size, turned with it when a quarter turn
  // exchanges its sides.
  const bool turned = static_cast<std::uint8_t>(settings->orientation) >= 4;
  // A 6000 x 4000 image whose orientation code is 4 or more is requested as 4000 x 6000. An
  // explicit --size is used as given and is not turned.
  request.width = size ? (*size)[0] : turned ? image->height : image->width;
  request.height = size ? (*size)[1] : turned ? image->width : image->height;
  const sandrel_pipeline::SourceMeta source;
  sandrel_pipeline::RenderOutput out;
  // The stages come out of the render's cache entry for this photo.
  sandrel_pipeline::RenderCache cache(1);
  std::optional<sandrel_pipeline::CacheEntry> entry;
  try {
    // The cache is passed only when stages are wanted; otherwise render gets a null pointer.
    out = sandrel_pipeline::render(image, source, *settings, request, stages ? &cache : nullptr);
    if (stages) {
      // The entry is found by its sample key together with the image's address, so the plan built
      // here must give the key render stored it under. The settings therefore lose their disabled
      // sections first, and have the SDR sliders folded in except for the Deep kind. A change to
      // how render prepares its settings has to be repeated here.
      const auto s = sandrel_develop::DevelopSettings::without_disabled_sections(*settings);
      const auto folded = sandrel_develop::DevelopSettings::fold_sdr_sliders(*s);
      const auto& rendered = request.kind == OutputKind::Deep ? *s : *folded;
      entry = cache.lookup(sandrel_pipeline::build_plan(*image, source, rendered, request).sample_key, image.get());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "render failed: %s\n", e.what());
    return 1;
  }
  if (stages) {
    // Tested from the outside in, since each pointer is reached through the one before. A missing
    // stage ends the run before the main picture is written.
    if (!entry || !entry->wb || !entry->planes || !entry->planes->log_l) {
      std::fprintf(stderr, "no stages kept for %s\n", stages->c_str());
      return 1;
    }
    std::error_code ec;
    // The error code is not looked at: if the folder cannot be made, the first PNG below fails to
    // open and the run ends there.
    std::filesystem::create_directories(*stages, ec);
    const std::filesystem::path dir(*stages);
    const auto& log_l = *entry->planes->log_l;
    std::vector<float> lum;
    lum.reserve(3 * log_l.data.size());
    // Turns the logarithm back into linear light around a mid grey of 0.18: 0 gives 0.18, 2 gives
    // 0.72, and 3 gives 1.44, which write_png16 clamps to white. The value is repeated three times
    // because that function writes RGB.
    for (float l : log_l.data) lum.insert(lum.end(), 3, 0.18f * std::exp2(l));
    // The chain stops at the first failure, so files written before it stay in the folder.
    if (!write_png16((dir / "sampled.png").string(), entry->sampled->width, entry->sampled->height,
                     entry->sampled->data) ||
        !write_png16((dir / "wb_spots_nr.png").string(), entry->wb->width, entry->wb->height, entry->wb->data) ||
        !write_png16((dir / "log_l.png").string(), log_l.width, log_l.height, lum)) {
      std::fprintf(stderr, "cannot write the stages into %s\n", stages->c_str());
      return 1;
    }
  }

  bool ok = false;
  // The render result itself decides the format: without a deep picture the 8-bit RGBA one is
  // written.
  if (!out.deep) {
    ok = write_png(argv[3], out.picture.width, out.picture.height, 4, 8, out.picture.data);
  } else {
    const auto& deep = *out.deep;
    // 16-bit samples are only split into bytes and keep their exact values, while float samples
    // are clamped to 0..1 and rounded on the way out.
    if (const auto* u16 = std::get_if<std::vector<std::uint16_t>>(&deep.samples)) {
      std::vector<std::uint8_t> rows;
      rows.reserve(deep.sample_count() * 2);
      for (std::uint16_t v : *u16) put_u16(rows, v);
      ok = write_png(argv[3], deep.width, deep.height, 3, 16, rows);
    } else {
      ok = write_png16(argv[3], deep.width, deep.height, std::get<std::vector<float>>(deep.samples));
    }
  }
  if (!ok) {
    std::fprintf(stderr, "cannot write %s\n", argv[3]);
    return 1;
  }
  return 0;
}
