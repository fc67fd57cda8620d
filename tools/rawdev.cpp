// dravik_rawdev FILE [--bin F] [--method 0|1|2]: opens one raw file through the raw front end and
// prints each stage: format and sizes, saturation lifts, hot pixels replaced, the as-shot white
// with its temperature and tint, the camera-to-working matrix, then the development (full size
// with the demosaic method, AHD by default, or binned by F) with its clipped and rebuilt pixels.
// Exit status 1 is the raw front end's refusal (its text on standard error); 2 a usage or file
// error.
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "sandrel/color/color.h"
#include "sandrel/raw/binned.h"
#include "sandrel/raw/camera_color.h"
#include "sandrel/raw/develop.h"
#include "sandrel/raw/header.h"
#include "sandrel/raw/hotpixel.h"
#include "sandrel/raw/open.h"
#include "sandrel/raw/saturation.h"
#include "tovira/develop/sensor/highlight.h"
#include "tovira/raw/decode.h"

namespace {

using sandrel_raw::OpenedRaw;

void line(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fputc('\n', stdout);
}

std::string rect_text(const tovira_raw::RawRect& r) {
  return base::format("{} x {} at ({}, {})", r.width, r.height, r.x, r.y);
}

// What the opening lifted: the decoded mosaic's pile-ups, counted on a record of its own (the
// opening applies the same lift and keeps no count).
std::uint64_t saturation_lifts(std::span<const std::uint8_t> file, const OpenedRaw& opened) {
  // Formats other than these two report 0 without a second decode. For these, the file is decoded
  // afresh because the samples in opened have already been lifted and would no longer show what
  // changed.
  if (opened.format != tovira_raw::RawFormat::Dng && opened.format != tovira_raw::RawFormat::CfaTiff) return 0;
  auto decoded = tovira_raw::decode_raw(file, false, {});
  // A failed decode also reports 0 and does not stop the run.
  if (!decoded) return 0;
  // Only the fields copied below are filled in; the rest of the record keeps its defaults. The
  // lift works on this local record, which is dropped on return, so the caller's samples stay as
  // they were.
  OpenedRaw raw;
  raw.samples = std::move(decoded->samples);
  raw.black = std::move(decoded->black);
  raw.white = std::move(decoded->white);
  raw.cfa = std::move(decoded->cfa);
  raw.width = decoded->width;
  raw.height = decoded->height;
  raw.samples_per_pixel = decoded->samples_per_pixel;
  raw.active_area = decoded->active_area;
  return sandrel_raw::saturation::apply(raw);
}

std::uint64_t nonzero(const std::vector<std::uint8_t>& mask) {
  std::uint64_t n = 0;
  for (std::uint8_t m : mask) n += m != 0;
  return n;
}

// A pixel counts once however many of its three channels differ; pixel 4 is values 12 to 14. Both
// images must have the same size, as the length is taken from before alone. The comparison is
// exact, so the smallest change counts.
std::uint64_t changed_pixels(const sandrel_raster::Rgb32f& before, const sandrel_raster::Rgb32f& after) {
  std::uint64_t n = 0;
  const std::size_t pixels = before.data.size() / 3;
  for (std::size_t i = 0; i < pixels; ++i)
    n += before.data[i * 3] != after.data[i * 3] || before.data[i * 3 + 1] != after.data[i * 3 + 1] ||
         before.data[i * 3 + 2] != after.data[i * 3 + 2];
  return n;
}

int usage() {
  std::fputs("usage: dravik_rawdev FILE [--bin F] [--method 0|1|2]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // A closed output pipe must not end the run half way; writes then fail quietly.
  std::signal(SIGPIPE, SIG_IGN);
  if (argc < 2) return usage();
  std::uint64_t bin = 0;
  auto method = tovira_develop::sensor::DemosaicMethod::Ahd;
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Each option takes a value, so a name standing last is a usage error.
    if (i + 1 >= argc) return usage();
    const std::string value = argv[++i];
    // Digits only and at most three of them, so std::stoul cannot throw and the largest factor is
    // 999. A factor of 0 passes and leaves the full-size development in force. For --method the
    // digit itself becomes the enum value.
    if (arg == "--bin" && value.find_first_not_of("0123456789") == std::string::npos && !value.empty() &&
        value.size() < 4)
      bin = std::stoul(value);
    else if (arg == "--method" && (value == "0" || value == "1" || value == "2"))
      method = static_cast<tovira_develop::sensor::DemosaicMethod>(value[0] - '0');
    else
      return usage();
  }
  const auto bytes = base::file::read<std::uint8_t>(argv[1]);
  if (!bytes) {
    std::fprintf(stderr, "dravik_rawdev: %s: %s\n", argv[1], bytes.error().message.c_str());
    return 2;
  }
  auto opened = sandrel_raw::open_raw(*bytes, false);
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().fmt().c_str());
    return 1;
  }
  // A reference, not a copy: the hot pixel step and the development below work on the same record.
  OpenedRaw& raw = *opened;

  line(base::format("format: {}", tovira_raw::format_name(raw.format)));
  line(base::format("stored: {} x {}, {} sample(s) a pixel, {} bits", raw.width, raw.height,
                    raw.samples_per_pixel, raw.bit_depth));
  line(base::format("active area: {}", rect_text(raw.active_area)));
  line(base::format("crop: {}", rect_text(raw.crop)));
  line(base::format("output: {} x {}", raw.metadata.pixel_width.value_or(0), raw.metadata.pixel_height.value_or(0)));
  line(base::format("pattern: {}", raw.cfa ? tovira_raw::cfa_pattern_text(*raw.cfa) : std::string("none")));
  line(base::format("saturation lifts: {}", saturation_lifts(*bytes, raw)));
  // Has to stay ahead of the development, which reads raw after this step. The saturation count
  // above does not depend on the order, since it decodes the file again.
  line(base::format("hot pixels replaced: {}", sandrel_raw::hotpixel::remove(raw, 0.002)));

  const sandrel_raw::RawHeader header = raw.header();
  if (raw.as_shot_wb)
    line(base::format("as-shot multipliers: {:.4f} {:.4f} {:.4f}", raw.as_shot_wb->r, raw.as_shot_wb->g, raw.as_shot_wb->b));
  else
    line("as-shot multipliers: none");
  // This white point is used twice: for the temperature and tint, and for the camera matrix below.
  // The multipliers that come with the matrix then drive both the full-size development and the
  // highlight rebuild.
  const sandrel_raw::WhiteXy white = sandrel_raw::profile::neutral_xy(raw);
  const sandrel_color::CctTint cct = sandrel_color::xy_to_cct(white.x, white.y);
  line(base::format("as-shot white: x {:.4f} y {:.4f}, {:.0f} K, tint {:.1f}", white.x, white.y, cct.temperature, cct.tint));
  const sandrel_raw::CameraToWorking ctw = sandrel_raw::profile::camera_to_working(header.color, white.x, white.y);
  const auto& m = ctw.matrix;
  line(base::format("camera to working{}:", ctw.no_color_matrix ? " (no colour matrix: linear sRGB)" : ""));
  // The matrix is stored row by row, so row r starts at index r * 3.
  for (int r = 0; r < 3; ++r)
    line(base::format("  {:9.5f} {:9.5f} {:9.5f}", m.m[r * 3], m.m[r * 3 + 1], m.m[r * 3 + 2]));
  line(base::format("white balance: {:.4f} {:.4f} {:.4f}", ctw.wb_multipliers[0], ctw.wb_multipliers[1],
                    ctw.wb_multipliers[2]));

  sandrel_raster::Rgb32f image;
  std::vector<std::uint8_t> mask;
  if (bin) {
    auto binned = sandrel_raw::binned::develop_binned(raw, bin, 0.99f, false);
    if (!binned) {
      std::fprintf(stderr, "%s\n", binned.error().fmt().c_str());
      return 1;
    }
    // Two levels of result: the outer one carries an error and ends with status 1, while an empty
    // inner one means the binning gave no image, which is reported and ends with status 0.
    if (!*binned) {
      line(base::format("binned by {}: no image", bin));
      return 0;
    }
    image = std::move((*binned)->image);
    mask = std::move((*binned)->clip_mask);
    line(base::format("binned by {}: {} x {}", bin, image.width, image.height));
  } else {
    // Full size takes the multipliers found above, and the same 0.99 clip level as the binned
    // branch and the rebuild below.
    auto full = sandrel_raw::develop_full(raw, method, ctw.wb_multipliers, 0.99f);
    if (!full) {
      std::fprintf(stderr, "%s\n", full.error().fmt().c_str());
      return 1;
    }
    image = std::move(full->image);
    // The mask is optional here. Without one the vector stays empty and the clipped count prints
    // 0.
    if (full->clip_mask) mask = std::move(*full->clip_mask);
    line(base::format("developed (method {}): {} x {}", static_cast<int>(method), image.width, image.height));
  }
  line(base::format("clipped pixels: {}", nonzero(mask)));
  // The rebuild changes image in place, so a full copy must be taken first for the comparison. It
  // costs a second image in memory.
  const sandrel_raster::Rgb32f before = image;
  // Runs after the clipped count and uses the mask the development produced, so mask and image
  // must come from the same branch above.
  tovira_develop::sensor::highlight::reconstruct_masked(image, ctw.wb_multipliers, 0.99f, {1.0f, 1.0f, 1.0f}, mask);
  line(base::format("rebuilt pixels: {}", changed_pixels(before, image)));
  return 0;
}
