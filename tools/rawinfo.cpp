// dravik_rawinfo FILE [--metadata] [--preview OUT]: prints what the raw library makes of one raw
// file -- the detected format and every field of the decoded record, or the decode's error text
// with exit status 1. It decodes with the raw front end's limits. Exit status 2 is a usage or
// file error.
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "tovira/raw/decode.h"
#include "tovira/raw/detect.h"
#include "tovira/raw/masks.h"
#include "tovira/raw/preview.h"
#include "tovira/raw/preview_color.h"
#include "tovira/tiff/tiff.h"

namespace {

using tovira_raw::RawImage;

// Four bare numbers in the order x, y, width, height.
std::string rect_text(const tovira_raw::RawRect& r) {
  return base::format("{} {} {} {}", r.x, r.y, r.width, r.height);
}

// An empty list gives a dash, so the value column is not left blank.
std::string floats_text(const std::vector<float>& v) {
  std::string s;
  for (float f : v) {
    if (!s.empty()) s += ' ';
    s += base::format("{}", f);
  }
  return s.empty() ? "-" : s;
}

// The dash stands for an absent value only; a string that is present but empty prints as nothing.
std::string text_or_dash(const std::optional<std::string>& s) { return s ? *s : "-"; }

// FNV-1a over the samples' bytes in host order: a fingerprint to compare decodes.
std::uint64_t checksum(const tovira_raw::RawSamples& samples) {
  std::uint64_t h = 1469598103934665603ull;
  const auto mix = [&](const void* p, std::size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
  };
  // The lengths passed to mix are in bytes, 2 for each u16 and 4 for each f32. With no samples
  // nothing is mixed in and the starting value comes back.
  if (const auto* u = samples.u16()) mix(u->data(), u->size() * 2);
  if (const auto* f = samples.f32()) mix(f->data(), f->size() * 4);
  return h;
}

// Names keep the order of the list, and an opcode that occurs twice is printed twice.
std::string opcode_text(const std::vector<tovira_raw::DngOpcode>& list) {
  std::string s;
  for (const auto& op : list) {
    if (!s.empty()) s += ' ';
    s += op.kind_name();
  }
  return s.empty() ? "-" : s;
}

// Takes the file's bytes as well as the record because the mask list near the end is read from the
// file again. The other lines come from the record alone.
void print_record(const RawImage& img, std::span<const std::uint8_t> file) {
  // Keys are padded to 18 characters, the same width write_preview uses, so its line falls into
  // the same columns. The key is copied into a std::string because %s needs a terminating zero,
  // which a string_view does not promise.
  const auto line = [](std::string_view key, const std::string& value) {
    std::printf("%-18s %s\n", std::string(key).c_str(), value.c_str());
  };
  line("format", std::string(tovira_raw::format_name(img.format)));
  line("size", base::format("{} x {} x {}", img.width, img.height, img.samples_per_pixel));
  line("bits", base::format("{}", img.bits_per_sample));
  line("cfa", img.cfa ? base::format("{} ({}x{})", tovira_raw::cfa_pattern_text(*img.cfa), img.cfa->width,
                                     img.cfa->height)
                      : "-");
  // Prints the level values, then the size of their repeating pattern, then how many column and
  // row deltas there are; the deltas themselves are not printed.
  line("black", base::format("{} ({}x{}, {} column and {} row deltas)", floats_text(img.black.values),
                             img.black.repeat_width, img.black.repeat_height, img.black.delta_h.size(),
                             img.black.delta_v.size()));
  line("white", floats_text(img.white));
  line("active area", rect_text(img.active_area));
  line("crop", rect_text(img.crop));
  line("orientation", base::format("{}", img.orientation));
  line("pixel aspect", base::format("{}", img.pixel_aspect));
  line("make", text_or_dash(img.camera.make));
  line("model", text_or_dash(img.camera.model));
  line("unique model", text_or_dash(img.camera.unique_model));
  line("capture time", img.camera.capture_time ? base::format("{}", *img.camera.capture_time) : "-");
  line("as-shot wb", img.as_shot_wb ? base::format("{} {} {}", img.as_shot_wb->r, img.as_shot_wb->g, img.as_shot_wb->b) : "-");
  std::string colour;
  const auto& c = img.color;
  // Appends the name only when the field is present, with a space between names and none in front.
  // The line shows which tags exist, not their values: two present matrices give "ColorMatrix1
  // ColorMatrix2".
  const auto tag = [&](bool present, const char* name) {
    if (present) colour += (colour.empty() ? "" : " ") + std::string(name);
  };
  tag(c.color_matrix_1.has_value(), "ColorMatrix1");
  tag(c.color_matrix_2.has_value(), "ColorMatrix2");
  tag(c.forward_matrix_1.has_value(), "ForwardMatrix1");
  tag(c.forward_matrix_2.has_value(), "ForwardMatrix2");
  tag(c.camera_calibration_1.has_value(), "CameraCalibration1");
  tag(c.camera_calibration_2.has_value(), "CameraCalibration2");
  tag(c.analog_balance.has_value(), "AnalogBalance");
  tag(c.as_shot_neutral.has_value(), "AsShotNeutral");
  tag(c.as_shot_white_xy.has_value(), "AsShotWhiteXY");
  tag(c.baseline_sharpness.has_value(), "BaselineSharpness");
  tag(c.wb_presets.has_value(), "WbPresets");
  tag(c.profile.hue_sat_map_1.has_value(), "HueSatMap1");
  tag(c.profile.hue_sat_map_2.has_value(), "HueSatMap2");
  tag(c.profile.look_table.has_value(), "LookTable");
  tag(c.profile.tone_curve.has_value(), "ToneCurve");
  tag(c.profile.gain_table_map.has_value(), "GainTableMap");
  line("colour tags", colour.empty() ? "-" : colour);
  line("baseline exposure", base::format("{}", c.baseline_exposure));
  line("illuminants", base::format("{} {}", c.calibration_illuminant_1, c.calibration_illuminant_2));
  line("opcodes 1", opcode_text(img.opcode_list_1));
  line("opcodes 2", opcode_text(img.opcode_list_2));
  line("opcodes 3", opcode_text(img.opcode_list_3));
  // Shows the table's length and adds ", applied" when the record's linearized flag is set, as in
  // "4096 entries, applied". Without a table the flag is not shown.
  line("linearization", img.linearization ? base::format("{} entries{}", img.linearization->size(),
                                                         img.linearized ? ", applied" : "")
                                          : "-");
  std::string masks;
  // Only a DNG is searched for further images; other formats print a dash.
  if (img.format == tovira_raw::RawFormat::Dng)
    for (const auto& m : tovira_raw::tiffraw::list_images(file))
      masks += (masks.empty() ? "" : ", ") + base::format("{} {}x{}", m.name, m.width, m.height);
  line("masks", masks.empty() ? "-" : masks);
  // The checksum is padded with zeros to 16 hex digits, so it has the same width in each report
  // and compares as text.
  line("samples", base::format("{} {} checksum {:016x}", img.samples.size(), img.samples.is_f32() ? "f32" : "u16",
                               checksum(img.samples)));
}

// The largest embedded preview: its kind, size and the colour-space code, written to `out`.
int write_preview(std::span<const std::uint8_t> file, const std::filesystem::path& out) {
  auto preview = tovira_raw::extract_raw_preview(file, tovira_raw::PreviewMode::Largest, 0, false);
  // A file without a preview is not an error: the line shows a dash, the status is 0 and no output
  // file is written.
  if (!preview) {
    std::printf("%-18s %s\n", "preview", "-");
    return 0;
  }
  const std::span<const std::uint8_t> p(preview->bytes);
  // The kind is found from the bytes. FF D8 at the start means JPEG, then a successful TIFF parse
  // means TIFF, and whatever is left keeps the name JPEG XL without a test of its own. In that
  // last case the size stays a dash, as it does for a JPEG whose frame size cannot be read.
  std::string kind = "JPEG XL", size = "-";
  if (p.size() >= 2 && p[0] == 0xFF && p[1] == 0xD8) {
    kind = "JPEG";
    if (auto f = tovira_raw::preview::jpeg_frame_size(p)) size = base::format("{} x {}", f->width, f->height);
  } else if (auto tiff = tovira_tiff::Tiff::parse(p)) {
    kind = "TIFF";
    // 256 and 257 are the TIFF tags for image width and length, taken from the first directory. A
    // missing tag prints as 0.
    size = base::format("{} x {}", tiff->ifds[0].get_u64(256).value_or(0), tiff->ifds[0].get_u64(257).value_or(0));
  }
  // Printed before the write, so the description appears even when the output file cannot be
  // written. The colour space is read from the whole raw file, not from the preview's bytes.
  std::printf("%-18s %s, %s, %zu bytes, colour space %u\n", "preview", kind.c_str(), size.c_str(), p.size(),
              unsigned{tovira_raw::raw_preview_color_space(file)});
  // The preview's bytes go out exactly as extracted, with no new encoding.
  const auto written = base::file::write(out, std::as_bytes(p));
  if (!written) {
    std::fprintf(stderr, "%s: %s\n", out.c_str(), written.error().message.c_str());
    return 2;
  }
  return 0;
}

int usage() {
  std::fprintf(stderr, "usage: dravik_rawinfo FILE [--metadata] [--preview OUT]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path path;
  bool metadata_only = false;
  std::optional<std::filesystem::path> preview_out;
  // Options and the file name may come in any order. A --preview standing last has no value and
  // falls through to the usage error, as do unknown options and a second file name. If --preview
  // is given twice, the later path counts.
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--metadata") metadata_only = true;
    else if (a == "--preview" && i + 1 < argc) preview_out = argv[++i];
    else if (!a.starts_with("--") && path.empty()) path = argv[i];
    else return usage();
  }
  if (path.empty()) return usage();
  auto bytes = base::file::read(path);
  if (!bytes) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), bytes.error().message.c_str());
    return 2;
  }
  // Only a view: bytes must stay alive and unchanged while file is in use, which here is until
  // main returns.
  const std::span<const std::uint8_t> file(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
  const tovira_raw::RawDecodeLimits limits{std::uint64_t{1} << 30, 67'108'864};
  auto img = tovira_raw::decode_raw(file, metadata_only, limits);
  // The decode error goes to standard output, where the record would have been, while usage and
  // file errors go to standard error. No preview is tried after a failed decode, even if one was
  // asked for.
  if (!img) {
    std::printf("error: %s\n", img.error().fmt().c_str());
    return 1;
  }
  print_record(*img, file);
  // The exit status comes from the preview step when there is one, so a failed write gives 2
  // although the record has been printed.
  return preview_out ? write_preview(file, *preview_out) : 0;
}
