// Small builders of XMP property values and whole preset packets for the importer's tests.
#pragma once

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

// One correction: its attributes and mask elements (each the attributes of one <rdf:li>).
inline std::string correction(std::string_view attrs, std::initializer_list<std::string_view> masks) {
  std::string s = "<rdf:li><rdf:Description crs:What=\"Correction\" " + std::string(attrs) +
                  "><crs:CorrectionMasks><rdf:Seq>";
  for (std::string_view m : masks) s += "<rdf:li " + std::string(m) + "/>";
  s += "</rdf:Seq></crs:CorrectionMasks></rdf:Description></rdf:li>";
  return s;
}

}  // namespace presets::testing
