// tovira/raw/arw_wb.cpp -- Sony as-shot white balance (see arw_wb.h).
#include "tovira/raw/arw_wb.h"

#include <algorithm>

#include "tovira/metadata/sony_af.h"
#include "tovira/raw/arw_meta.h"
#include "tovira/raw/shared_read.h"

namespace tovira_raw::arw {

namespace {

using namespace std::string_view_literals;

// Each list is named after the hexadecimal offset it is paired with in TAG2010_WB_GROUPS. The
// groups hold spans over these arrays, so the arrays must keep static storage.
constexpr std::array k117C{"NEX-5N"sv};
constexpr std::array k1180{"SLT-A65"sv, "SLT-A77"sv, "NEX-7"sv, "NEX-VG20E"sv};
constexpr std::array k115C{"SLT-A37"sv, "SLT-A57"sv, "NEX-F3"sv};
constexpr std::array k11D8{"DSC-HX10V"sv, "DSC-HX20V"sv, "DSC-HX200V"sv, "DSC-TX66"sv, "DSC-TX200V"sv,
                           "DSC-TX300V"sv, "DSC-WX50"sv, "DSC-WX100"sv, "DSC-WX150"sv};
constexpr std::array k11B4{"SLT-A58"sv, "SLT-A99"sv, "ILCE-3000"sv, "ILCE-3500"sv, "NEX-3N"sv, "NEX-5R"sv,
                           "NEX-5T"sv, "NEX-6"sv, "NEX-VG30E"sv, "NEX-VG900"sv, "DSC-RX100"sv, "DSC-RX1"sv,
                           "DSC-RX1R"sv, "DSC-HX300"sv, "DSC-HX50V"sv, "DSC-TX30"sv, "DSC-WX60"sv, "DSC-WX200"sv,
                           "DSC-WX300"sv};
constexpr std::array k106C{"DSC-RX100M2"sv, "DSC-QX10"sv, "DSC-QX100"sv};
constexpr std::array k0264{"DSC-HX60V"sv, "DSC-HX350"sv, "DSC-HX400V"sv, "DSC-QX30"sv, "DSC-RX10"sv,
                           "DSC-RX100M3"sv, "DSC-WX220"sv, "DSC-WX350"sv, "ILCE-7"sv, "ILCE-7R"sv, "ILCE-7S"sv,
                           "ILCE-7M2"sv, "ILCE-5000"sv, "ILCE-5100"sv, "ILCE-6000"sv, "ILCE-QX1"sv, "ILCA-68"sv,
                           "ILCA-77M2"sv, "DSC-HX80"sv, "DSC-HX90V"sv, "DSC-RX0"sv, "DSC-RX1RM2"sv,
                           "DSC-RX10M2"sv, "DSC-RX10M3"sv, "DSC-RX100M4"sv, "DSC-RX100M5"sv, "DSC-WX500"sv,
                           "ILCE-6300"sv, "ILCE-6500"sv, "ILCE-7RM2"sv, "ILCE-7SM2"sv, "ILCA-99M2"sv};
constexpr std::array k0252{"ILCE-6100"sv, "ILCE-6400"sv, "ILCE-6600"sv, "ILCE-7C"sv, "ILCE-7M3"sv,
                           "ILCE-7RM3"sv, "ILCE-7RM4"sv, "ILCE-9"sv, "ILCE-9M2"sv, "DSC-RX0M2"sv,
                           "DSC-RX10M4"sv, "DSC-RX100M6"sv, "DSC-RX100M5A"sv, "DSC-RX100M7"sv, "DSC-HX99"sv};

bool ratio_in(float x, float lo, float hi) { return x >= lo && x <= hi; }

}  // namespace

// Groups are searched in this order, so a name listed twice would take the offset of the earlier
// group. A new group also needs the array size changed here and in the header.
const std::array<Tag2010Group, 8> TAG2010_WB_GROUPS{{{0x117C, k117C}, {0x1180, k1180}, {0x115C, k115C},
                                                     {0x11D8, k11D8}, {0x11B4, k11B4}, {0x106C, k106C},
                                                     {0x264, k0264}, {0x252, k0252}}};

std::optional<std::uint32_t> tag2010_offset(std::string_view model) {
  model = trim_space(model);
  if (model.empty()) return std::nullopt;
  // Names must match in full, so "ILCE-7" does not take the entry of "ILCE-7M2". The final "V" is
  // dropped only from the model asked for: "DSC-WX220V" finds "DSC-WX220", but "DSC-HX60" does not
  // find "DSC-HX60V".
  for (const Tag2010Group& g : TAG2010_WB_GROUPS)
    for (std::string_view name : g.models)
      if (name == model || (model.ends_with('V') && name == model.substr(0, model.size() - 1))) return g.offset;
  return std::nullopt;
}

std::optional<AsShotWb> sr2_as_shot_wb(std::optional<AsShotWb> earlier, const Sr2Access& sr2) {
  // Returning before sr2.get() means the SR2 data is not requested here when the raw directory
  // already gave a result.
  if (earlier) return earlier;
  const Sr2Private* data = sr2.get();
  if (!data) return std::nullopt;
  const auto v = sr2_tag_values(*data, 0x7313);
  // as_shot_wb applies the same level order and limits as for the raw-directory tag.
  return v ? as_shot_wb(*v) : std::nullopt;
}

std::optional<AsShotWb> tag2010_as_shot_wb(std::optional<AsShotWb> earlier, const tovira_tiff::Ifd* maker_note,
                                           bool big_endian, std::string_view model) {
  if (earlier) return earlier;
  if (!maker_note) return std::nullopt;
  const tovira_tiff::TiffEntry* e = maker_note->entry(0x2010);
  if (!e) return std::nullopt;
  const auto bytes = e->as_bytes();  // BYTE, UNDEFINED, or ASCII up to its NUL
  if (!bytes) return std::nullopt;
  const auto offset = tag2010_offset(model);
  // All six bytes must lie inside the tag: offset 0x1180 (4480) needs at least 4486 bytes.
  if (!offset || bytes->size() < std::size_t{*offset} + 6) return std::nullopt;
  std::array<std::uint8_t, 6> b{};
  // The cipher works on single bytes, so only the six needed are deciphered, without starting from
  // the beginning of the tag.
  for (std::size_t i = 0; i < 6; ++i) b[i] = tovira_metadata::makernote::sony_decipher_byte((*bytes)[*offset + i]);
  // The deciphered bytes form three 16-bit words, red, green, blue, in the maker note's byte
  // order: 08 00 is 2048 when big-endian and 8 otherwise.
  const auto word = [&](std::size_t i) {
    return static_cast<std::uint32_t>(big_endian ? (b[2 * i] << 8) | b[2 * i + 1] : (b[2 * i + 1] << 8) | b[2 * i]);
  };
  const std::uint32_t r = word(0), g = word(1), bl = word(2);
  // The lower bound also keeps the divisor from being zero. Green 1024 with red 2048 gives a ratio
  // of 2.0.
  if (g < 16 || g > 16384) return std::nullopt;
  const float rg = static_cast<float>(r) / static_cast<float>(g), bg = static_cast<float>(bl) / static_cast<float>(g);
  if (!ratio_in(rg, 0.2f, 8.0f) || !ratio_in(bg, 0.2f, 8.0f)) return std::nullopt;
  return AsShotWb{rg, 1.0f, bg};
}

std::optional<AsShotWb> sr2_grbg_as_shot_wb(std::optional<AsShotWb> earlier, const Sr2Access& sr2) {
  if (earlier) return earlier;
  const Sr2Private* data = sr2.get();
  if (!data) return std::nullopt;
  const auto v = sr2_tag_values(*data, 0x7303);
  if (!v || v->size() != 4) return std::nullopt;
  // Every level must be positive, which rejects NaN and makes the green mean below a valid
  // divisor.
  for (double x : *v)
    if (!(x > 0)) return std::nullopt;
  // The order here is G, R, B, G, unlike the R, G, G, B that as_shot_wb expects, so that helper
  // cannot be used. Levels 1024, 2048, 1536, 1024 give 2.0 and 1.5.
  const double g = ((*v)[0] + (*v)[3]) / 2;
  const auto rg = static_cast<float>((*v)[1] / g), bg = static_cast<float>((*v)[2] / g);
  // The accepted range is 0.25 to 16, not the 0.2 to 8 of the other sources.
  if (!ratio_in(rg, 0.25f, 16.0f) || !ratio_in(bg, 0.25f, 16.0f)) return std::nullopt;
  return AsShotWb{rg, 1.0f, bg};
}

std::optional<AsShotWb> sony_as_shot_wb(const tovira_tiff::Ifd& raw_ifd, const Sr2Access& sr2,
                                        const tovira_tiff::Ifd* maker_note, bool maker_note_big_endian,
                                        std::string_view model) {
  std::optional<AsShotWb> wb;
  // An implausible tag leaves `wb` empty just as a missing one does, so the next source gets its
  // turn. The call order below is the priority, as each step passes an earlier result through
  // unchanged.
  if (const auto levels = raw_ifd.get_f64_vec(0x7313)) wb = as_shot_wb(*levels);
  wb = sr2_as_shot_wb(wb, sr2);
  wb = tag2010_as_shot_wb(wb, maker_note, maker_note_big_endian, model);
  return sr2_grbg_as_shot_wb(wb, sr2);
}

}  // namespace tovira_raw::arw
