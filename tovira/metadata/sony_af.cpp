/*
 * Gives a photo's autofocus record, or nothing as soon as a check fails. read_sony_af admits only
 * listed Sony models, parses the maker note and hands its directory to sony_af_from_note, which
 * turns a focus point and an optional frame size into fractions of the stored image. Those pass
 * through orient_box and then bounded_box, so a returned box is in displayed fractions and never
 * empty. Tag 0x9402 is enciphered, and its area byte counts only when the focus mode stored beside
 * it agrees with the plain focus mode tag.
 */
#include "tovira/metadata/sony_af.h"

#include <algorithm>
#include <cmath>
#include <tuple>

#include "tovira/metadata/text.h"
#include "tovira/tiff/maker_note.h"

namespace tovira_metadata::makernote {
namespace {

// Names are matched whole and case-sensitively after trimming, so a model that merely begins like
// one of these is not accepted.
constexpr std::string_view kModels[] = {
    "DSC-HX95",     "DSC-HX99",   "DSC-RX0M2",  "DSC-RX100M5A", "DSC-RX100M6", "DSC-RX100M7",
    "DSC-RX100M7A", "DSC-RX10M4", "DSC-RX1RM3", "ILCA-99M2",    "ILCE-1",      "ILCE-1M2",
    "ILCE-6100",    "ILCE-6300",  "ILCE-6400",  "ILCE-6400A",   "ILCE-6500",   "ILCE-6600",
    "ILCE-6700",    "ILCE-7C",    "ILCE-7CM2",  "ILCE-7CR",     "ILCE-7M3",    "ILCE-7M4",
    "ILCE-7M5",     "ILCE-7RM2",  "ILCE-7RM3",  "ILCE-7RM3A",   "ILCE-7RM4",   "ILCE-7RM4A",
    "ILCE-7RM5",    "ILCE-7SM2",  "ILCE-7SM3",  "ILCE-9",       "ILCE-9M2",    "ILCE-9M3",
    "ILME-FX2",     "ILME-FX3",   "ILME-FX30",  "ZV-1",         "ZV-1M2",      "ZV-E1",
    "ZV-E10",       "ZV-E10M2",
};

std::optional<std::string_view> focus_mode_name(std::uint8_t v) {
  switch (v) {
    case 0: return "Manual";
    case 2: return "AF-S";
    case 3: return "AF-C";
    case 4: return "AF-A";
    case 6: return "DMF";
    case 7: return "AF-D";
    default: return std::nullopt;
  }
}

std::optional<std::string_view> tracking_name(std::uint8_t v) {
  if (v == 1) return "Face tracking";
  if (v == 2) return "Lock On AF";
  return std::nullopt;
}

// The camera maker's substitution is b -> b^3 mod 249; its inverse keeps the smallest b.
std::array<int, 249> inverse_cube_table() {
  // Cubing modulo 249 (3 times 83) is one to one, so every slot ends up filled. For example, 7
  // cubed is 343, which leaves 94, and inv[94] becomes 7.
  std::array<int, 249> inv;
  inv.fill(-1);
  for (int b = 0; b < 249; ++b) {
    const int c = (b * b % 249) * b % 249;
    if (inv[c] < 0) inv[c] = b;
  }
  return inv;
}

std::uint8_t decipher(std::uint8_t c) {
  static const std::array<int, 249> inv = inverse_cube_table();
  if (c > 248 || inv[c] < 0) return c;
  return static_cast<std::uint8_t>(inv[c]);
}

// Kinds other than 0 and 6 are written out in the given byte order, so whoever decodes the result
// must use the same order.
std::vector<std::uint8_t> raw_bytes(const tovira_tiff::TiffEntry& e, bool big_endian) {
  const auto k = e.value.kind();
  if (k == 0 || k == 6) {
    const auto b = e.as_bytes();
    return {b->begin(), b->end()};
  }
  return e.value.to_bytes(big_endian);
}

std::optional<std::string> name_of(std::optional<std::string_view> n) {
  if (!n) return std::nullopt;
  return std::string(*n);
}

}  // namespace

// Larger values are refused rather than cut to a byte: 256 would otherwise become 0 and read as
// manual focus.
std::optional<std::uint8_t> sony_u8_tag(const tovira_tiff::Ifd& note, std::uint16_t tag) {
  const auto v = note.get_u64(tag);
  if (!v || *v >= 256) return std::nullopt;
  return static_cast<std::uint8_t>(*v);
}

std::optional<std::string_view> af_area_setting_name(std::uint8_t v) {
  switch (v) {
    case 0: return "Wide";
    case 1: return "Center";
    case 3: return "Flexible Spot";
    case 4: return "Flexible Spot";
    case 9: return "Center";
    case 11: return "Zone";
    case 12: return "Expanded Flexible Spot";
    case 13: return "Custom AF Area";
    default: return std::nullopt;
  }
}

// These codes differ from those of af_area_setting_name: 0 is Multi here but Wide there, and 9 has
// no name here, so the two tables cannot be merged.
std::optional<std::string_view> af_area_name(std::uint8_t v) {
  switch (v) {
    case 0: return "Multi";
    case 1: return "Center";
    case 2: return "Spot";
    case 3: return "Flexible Spot";
    case 11: return "Zone";
    case 12: return "Expanded Flexible Spot";
    case 13: return "Custom AF Area";
    case 14: return "Tracking";
    case 15: return "Face Tracking";
    case 20: return "Animal Eye Tracking";
    case 21: return "Human Eye Tracking";
    default: return std::nullopt;
  }
}

std::uint8_t sony_decipher_byte(std::uint8_t c) { return decipher(c); }

// The second value means an area only when the first is true. Short input returns the caller's
// focus mode in that place, and a mismatch still returns the deciphered byte.
std::pair<bool, std::uint8_t> sony_decipher_9402(bool present, std::uint8_t focus_mode,
                                                 std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 24) return {false, focus_mode};
  const std::uint8_t mode = decipher(bytes[22]);
  const std::uint8_t used = decipher(bytes[23]);
  return {present && (mode & 0x7F) == focus_mode, used};
}

