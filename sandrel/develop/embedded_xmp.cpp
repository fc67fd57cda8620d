/*
 * Turns the bytes of an image file into one metadata record. The path starts at read:
 * metadata_blocks picks the container reader by the kind of file, from_parsed converts each parsed
 * block to the common record type, and fill_missing and prefer_xmp merge the results. The merge
 * calls depend on their order, because fill_missing keeps what an earlier source set while
 * prefer_xmp replaces it. Region coordinates are corrected last, using the image size noted before
 * the merging began. An XMP packet that fails to parse is dropped and the other blocks still
 * count.
 */
#include "sandrel/develop/embedded_xmp.h"

#include <algorithm>
#include <cmath>

#include "tovira/heif/heif.h"
#include "tovira/metadata/container.h"
#include "tovira/metadata/exif.h"
#include "tovira/metadata/iptc.h"
#include "tovira/metadata/merge.h"
#include "tovira/metadata/text.h"
#include "tovira/psd/io.h"

namespace sandrel_develop::embedded_xmp {
namespace {

using tovira_metadata::PhotoMetadata;
using tovira_metadata::XmpNode;

// The size test comes first so that std::equal never reads past the end of a short file. The cast
// to an unsigned byte keeps characters above 0x7F comparable where char is signed.
bool begins_with(Bytes b, std::string_view magic) {
  return b.size() >= magic.size() &&
         std::equal(magic.begin(), magic.end(), b.begin(),
                    [](char m, std::uint8_t c) { return static_cast<std::uint8_t>(m) == c; });
}

using tovira_metadata::merge::fill;
using tovira_metadata::merge::prefer;

// Photoshop documents keep EXIF and XMP as image resources, never an IPTC block here; a
// document whose resources cannot be read gives no blocks.
MetadataBlocks photoshop_blocks(Bytes file) {
  const auto info = tovira_psd::read_info(file);
  if (!info) return {};
  const auto found = tovira_psd::resource_metadata(info->resources);
  if (!found) return {};
  MetadataBlocks blocks;
  // Both blocks are copied into storage that the result owns, so it does not depend on the
  // lifetime of the parsed resources.
  if (found->exif) blocks.exif = photoshop_exif_block(*found->exif);
  if (found->xmp) blocks.xmp = std::string(*found->xmp);
  return blocks;
}

// A positive finite dimension of stDim:w or stDim:h.
std::optional<double> dimension(const XmpNode* node) {
  if (!node) return std::nullopt;
  const auto text = node->text();
  if (!text) return std::nullopt;
  const auto v = tovira_metadata::text::parse_decimal_f64(*text);
  // The finite test rejects NaN and infinity, and the comparison rejects zero and negatives:
  // "4000" gives 4000, "0" gives none.
  if (!v || !std::isfinite(*v) || !(*v > 0)) return std::nullopt;
  return v;
}

// Corner map from the stored to the displayed image for the orientation codes that exchange
// width and height (EXIF orientations 5 to 8).
std::pair<double, double> displayed(std::uint8_t code, double x, double y) {
  // The codes are EXIF orientation minus one and the coordinates are fractions of the image, so 1
  // - x mirrors an axis. For code 5 the stored top left corner (0, 0) goes to (1, 0), the
  // displayed top right. The default branch serves code 7; callers must not pass codes below 4,
  // which would land there too.
  switch (code) {
    case 4: return {y, x};
    case 5: return {1 - y, x};
    case 6: return {1 - y, 1 - x};
    default: return {y, 1 - x};
  }
}

}  // namespace

std::vector<std::uint8_t> photoshop_exif_block(Bytes resource) {
  // The explicit length 5 keeps the zero byte in the compared text. The sixth byte is dropped
  // whatever its value, and the size test keeps subspan(6) within the resource.
  if (resource.size() >= 6 && begins_with(resource, std::string_view{"Exif\0", 5}))
    resource = resource.subspan(6);
  return {resource.begin(), resource.end()};
}

EmbeddedMetadata from_parsed(PhotoMetadata r) {
  EmbeddedMetadata m;
  m.make = std::move(r.make);
  m.model = std::move(r.model);
  m.body_serial = std::move(r.body_serial);
  m.software = std::move(r.software);
  m.lens_make = std::move(r.lens_make);
  m.lens_model = std::move(r.lens_model);
  m.lens_serial = std::move(r.lens_serial);
  m.lens_spec = r.lens_spec;
  m.capture_time = std::move(r.capture_time);
  m.exposure_time = r.exposure_time;
  m.f_number = r.f_number;
  m.iso = r.iso;
  m.focal_length = r.focal_length;
  m.focal_length_35mm = r.focal_length_35mm;
  m.flash = r.flash;
  m.exposure_bias = r.exposure_bias;
  m.exposure_program = r.exposure_program;
  m.metering_mode = r.metering_mode;
  m.white_balance = r.white_balance;
  // The record has no optional here, so absence has to be encoded as the sentinel that
  // fill_missing tests for.
  m.orientation = r.orientation.value_or(NO_ORIENTATION);
  m.gps = r.gps;
  m.pixel_width = r.pixel_width;
  m.pixel_height = r.pixel_height;
  m.artist = std::move(r.artist);
  m.copyright = std::move(r.copyright);
  m.copyright_marked = r.copyright_marked;
  m.usage_terms = std::move(r.usage_terms);
  m.web_statement = std::move(r.web_statement);
  m.title = std::move(r.title);
  m.description = std::move(r.description);
  m.alt_text = std::move(r.alt_text);
  m.extended_description = std::move(r.extended_description);
  m.location = std::move(r.location);
  m.city = std::move(r.city);
  m.state = std::move(r.state);
  m.country = std::move(r.country);
  m.rating = r.rating;
  m.label = std::move(r.label);
  m.keywords = std::move(r.keywords);
  m.hierarchical_keywords = std::move(r.hierarchical_keywords);
  m.regions = std::move(r.regions);
  m.sony_af = std::move(r.sony_af);
  return m;
}

void fill_missing(EmbeddedMetadata& t, const EmbeddedMetadata& s) {
  fill(t.make, s.make);
  fill(t.model, s.model);
  fill(t.body_serial, s.body_serial);
  fill(t.software, s.software);
  fill(t.lens_make, s.lens_make);
  fill(t.lens_model, s.lens_model);
  fill(t.lens_serial, s.lens_serial);
  fill(t.lens_spec, s.lens_spec);
  fill(t.capture_time, s.capture_time);
  fill(t.exposure_time, s.exposure_time);
  fill(t.f_number, s.f_number);
  fill(t.iso, s.iso);
  fill(t.focal_length, s.focal_length);
  fill(t.focal_length_35mm, s.focal_length_35mm);
  fill(t.flash, s.flash);
  fill(t.exposure_bias, s.exposure_bias);
  fill(t.exposure_program, s.exposure_program);
  fill(t.metering_mode, s.metering_mode);
  fill(t.white_balance, s.white_balance);
  // The orientation is a plain byte, so the sentinel takes the place of the unset optional. If the
  // source has none either, the copy leaves the sentinel in place.
  if (t.orientation == NO_ORIENTATION) t.orientation = s.orientation;
  fill(t.gps, s.gps);
  fill(t.pixel_width, s.pixel_width);
  fill(t.pixel_height, s.pixel_height);
  fill(t.artist, s.artist);
  fill(t.copyright, s.copyright);
  fill(t.copyright_marked, s.copyright_marked);
  fill(t.usage_terms, s.usage_terms);
  fill(t.web_statement, s.web_statement);
  fill(t.title, s.title);
  fill(t.description, s.description);
  fill(t.alt_text, s.alt_text);
  fill(t.extended_description, s.extended_description);
  fill(t.location, s.location);
  fill(t.city, s.city);
  fill(t.state, s.state);
  fill(t.country, s.country);
  fill(t.rating, s.rating);
  fill(t.label, s.label);
  fill(t.keywords, s.keywords);
  fill(t.hierarchical_keywords, s.hierarchical_keywords);
  fill(t.regions, s.regions);
  fill(t.sony_af, s.sony_af);
}

// Fields not listed here, such as city or alt_text, are only filled by the later fill_missing.
// With city "Oslo" already set and "Bergen" in the packet, "Oslo" stays, whereas a packet's title
// replaces an earlier one.
void prefer_xmp(EmbeddedMetadata& t, const EmbeddedMetadata& x) {
  prefer(t.rating, x.rating);
  prefer(t.label, x.label);
  prefer(t.title, x.title);
  prefer(t.description, x.description);
  prefer(t.artist, x.artist);
  prefer(t.copyright, x.copyright);
  prefer(t.copyright_marked, x.copyright_marked);
  prefer(t.usage_terms, x.usage_terms);
  prefer(t.web_statement, x.web_statement);
  prefer(t.gps, x.gps);
  prefer(t.keywords, x.keywords);
  prefer(t.hierarchical_keywords, x.hierarchical_keywords);
  prefer(t.regions, x.regions);
}

std::expected<ParsedXmp, tovira_metadata::XmpError> settings_text(std::string_view packet) {
  const tovira_metadata::xmp::Namespace extra[] = {tovira_metadata::xmp::SD_NAMESPACE};
  auto parsed = tovira_metadata::parse_xmp_packet(packet, extra);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  // The lookup uses the fixed sd prefix, which works because the namespace was registered with the
  // parser above. A property without values counts as no settings.
  const auto it = parsed->properties.find("sd:settings");
  const bool has_settings = it != parsed->properties.end() && !it->second.empty();
  // Braced initialisers are evaluated left to right, so the settings text is copied out through
  // the iterator before the property map is moved. Putting the map first would leave the iterator
  // referring to moved data.
  return ParsedXmp{from_parsed(std::move(parsed->record)),
                   has_settings ? std::optional<std::string>(it->second.front()) : std::nullopt,
                   std::move(parsed->properties), std::move(parsed->tree)};
}

std::optional<std::pair<double, double>> applied_to_dimensions(const ParsedXmp& parsed) {
  const auto it = parsed.tree.find("mwg-rs:Regions");
  if (it == parsed.tree.end() || it->second.kind != XmpNode::Kind::Struct) return std::nullopt;
  const XmpNode& regions = it->second;

  // Regions that carry their own rotation were already placed by their writer.
  if (const XmpNode* list = regions.field("mwg-rs:RegionList")) {
    // A region list that is not an array is treated as a list of one item, so a single region's
    // rotation is noticed too.
    const std::span<const XmpNode> items =
        list->kind == XmpNode::Kind::Array ? std::span<const XmpNode>(list->items)
                                           : std::span<const XmpNode>(list, 1);
    for (const XmpNode& item : items)
      if (item.kind == XmpNode::Kind::Struct && item.field("mwg-rs:Rotation"))
        return std::nullopt;
  }

  const XmpNode* applied = regions.field("mwg-rs:AppliedToDimensions");
  if (!applied || applied->kind != XmpNode::Kind::Struct) return std::nullopt;
  const auto w = dimension(applied->field("stDim:w"));
  const auto h = dimension(applied->field("stDim:h"));
  if (!w || !h) return std::nullopt;
  // A missing or empty unit counts as pixels. Otherwise only "pixel", in any letter case, is
  // accepted; "pixels" fails the length test and gives none.
  if (const XmpNode* unit = applied->field("stDim:unit")) {
    const auto u = unit->text();
    if (u && !u->empty() && !(u->size() == 5 && tovira_metadata::text::iequals_ascii(*u, "pixel")))
      return std::nullopt;
  }
  return std::pair{*w, *h};
}

MetadataBlocks metadata_blocks(Bytes file) {
  // The Photoshop signature is tested first, then HEIF, and whatever remains goes to the general
  // container reader. That last road is the only one that can give an IPTC block.
  if (begins_with(file, "8BPS")) return photoshop_blocks(file);

  // HEIF and AVIF keep their EXIF and XMP as items of the container, never an IPTC block; a
  // container that cannot be read gives no blocks.
  if (tovira_heif::is_heif_file(file)) {
    auto items = tovira_heif::read_heif_items(file);
    if (!items) return {};
    return {std::move(items->exif), std::move(items->xmp), std::nullopt};
  }

  auto c = tovira_metadata::container::read(file);
  return {std::move(c.exif), std::move(c.xmp), std::move(c.iptc)};
}

EmbeddedMetadata read(Bytes file) {
  MetadataBlocks blocks = metadata_blocks(file);

  EmbeddedMetadata result;
  if (blocks.exif) result = from_parsed(tovira_metadata::exif::read(*blocks.exif));

  std::optional<ParsedXmp> xmp;
  if (blocks.xmp)
    if (auto parsed = settings_text(*blocks.xmp)) xmp = std::move(*parsed);

  // The stored image's size, before IPTC or XMP can fill it in.
  const std::optional<std::uint32_t> width = result.pixel_width;
  const std::optional<std::uint32_t> height = result.pixel_height;

  std::optional<std::uint8_t> code;
  if (blocks.exif)
    if (const auto tag = tovira_metadata::exif::read_tags(*blocks.exif))
      code = (*tag >= 2 && *tag <= 8) ? static_cast<std::uint8_t>(*tag - 1) : std::uint8_t{0};

  if (blocks.iptc) fill_missing(result, from_parsed(tovira_metadata::parse_iptc(*blocks.iptc)));

  if (xmp) {
    // Preferring comes before filling. The fill then adds only what EXIF, IPTC and the preferred
    // fields all left unset.
    prefer_xmp(result, xmp->metadata);
    fill_missing(result, xmp->metadata);

    // Regions recorded against the stored shape of an image that is displayed turned a quarter.
    const auto applied = applied_to_dimensions(*xmp);
    // The regions are turned only if the packet's size has the same long side as the stored image.
    // With 6000 x 4000 stored and code 5, a packet size of 6000 x 4000 leads to a turn, while 4000
    // x 6000 means the regions already fit the displayed image. Square sizes are left alone
    // because their shape cannot tell the two cases apart.
    if (width && height && code && applied && !result.regions.empty() && *code >= 4 &&
        *width != *height && applied->first != applied->second &&
        (applied->first > applied->second) == (*width > *height)) {
      for (auto& r : result.regions) {
        const auto [x0, y0] = displayed(*code, r.left, r.top);
        const auto [x1, y1] = displayed(*code, r.right, r.bottom);
        // Turning can swap which corner is left or top, so the edges are sorted again. For code 5,
        // left 0.1, top 0.2, right 0.3, bottom 0.6 maps to (0.8, 0.1) and (0.4, 0.3), giving left
        // 0.4, top 0.1, right 0.8, bottom 0.3.
        r.left = std::min(x0, x1);
        r.top = std::min(y0, y1);
        r.right = std::max(x0, x1);
        r.bottom = std::max(y0, y1);
      }
    }
  }
  return result;
}

}  // namespace sandrel_develop::embedded_xmp
