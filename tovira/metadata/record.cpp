/*
 * Combines photo records field by field under two opposite rules: fill_missing keeps what the
 * target already has, while overlay_xmp lets the other record win. The order of calls therefore
 * decides which source a field ends up with. Both lists are written out by hand, so a new field
 * takes part only once it is added here.
 */
#include "tovira/metadata/record.h"

#include "tovira/metadata/merge.h"

namespace tovira_metadata {
namespace {

using merge::fill;
using merge::prefer;

}  // namespace

// Among several sources filled in turn, the first one holding a field supplies it. An empty list
// counts as lacking, but an optional holding an empty value counts as present.
void PhotoMetadata::fill_missing(const PhotoMetadata& o) {
  fill(make, o.make);
  fill(model, o.model);
  fill(body_serial, o.body_serial);
  fill(software, o.software);
  fill(lens_make, o.lens_make);
  fill(lens_model, o.lens_model);
  fill(lens_serial, o.lens_serial);
  fill(lens_spec, o.lens_spec);
  fill(capture_time, o.capture_time);
  fill(exposure_time, o.exposure_time);
  fill(f_number, o.f_number);
  fill(iso, o.iso);
  fill(focal_length, o.focal_length);
  fill(focal_length_35mm, o.focal_length_35mm);
  fill(flash, o.flash);
  fill(exposure_bias, o.exposure_bias);
  fill(exposure_program, o.exposure_program);
  fill(metering_mode, o.metering_mode);
  fill(white_balance, o.white_balance);
  fill(orientation, o.orientation);
  fill(gps, o.gps);
  fill(pixel_width, o.pixel_width);
  fill(pixel_height, o.pixel_height);
  fill(artist, o.artist);
  fill(copyright, o.copyright);
  fill(copyright_marked, o.copyright_marked);
  fill(usage_terms, o.usage_terms);
  fill(web_statement, o.web_statement);
  fill(title, o.title);
  fill(description, o.description);
  fill(alt_text, o.alt_text);
  fill(extended_description, o.extended_description);
  fill(location, o.location);
  fill(city, o.city);
  fill(state, o.state);
  fill(country, o.country);
  fill(rating, o.rating);
  fill(label, o.label);
  fill(keywords, o.keywords);
  fill(hierarchical_keywords, o.hierarchical_keywords);
  fill(regions, o.regions);
  fill(sony_af, o.sony_af);
}

// Covers only the fields listed; others, such as capture time and orientation, keep their values.
// A field absent from x never clears the target.
void PhotoMetadata::overlay_xmp(const PhotoMetadata& x) {
  prefer(rating, x.rating);
  prefer(label, x.label);
  prefer(title, x.title);
  prefer(description, x.description);
  prefer(artist, x.artist);
  prefer(copyright, x.copyright);
  prefer(copyright_marked, x.copyright_marked);
  prefer(usage_terms, x.usage_terms);
  prefer(web_statement, x.web_statement);
  prefer(gps, x.gps);
  prefer(keywords, x.keywords);
  prefer(hierarchical_keywords, x.hierarchical_keywords);
  prefer(regions, x.regions);
}

}  // namespace tovira_metadata