std::optional<std::pair<double, double>> focus_frame_size(bool be,
                                                          std::span<const std::uint8_t> b) {
  if (b.size() < 4) return std::nullopt;
  const auto u16 = [&](std::size_t at) {
    return be ? (b[at] << 8) | b[at + 1] : (b[at + 1] << 8) | b[at];
  };
  // This check applies only when both bytes exist; a value of four or five bytes is judged by its
  // width and height alone.
  if (b.size() >= 6 && b[4] == 0 && b[5] == 0) return std::nullopt;
  const int w = u16(0), h = u16(2);
  if (w == 0 || h == 0) return std::nullopt;
  return std::pair<double, double>{w, h};
}

// A mirror or turn can change which corner is top left, hence the min and max. With orientation 5,
// {0.1, 0.2, 0.3, 0.4} maps to corners (0.8, 0.1) and (0.6, 0.3), giving {0.6, 0.1, 0.8, 0.3}.
std::array<double, 4> orient_box(std::uint8_t orientation, const std::array<double, 4>& box) {
  const auto map = [&](double x, double y) -> std::pair<double, double> {
    switch (orientation) {
      case 1: return {1 - x, y};
      case 2: return {1 - x, 1 - y};
      case 3: return {x, 1 - y};
      case 4: return {y, x};
      case 5: return {1 - y, x};
      case 6: return {1 - y, 1 - x};
      case 7: return {y, 1 - x};
      default: return {x, y};
    }
  };
  const auto a = map(box[0], box[1]);
  const auto b = map(box[2], box[3]);
  return {std::min(a.first, b.first), std::min(a.second, b.second), std::max(a.first, b.first),
          std::max(a.second, b.second)};
}

std::optional<SonyAf> bounded_box(const SonyAf& c) {
  const auto& b = c.focus_box;
  for (double v : b)
    if (!std::isfinite(v)) return std::nullopt;
  SonyAf out = c;
  out.focus_box = {
      std::clamp(std::min(b[0], b[2]), 0.0, 1.0), std::clamp(std::min(b[1], b[3]), 0.0, 1.0),
      std::clamp(std::max(b[0], b[2]), 0.0, 1.0), std::clamp(std::max(b[1], b[3]), 0.0, 1.0)};
  // A box wholly outside the image collapses here: edges 1.1 and 1.3 both clamp to 1, leaving no
  // width.
  if (!(out.focus_box[0] < out.focus_box[2]) || !(out.focus_box[1] < out.focus_box[3]))
    return std::nullopt;
  return out;
}

