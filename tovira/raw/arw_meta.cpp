// tovira/raw/arw_meta.cpp -- Sony levels, white balance, crop and body name (see arw_meta.h).
#include "tovira/raw/arw_meta.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

#include "tovira/raw/arw.h"

namespace tovira_raw::arw {

namespace {

// Exactly two values of an integer-typed entry.
std::optional<std::array<std::uint64_t, 2>> integer_pair(const tovira_tiff::Ifd& ifd, std::uint16_t tag) {
  // A missing tag, a non-integer type, a count other than two or an unreadable value all give
  // none, so callers handle one failure case.
  const tovira_tiff::TiffEntry* e = ifd.entry(tag);
  if (!e) return std::nullopt;
  using V = tovira_tiff::TiffValue;
  const auto& v = e->value;
  const bool integer = v.get<V::Byte>() || v.get<V::Short>() || v.get<V::Long>() || v.get<V::Long8>();
  if (!integer || v.len() != 2) return std::nullopt;
  const auto a = e->get_u64(0), b = e->get_u64(1);
  if (!a || !b) return std::nullopt;
  return std::array<std::uint64_t, 2>{*a, *b};
}

// Converting a double outside the target's range is undefined in C++, so both ends are caught
// before the cast: -3.0 and NaN give 0, 2.7 gives 2.
std::uint64_t to_u64(double v) {
  if (!(v > 0)) return 0;  // negative and NaN
  // The bound is 2^64 itself, because the largest 64-bit integer has no exact double.
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

}  // namespace

std::optional<float> curve_black_level(const std::optional<std::vector<std::uint64_t>>& knees) {
  if (!knees) return std::nullopt;
  // Only an absent tag gives none; an empty knee list still goes through tone_curve_lut.
  return static_cast<float>(tone_curve_lut(*knees)[256]);
}

std::optional<AsShotWb> as_shot_wb(std::span<const double> levels) {
  if (levels.size() != 4) return std::nullopt;
  // The two greens are averaged to one reference: levels 2000, 1024, 1024, 1536 give g = 1024, r =
  // 1.953 and b = 1.5.
  const double g = (levels[1] + levels[2]) / 2;
  // Written as a negation so that NaN fails too; it also keeps zero out of the divisions below.
  if (!(g > 0) || !std::isfinite(g)) return std::nullopt;
  const double r = levels[0] / g, b = levels[3] / g;
  const auto in_range = [](double x) { return x >= 0.2 && x <= 8.0; };
  if (!in_range(r) || !in_range(b)) return std::nullopt;
  return AsShotWb{static_cast<float>(r), 1.0f, static_cast<float>(b)};
}

std::optional<WbPresets> wb_presets(const Sr2Private& sr2) {
  // The table must stay in rising temperature, since the monotonicity check and the returned list
  // both follow its order.
  constexpr std::array<std::pair<std::uint16_t, float>, 5> kTags{
      {{0x782D, 2500}, {0x782C, 3200}, {0x7824, 4500}, {0x782B, 6000}, {0x782A, 8500}}};
  std::vector<WbPreset> presets;
  for (const auto& [tag, kelvin] : kTags) {
    const auto v = sr2_tag_values(sr2, tag);
    // It is all or nothing: one tag that is missing or has other than three values drops the whole
    // set.
    if (!v || v->size() != 3) return std::nullopt;
    presets.push_back({kelvin, static_cast<float>((*v)[0]), static_cast<float>((*v)[1]), static_cast<float>((*v)[2])});
  }
  // Tested after narrowing to float, so a value that became zero or infinite is caught before the
  // divisions and logarithms.
  for (const WbPreset& p : presets)
    for (float x : {p.red, p.green, p.blue})
      if (!(x > 0) || !std::isfinite(x)) return std::nullopt;
  // From each preset to the next higher temperature, red over green must rise and blue over green
  // must fall, both strictly; two equal neighbours reject the set.
  for (std::size_t i = 1; i < presets.size(); ++i) {
    const auto rg = [&](std::size_t k) { return std::log(double{presets[k].red} / presets[k].green); };
    const auto bg = [&](std::size_t k) { return std::log(double{presets[k].blue} / presets[k].green); };
    if (!(rg(i) > rg(i - 1)) || !(bg(i) < bg(i - 1))) return std::nullopt;
  }
  WbPresets out;
  for (const WbPreset& p : presets)
    out.presets.push_back({p.temperature, static_cast<float>(double{p.red} / p.green), 1.0f,
                           static_cast<float>(double{p.blue} / p.green)});
  return out;
}

std::optional<RawRect> default_crop(const tovira_tiff::Ifd& ifd, std::uint64_t width, std::uint64_t height) {
  const auto origin = integer_pair(ifd, 50719), size = integer_pair(ifd, 50720);
  if (!origin || !size || (*size)[0] == 0 || (*size)[1] == 0) return std::nullopt;
  // The origin is clamped first so that width - x and height - y cannot wrap. With width 6000,
  // origin 12 and size 6000 the result is 5988 wide.
  const std::uint64_t x = std::min((*origin)[0], width), y = std::min((*origin)[1], height);
  return RawRect{x, y, std::min((*size)[0], width - x), std::min((*size)[1], height - y)};
}

std::optional<std::array<std::uint64_t, 4>> crop_from_tag_pair(const tovira_tiff::Ifd& ifd, std::uint16_t origin_tag,
                                                               std::uint16_t size_tag) {
  // Unlike default_crop, this neither clips nor refuses a zero size, so a caller that needs a
  // rectangle inside the image must bound the values itself.
  const auto origin = integer_pair(ifd, origin_tag), size = integer_pair(ifd, size_tag);
  if (!origin || !size) return std::nullopt;
  return std::array<std::uint64_t, 4>{(*origin)[0], (*origin)[1], (*size)[0], (*size)[1]};
}

RawRect crop_area(const tovira_tiff::Ifd& raw_ifd, const tovira_tiff::Ifd* maker_note,
                  std::optional<PixelSize> exif_size, std::uint64_t width, std::uint64_t height, bool centre) {
  const RawRect whole{0, 0, width, height};
  // The DNG tags win over the maker note, and every doubt after that falls back to the whole
  // image.
  if (const auto crop = default_crop(raw_ifd, width, height)) return *crop;
  if (!maker_note) return whole;
  const auto full = integer_pair(*maker_note, 0xB02B);
  if (!full) return whole;
  // This tag holds the height first, then the width.
  std::uint64_t fh = (*full)[0];
  const std::uint64_t fw = (*full)[1];
  // The full size may be at most 64 columns narrower than the image and never larger than it,
  // which also keeps the subtractions below from wrapping.
  if (fh > height || fw + 64 < width || fh == 0 || fw < 1 || fw > width) return whole;
  // With equal widths, a smaller Exif height means a shorter picture: full size 6000 x 4000 with
  // Exif 6000 x 3376 uses 3376.
  if (exif_size && exif_size->x == fw && exif_size->y > 0 && exif_size->y < fh) fh = exif_size->y;
  // The division binds before the mask, so the margin is halved and then rounded down to even: 50
  // gives 25, then 24. An even offset leaves the phase of a 2x2 mosaic unchanged.
  const std::uint64_t x0 = centre ? (width - fw) / 2 & ~std::uint64_t{1} : 0;
  const std::uint64_t y0 = (height - fh) / 2 & ~std::uint64_t{1};
  // A height within 64 rows of the image starts at the top unless `centre` is set; a shorter one
  // of at least half the image is centred regardless. For height 4024, 4000 rows start at 0 or 12,
  // and 3376 rows at 324.
  if (fh + 64 >= height) return {x0, centre ? y0 : 0, fw, fh};
  if (2 * fh >= height) return {x0, y0, fw, fh};
  return whole;
}

std::optional<RawRect> crop_from_sr2(std::uint64_t width, std::uint64_t height, const Sr2Private& sr2) {
  const auto v = sr2_tag_values(sr2, 0x74C3);
  if (!v || v->size() != 4) return std::nullopt;
  const std::uint64_t x0 = to_u64((*v)[0]), y0 = to_u64((*v)[1]), x1 = to_u64((*v)[2]), y1 = to_u64((*v)[3]);
  // The second corner is exclusive, and requiring it to lie beyond the first keeps the differences
  // below from wrapping: (12, 8, 6012, 4008) gives 6000 x 4000.
  if (x0 % 2 != 0 || y0 % 2 != 0 || x1 > width || y1 > height || x0 >= x1 || y0 >= y1) return std::nullopt;
  return RawRect{x0, y0, x1 - x0, y1 - y0};
}

std::optional<PixelSize> exif_pixel_size(const tovira_tiff::Ifd& exif) {
  const auto x = exif.get_u64(40962), y = exif.get_u64(40963);
  if (!x || !y) return std::nullopt;
  return PixelSize{*x, *y};
}

std::string sony_model_id(std::string_view make, std::string_view model, const tovira_tiff::Ifd* maker_note) {
  std::string m;
  // Leading white space is dropped and letters are raised, so "  Sony" passes the prefix test.
  for (char c : make)
    if (!std::isspace(static_cast<unsigned char>(c)) || !m.empty()) m.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  if (m.starts_with("SONY")) return std::string(model);
  if (maker_note) {
    if (const auto id = maker_note->get_u64(0xB001)) {
      // These names are spelled as in the model lists of TAG2010_WB_GROUPS, so tag2010_offset
      // finds them. An id not listed keeps the Model string.
      switch (*id) {
        case 289: return "NEX-7";
        case 294: return "SLT-A99";
        case 297: return "DSC-RX100";
        case 308: return "DSC-RX100M2";
        default: break;
      }
    }
  }
  return std::string(model);
}

std::optional<tovira_tiff::MakerNote> parse_maker_note(std::span<const std::uint8_t> file, bool big_endian,
                                                       const tovira_tiff::TiffEntry& maker_note_entry) {
  // The whole file is passed, not a slice, so the entry's offset keeps its meaning as a file
  // position.
  return tovira_tiff::parse_maker_note(file, maker_note_entry.offset, maker_note_entry.count(), big_endian);
}

}  // namespace tovira_raw::arw
