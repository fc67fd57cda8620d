// Small builders of XMP property values and whole preset packets for the importer's tests.
#pragma once

#include <cstdio>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tovira/metadata/xmp_tree.h"

namespace presets::testing {

using tovira_metadata::XmpNode;

inline XmpNode T(std::string v) { return XmpNode::make_text(std::move(v)); }
inline XmpNode A(std::vector<XmpNode> items) { return XmpNode::make_array(std::move(items)); }
inline XmpNode S(std::initializer_list<std::pair<const std::string, XmpNode>> fields) {
  return XmpNode::make_struct(std::map<std::string, XmpNode, std::less<>>(fields));
}

// A preset packet: attrs are crs attributes of the description, body its child elements.
inline std::string packet(std::string_view attrs, std::string_view body = "") {
  std::string s =
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
      "<rdf:Description rdf:about=\"\" xmlns:crs=\"http://ns.adobe.com/camera-raw-settings/1.0/\" ";
  s += attrs;
  s += ">";
  s += body;
  s += "</rdf:Description></rdf:RDF></x:xmpmeta>";
  return s;
}

// One correction group property holding the given <rdf:li> items.
inline std::string group(std::string_view name, std::initializer_list<std::string_view> items) {
  std::string s = "<crs:" + std::string(name) + "><rdf:Seq>";
  for (std::string_view item : items) s += item;
  s += "</rdf:Seq></crs:" + std::string(name) + ">";
  return s;
}

// One correction: its attributes and its mask elements, each a whole <rdf:li> element.
inline std::string correction_of(std::string_view attrs, const std::vector<std::string>& masks) {
  std::string s = "<rdf:li><rdf:Description crs:What=\"Correction\" " + std::string(attrs) +
                  "><crs:CorrectionMasks><rdf:Seq>";
  for (const std::string& m : masks) s += m;
  s += "</rdf:Seq></crs:CorrectionMasks></rdf:Description></rdf:li>";
  return s;
}

// One correction: its attributes and mask elements (each the attributes of one <rdf:li>).
inline std::string correction(std::string_view attrs, std::initializer_list<std::string_view> masks) {
  std::vector<std::string> items;
  for (std::string_view m : masks) items.push_back("<rdf:li " + std::string(m) + "/>");
  return correction_of(attrs, items);
}

// A small radial gradient, the i-th of a spread over the photo.
inline std::string small_radial(int i) {
  const double x = 0.1 + 0.8 * ((i * 37) % 100) / 100.0;
  const double y = 0.1 + 0.8 * ((i * 61) % 100) / 100.0;
  return "<rdf:li crs:What=\"Mask/CircularGradient\" crs:Top=\"" + std::to_string(y - 0.04) + "\" crs:Left=\"" +
         std::to_string(x - 0.04) + "\" crs:Bottom=\"" + std::to_string(y + 0.04) + "\" crs:Right=\"" +
         std::to_string(x + 0.04) + "\" crs:Feather=\"50\" crs:Flipped=\"false\"/>";
}

// A brush stroke of 12 dabs; a MaskValue of 0 is an eraser.
inline std::string brush_stroke(int i, std::string_view mask_value) {
  std::string s = "<rdf:li crs:What=\"Mask/Paint\" crs:MaskValue=\"" + std::string(mask_value) +
                  "\" crs:Radius=\"0.05\"><crs:Dabs><rdf:Seq>";
  for (int k = 0; k < 12; ++k) {
    s += "<rdf:li>d " + std::to_string(0.1 + 0.005 * ((i * 7 + k) % 150)) + " " + std::to_string(0.2 + 0.04 * k) +
         "</rdf:li>";
  }
  return s + "</rdf:Seq></crs:Dabs></rdf:li>";
}

// A correction group holding `corrections` corrections of `components` small radials each.
inline std::string radial_corrections(std::string_view group_name, int corrections, int components,
                                      std::string_view attrs = "crs:LocalExposure2012=\"0.1\"") {
  std::string s = "<crs:" + std::string(group_name) + "><rdf:Seq>";
  for (int c = 0; c < corrections; ++c) {
    std::vector<std::string> masks;
    for (int m = 0; m < components; ++m) masks.push_back(small_radial(c * components + m));
    s += correction_of(attrs, masks);
  }
  return s + "</rdf:Seq></crs:" + std::string(group_name) + ">";
}

// Presets that carry many mask components the faithful engine never draws: each is the global
// attributes given with one of these bodies, and draws what `drawn` draws.
struct ManyMasks {
  const char* what;
  std::string body;
  std::string drawn;
};
inline std::vector<ManyMasks> many_masks_never_drawn() {
  std::vector<std::string> strokes, erasers = {"<rdf:li crs:What=\"Mask/Gradient\"/>"};
  for (int i = 0; i < 150; ++i) strokes.push_back(brush_stroke(i, "1"));
  for (int i = 0; i < 120; ++i) erasers.push_back(brush_stroke(i, "0"));
  const std::string exposure = "crs:LocalExposure2012=\"0.3\"";
  return {
      {"150 brush strokes", "<crs:MaskGroupBasedCorrections><rdf:Seq>" + correction_of(exposure, strokes) +
                                "</rdf:Seq></crs:MaskGroupBasedCorrections>", ""},
      {"a gradient refined by 120 erasers", "<crs:GradientBasedCorrections><rdf:Seq>" +
                                                correction_of(exposure, erasers) +
                                                "</rdf:Seq></crs:GradientBasedCorrections>", ""},
      {"101 radials turned off",
       radial_corrections("CircularGradientBasedCorrections", 1, 101, exposure + " crs:CorrectionActive=\"false\""), ""},
      {"40 corrections of 30 radials", radial_corrections("CircularGradientBasedCorrections", 40, 30),
       radial_corrections("CircularGradientBasedCorrections", 32, 30)},
  };
}

// Corrections "Gradiente 1" .. "Gradiente <count>", each of one diagonal graduated filter from
// (0, 0.2) to (0.5, 0.8) of the photo, each moving exposure and saturation. The band between the
// filter's lines is 0.649 of a 3:2 photo and 0.746 of a 2:3 one, so each costs more mask work on a
// portrait photo: as many as the masks' work bound takes on a 3:2 photo are more than it takes
// on a 2:3 one. They cost alike, so a photo draws the first ones.
inline std::string diagonal_gradients(int count) {
  const std::string filter =
      R"(<rdf:li crs:What="Mask/Gradient" crs:FullX="0" crs:FullY="0.2" crs:ZeroX="0.5" crs:ZeroY="0.8"/>)";
  std::string s = "<crs:GradientBasedCorrections><rdf:Seq>";
  for (int i = 0; i < count; ++i) {
    s += correction_of("crs:CorrectionName=\"Gradiente " + std::to_string(i + 1) + "\" crs:LocalExposure2012=\"" +
                           std::to_string(0.05 * (1 + i % 4)) + "\" crs:LocalSaturation=\"" + std::to_string(i - 15) + "\"",
                       {filter});
  }
  return s + "</rdf:Seq></crs:GradientBasedCorrections>";
}

// Three diagonal graduated filters (kFilters), whose work depends on the photo's shape, and two horizontal
// bands, whose work does not, `band` millionths of the frame tall each (without the second band
// when `both` is false): a preset whose bands can be made just short of or just past the height
// at which a photo's shape leaves out the second.
inline constexpr int kFilters = 3;
inline std::string filters_and_bands(long long band, bool both = true) {
  std::string items;
  for (int i = 0; i < kFilters; ++i) {
    items += correction("crs:CorrectionName=\"Diagonal " + std::to_string(i + 1) +
                            "\" crs:LocalExposure2012=\"-0.3\" crs:LocalSaturation=\"10\"",
                        {R"(crs:What="Mask/Gradient" crs:FullX="0" crs:FullY="0.2" crs:ZeroX="0.5" crs:ZeroY="0.8")"});
  }
  for (int i = 0; i < (both ? 2 : 1); ++i) {
    char shape[160];
    std::snprintf(shape, sizeof shape,
                  R"(crs:What="Mask/Gradient" crs:FullX="0.5" crs:FullY="%.7f" crs:ZeroX="0.5" crs:ZeroY="%.7f")",
                  0.5 - static_cast<double>(band) / 2e6, 0.5 + static_cast<double>(band) / 2e6);
    items += correction("crs:CorrectionName=\"Faixa " + std::to_string(i + 1) +
                            "\" crs:LocalExposure2012=\"0.2\" crs:LocalSaturation=\"-10\"",
                        {shape});
  }
  return packet(R"(crs:Exposure2012="0.2")",
                "<crs:GradientBasedCorrections><rdf:Seq>" + items + "</rdf:Seq></crs:GradientBasedCorrections>");
}

}  // namespace presets::testing
