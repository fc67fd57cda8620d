/*
 * Turns ICC bytes into an IccProfile and maps class and colour-space signatures to enums and back.
 * Parsing is one forward pass: header, tag table, then tag readers that all work on the same table
 * and data span, and last a check of lookup-table channel counts against the header. Errors travel
 * as values, and the first one ends the parse, except for the black point, which is optional.
 * IccProfile::finish goes the other way and serialises a profile built in memory, so both paths
 * leave the encoded bytes beside the decoded fields.
 */
#include "tovira/cms/profile.h"

#include <fmt/format.h>

#include "tovira/cms/tags.h"
#include "tovira/cms/writer.h"

namespace tovira_cms {
namespace {

// Big-endian read with no bounds check of its own: the caller must have shown that o + 4 bytes
// exist. Each byte is widened to unsigned before the shift, so a top byte of 0x80 or more never
// reaches a sign bit.
std::uint32_t be32(Bytes b, std::uint64_t o) {
  return (static_cast<std::uint32_t>(b[o]) << 24) | (static_cast<std::uint32_t>(b[o + 1]) << 16) |
         (static_cast<std::uint32_t>(b[o + 2]) << 8) | static_cast<std::uint32_t>(b[o + 3]);
}

struct SpaceSignature {
  std::uint32_t signature;
  ColorSpace::Kind kind;
};

// Searched in both directions, so each kind and each signature appears once and the order is free.
// Trailing spaces are part of a signature. Color and Unknown have no row because their signatures
// are computed or stored.
constexpr SpaceSignature kSpaces[] = {
    {signature_of("XYZ "), ColorSpace::Kind::Xyz}, {signature_of("Lab "), ColorSpace::Kind::Lab},
    {signature_of("Luv "), ColorSpace::Kind::Luv}, {signature_of("YCbr"), ColorSpace::Kind::YCbCr},
    {signature_of("Yxy "), ColorSpace::Kind::Yxy}, {signature_of("RGB "), ColorSpace::Kind::Rgb},
    {signature_of("GRAY"), ColorSpace::Kind::Gray}, {signature_of("HSV "), ColorSpace::Kind::Hsv},
    {signature_of("HLS "), ColorSpace::Kind::Hls}, {signature_of("CMYK"), ColorSpace::Kind::Cmyk},
    {signature_of("CMY "), ColorSpace::Kind::Cmy},
};

// Indexed by the numeric value of ColorSpace::Kind, so the order must follow that enum.
constexpr const char* kSpaceNames[] = {"Xyz", "Lab", "Luv", "YCbCr", "Yxy", "Rgb", "Gray",
                                       "Hsv", "Hls", "Cmyk", "Cmy", "Color", "Unknown"};

// A signature's position here is its ProfileClass value; reordering either one alone would
// misclassify profiles. Unknown, value 7, has no entry, hence the bounds of 7 in the loops and
// checks below.
constexpr std::uint32_t kClassSignatures[] = {
    signature_of("scnr"), signature_of("mntr"), signature_of("prtr"), signature_of("link"),
    signature_of("spac"), signature_of("abst"), signature_of("nmcl")};
constexpr const char* kClassNames[] = {"Input",      "Display",  "Output",     "DeviceLink",
                                       "ColorSpace", "Abstract", "NamedColor", "Unknown"};

CmsError channel_mismatch(const char* side, const Lut& lut, const ColorSpace& space) {
  return CmsError::invalid(fmt::format("{} tag has {}→{} channels for a {} profile", side,
                                       lut.inputs, lut.outputs, space.to_string()));
}

}  // namespace

ProfileClass profile_class_from_signature(std::uint32_t signature) {
  for (std::uint32_t i = 0; i < 7; ++i) {
    if (kClassSignatures[i] == signature) return static_cast<ProfileClass>(i);
  }
  return ProfileClass::Unknown;
}

std::uint32_t profile_class_signature(ProfileClass c, std::uint32_t raw_signature) {
  const auto i = static_cast<std::uint32_t>(c);
  return i < 7 ? kClassSignatures[i] : raw_signature;
}

std::string profile_class_name(ProfileClass c, std::uint32_t signature) {
  const auto i = static_cast<std::uint32_t>(c);
  // The range test also catches values cast from outside the enum, which would index past the
  // names.
  if (c == ProfileClass::Unknown || i > 7) return fmt::format("Unknown({})", signature);
  return kClassNames[i];
}

ColorSpace ColorSpace::from_signature(std::uint32_t signature) {
  for (const auto& s : kSpaces) {
    if (s.signature == signature) return of(s.kind);
  }
  const char digit = static_cast<char>(signature >> 24);
  // Compares only the low three bytes, "CLR", since the first character is a hexadecimal channel
  // count: "4CLR" gives 4 and "ACLR" gives 10. "0CLR" and "1CLR" match no range and fall through
  // to Unknown with the signature kept.
  if ((signature & 0x00FFFFFFu) == (signature_of("0CLR") & 0x00FFFFFFu)) {
    if (digit >= '2' && digit <= '9') return color(static_cast<std::uint8_t>(digit - '0'));
    if (digit >= 'A' && digit <= 'F') return color(static_cast<std::uint8_t>(digit - 'A' + 10));
  }
  return ColorSpace{Kind::Unknown, 0, signature};
}

std::uint32_t ColorSpace::to_signature() const {
  if (kind == Kind::Unknown) return signature;
  if (kind == Kind::Color) {
    // Inverse of the digit parsing in from_signature for counts 2 to 15: 12 becomes 'C', giving
    // "CCLR".
    const char digit = count < 10 ? static_cast<char>('0' + count)
                                  : static_cast<char>('A' + (count - 10));
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(digit)) << 24) |
           (signature_of("0CLR") & 0x00FFFFFFu);
  }
  for (const auto& s : kSpaces) {
    if (s.kind == kind) return s.signature;
  }
  return 0;
}

