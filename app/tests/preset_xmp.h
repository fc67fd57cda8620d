// A user preset as Lightroom exports one: a Camera Raw settings XMP holding the given attributes.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace app_test {

inline std::string preset_xmp(std::string_view attrs) {
  return fmt::format(
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
      "<rdf:Description rdf:about=\"\" xmlns:crs=\"http://ns.adobe.com/camera-raw-settings/1.0/\" {}/>"
      "</rdf:RDF></x:xmpmeta>",
      attrs);
}

}  // namespace app_test