std::optional<SonyAf> sony_af_from_note(const tovira_tiff::Ifd& note, bool be,
                                        std::uint8_t orientation) {
  const tovira_tiff::TiffEntry* loc = note.entry(0x2027);
  if (!loc) return std::nullopt;
  std::array<double, 4> p{};
  for (std::size_t i = 0; i < 4; ++i) {
    const auto v = loc->get_u64(i);
    if (!v) return std::nullopt;
    p[i] = static_cast<double>(*v);
  }
  const double W = p[0], H = p[1], x = p[2], y = p[3];
  if (W == 0 || H == 0 || x > W || y > H) return std::nullopt;
  const auto mode = sony_u8_tag(note, 0x201B);
  // Manual focus ends the search. A missing mode does not, but then 0x9402 can never be
  // consistent.
  if (mode && *mode == 0) return std::nullopt;
  bool consistent = false;
  std::uint8_t used = 0;
  if (const auto* e = note.entry(0x9402)) {
    std::tie(consistent, used) =
        sony_decipher_9402(mode.has_value(), mode.value_or(0), raw_bytes(*e, be));
    if (consistent && used == 255) return std::nullopt;
  }
  const auto area = sony_u8_tag(note, 0x201C);
  const auto tracking = sony_u8_tag(note, 0x2021);
  // Doubling the point keeps the test exact: 3000, 2000 is the centre of 6000 by 4000, while an
  // odd width never counts as centred. A centred point is dropped when the area code is 0, taken
  // from 0x9402 if consistent, else from 0x201C with no tracking active.
  const bool centred = 2 * x == W && 2 * y == H;
  if (centred && ((consistent && used == 0) ||
                  (!consistent && area == std::uint8_t{0} && (!tracking || *tracking == 0))))
    return std::nullopt;
  std::optional<std::pair<double, double>> frame;
  if (const auto* e = note.entry(0x2037)) frame = focus_frame_size(be, raw_bytes(*e, be));
  // Without a usable frame size the box is a square of 3 percent of the shorter side. For 6000 by
  // 4000 that is 120, so a point at 1500, 1000 spans 0.24 to 0.26 across and 0.235 to 0.265 down.
  const double side = 0.03 * std::min(W, H);
  const double fw = frame ? frame->first : side, fh = frame ? frame->second : side;
  SonyAf af;
  if (area) af.af_area_mode = name_of(af_area_setting_name(*area));
  const auto used_name = consistent ? af_area_name(used) : std::nullopt;
  // The used area is kept only where it adds to the setting. Zone under Zone, or Multi, falls
  // through to the tracking name, which is absent for codes other than 1 and 2.
  if (used_name && used_name != af.af_area_mode && *used_name != "Multi")
    af.af_area_detail = std::string(*used_name);
  else if (tracking)
    af.af_area_detail = name_of(tracking_name(*tracking));
  if (mode) af.focus_mode = name_of(focus_mode_name(*mode));
  af.focus_box = orient_box(
      orientation, {(x - fw / 2) / W, (y - fh / 2) / H, (x + fw / 2) / W, (y + fh / 2) / H});
  return bounded_box(af);
}

std::optional<SonyAf> read_sony_af(std::span<const std::uint8_t> stream,
                                   const tovira_tiff::Tiff& tiff,
                                   const std::optional<std::string>& make,
                                   const std::optional<std::string>& model,
                                   std::optional<std::uint8_t> orientation) {
  if (!make) return std::nullopt;
  const std::string upper = text::ascii_upper(*make);
  if (upper.size() < 4 || !upper.starts_with("SONY")) return std::nullopt;
  if (!model) return std::nullopt;
  const std::string_view m = text::trim(*model);
  if (std::find(std::begin(kModels), std::end(kModels), m) == std::end(kModels))
    return std::nullopt;
  const tovira_tiff::Ifd* exif = tiff.exif_ifd();
  if (!exif) return std::nullopt;
  const tovira_tiff::TiffEntry* e = exif->entry(37500);
  if (!e) return std::nullopt;
  const auto note = tovira_tiff::parse_maker_note(stream, e->offset, e->count(), tiff.big_endian);
  if (!note) return std::nullopt;
  if (note->kind != tovira_tiff::MakerNoteKind::Plain &&
      note->kind != tovira_tiff::MakerNoteKind::Sony)
    return std::nullopt;
  return sony_af_from_note(note->ifd, note->big_endian, orientation.value_or(0));
}

}  // namespace tovira_metadata::makernote