std::uint64_t ColorSpace::channels() const {
  switch (kind) {
    case Kind::Gray: return 1;
    case Kind::Cmyk: return 4;
    case Kind::Color: return count;
    case Kind::Unknown: return 0;
    default: return 3;
  }
}

std::string ColorSpace::to_string() const {
  const char* name = kSpaceNames[static_cast<std::size_t>(kind)];
  if (kind == Kind::Color) return fmt::format("{}({})", name, count);
  if (kind == Kind::Unknown) return fmt::format("{}({})", name, signature);
  return name;
}

IccProfile IccProfile::finish(IccProfile profile) {
  // Drops the old bytes first, so the writer is handed only the decoded fields. The profile is a
  // by-value copy, so the caller's own object keeps its pointer.
  profile.bytes.reset();
  profile.bytes = std::make_shared<const std::vector<std::uint8_t>>(write_icc_profile(profile));
  return profile;
}

CmsResult<IccProfile> parse_icc_profile(std::span<const std::uint8_t> input) {
  // Must come before any tag is decoded, or what an earlier parse on this thread spent would count
  // against this profile.
  reset_parse_budgets();
  const std::uint64_t length = input.size();
  // 132 is the 128-byte header plus the 4-byte tag count, so every fixed-offset read below is in
  // range.
  if (length < 132) return std::unexpected(CmsError::truncated(132));
  if (be32(input, 36) != signature_of("acsp")) return std::unexpected(CmsError::not_icc());
  const std::uint64_t declared = be32(input, 0);
  // The declared size is used only if it is plausible. In a 1000-byte input, a declared 600 limits
  // all tag reads to 600 bytes, while 50 or 2000 falls back to 1000. Either way n stays at least
  // 132.
  const std::uint64_t n = (declared >= 132 && declared <= length) ? declared : length;
  const Bytes data = input.first(n);

  IccProfile p;
  p.class_signature = be32(data, 12);
  p.profile_class = profile_class_from_signature(p.class_signature);
  p.version_major = data[8];
  p.version_minor = data[9];
  p.color_space = ColorSpace::from_signature(be32(data, 16));
  const std::uint32_t pcs_signature = be32(data, 20);
  p.pcs_is_lab = pcs_signature == signature_of("Lab ");
  // Only the low 16 bits count, and values above 3 become 0, perceptual.
  const std::uint32_t intent = be32(data, 64) & 0xFFFFu;
  p.intent = intent <= 3 ? static_cast<std::uint8_t>(intent) : 0;

  const std::uint64_t count = be32(data, 128);
  // Checked before the reserve, so the file cannot choose the allocation size.
  if (count > 1024) return std::unexpected(CmsError::invalid(fmt::format("{} tags", count)));
  std::vector<TagEntry> tags;
  tags.reserve(count);
  for (std::uint64_t j = 0; j < count; ++j) {
    const std::uint64_t at = 132 + 12 * j;
    // Entries are 12 bytes: signature, offset, size. With n = 150 and two tags, the first ends at
    // 144 and passes; the second would end at 156 and fails the parse.
    if (at + 12 > n) return std::unexpected(CmsError::truncated(4));
    tags.push_back({be32(data, at + 4), be32(data, at), be32(data, at + 8)});
  }

  auto wtpt = read_xyz_tag(tags, data, signature_of("wtpt"));
  if (!wtpt) return std::unexpected(wtpt.error());
  if (*wtpt) p.media_white = **wtpt;
  // A black point that cannot be read is treated as absent instead of failing the profile.
  if (auto bkpt = read_xyz_tag(tags, data, signature_of("bkpt")); bkpt && *bkpt) {
    p.black_point = **bkpt;
  }
  auto chad = tag_bytes(tags, data, signature_of("chad"));
  if (!chad) return std::unexpected(chad.error());
  // 44 bytes are an 8-byte tag header plus nine 4-byte numbers. A shorter tag or another type
  // leaves the adaptation empty without an error.
  if (*chad && (*chad)->size() >= 44 && be32(**chad, 0) == signature_of("sf32")) {
    Mat3 m;
    for (std::size_t k = 0; k < 9; ++k) {
      // Signed 16.16 fixed point: the cast to int32 restores the sign before scaling, so
      // 0x00010000 gives 1.0 and 0xFFFF8000 gives -0.5.
      m.m[k] = static_cast<double>(static_cast<std::int32_t>(be32(**chad, 8 + 4 * k))) / 65536.0;
    }
    p.adaptation = m;
  }

  std::optional<Xyz> colorant[3];
  const std::uint32_t colorant_tags[3] = {signature_of("rXYZ"), signature_of("gXYZ"),
                                          signature_of("bXYZ")};
  for (int c = 0; c < 3; ++c) {
    auto r = read_xyz_tag(tags, data, colorant_tags[c]);
    if (!r) return std::unexpected(r.error());
    colorant[c] = *r;
  }
  std::optional<Curve> trc[3];
  const std::uint32_t trc_tags[3] = {signature_of("rTRC"), signature_of("gTRC"),
                                     signature_of("bTRC")};
  for (int c = 0; c < 3; ++c) {
    auto r = read_curve_tag(tags, data, trc_tags[c]);
    if (!r) return std::unexpected(r.error());
    trc[c] = std::move(*r);
  }
  // All three curves or none: a partial set leaves rgb_trc empty and is not an error.
  if (trc[0] && trc[1] && trc[2]) {
    p.rgb_trc = std::array<Curve, 3>{std::move(*trc[0]), std::move(*trc[1]), std::move(*trc[2])};
  }
  auto ktrc = read_curve_tag(tags, data, signature_of("kTRC"));
  if (!ktrc) return std::unexpected(ktrc.error());
  p.gray_trc = std::move(*ktrc);

  const std::uint32_t a2b_tags[3] = {signature_of("A2B0"), signature_of("A2B1"),
                                     signature_of("A2B2")};
  const std::uint32_t b2a_tags[3] = {signature_of("B2A0"), signature_of("B2A1"),
                                     signature_of("B2A2")};
  for (int i = 0; i < 3; ++i) {
    auto r = read_lut_tag(tags, data, a2b_tags[i], true);
    if (!r) return std::unexpected(r.error());
    p.a_to_b[i] = std::move(*r);
  }
  for (int i = 0; i < 3; ++i) {
    auto r = read_lut_tag(tags, data, b2a_tags[i], false);
    if (!r) return std::unexpected(r.error());
    p.b_to_a[i] = std::move(*r);
  }

  auto desc = tag_bytes(tags, data, signature_of("desc"));
  if (!desc) return std::unexpected(desc.error());
  if (*desc) p.desc_text = decode_text_tag(**desc);
  auto cprt = tag_bytes(tags, data, signature_of("cprt"));
  if (!cprt) return std::unexpected(cprt.error());
  if (*cprt) p.cprt_text = decode_text_tag(**cprt);

  if (colorant[0] && colorant[1] && colorant[2]) {
    Mat3 m;
    for (int col = 0; col < 3; ++col) {
      for (int row = 0; row < 3; ++row) {
        // Row-major storage with one colorant per column: the Y of gXYZ (row 1, column 1) goes to
        // index 4.
        m.m[static_cast<std::size_t>(row * 3 + col)] = (*colorant[col])[row];
      }
    }
    p.colorants = m;
  }

  const std::uint64_t d = p.color_space.channels();
  // In a device link the PCS header field names the output device space, so CMYK there means 4
  // channels. Other classes connect through a three-channel PCS.
  const std::uint64_t pcs_channels = p.profile_class == ProfileClass::DeviceLink
                                         ? ColorSpace::from_signature(pcs_signature).channels()
                                         : 3;
  for (const auto& lut : p.a_to_b) {
    if (!lut) continue;
    // A count of 0 means the space is unknown, which skips that side of the check. For a Cmyk
    // profile with a three-channel PCS, an AToB table must be 4 to 3.
    if ((d != 0 && lut->inputs != d) || (pcs_channels != 0 && lut->outputs != pcs_channels)) {
      return std::unexpected(channel_mismatch("AToB", *lut, p.color_space));
    }
  }
  for (const auto& lut : p.b_to_a) {
    if (!lut) continue;
    // Same test with the sides swapped, as BToA runs from PCS to device.
    if ((pcs_channels != 0 && lut->inputs != pcs_channels) || (d != 0 && lut->outputs != d)) {
      return std::unexpected(channel_mismatch("BToA", *lut, p.color_space));
    }
  }

  // Copies the whole input, including anything beyond n, so the profile does not depend on the
  // caller's buffer. Coming last, the copy is made only for a profile that parsed.
  p.bytes = std::make_shared<const std::vector<std::uint8_t>>(input.begin(), input.end());
  return p;
}

}  // namespace tovira_cms
