// Whole XMP packets: the text of an x:xmpmeta element (or a bare rdf:RDF document) read with the
// tolerant pull reader into an element tree whose names carry canonical namespace prefixes
// ("tiff:Make" whatever prefix the document bound), then flattened into the property map and
// property tree, then mapped onto the photo metadata record. Tolerant about RDF form and
// mismatched markup, strict about resources: a packet past the limits on elements, nesting,
// namespace bindings or rewritten names fails whole.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tovira/metadata/record.h"
#include "tovira/metadata/xmp_tree.h"

namespace tovira_metadata {

struct XmpPacket {
  PhotoMetadata record;
  PropertyMap properties;
  XmpTree tree;
};

struct XmpError {
  enum class Kind : std::uint8_t { Malformed, TooLarge };
  Kind kind = Kind::Malformed;
  std::string detail;  // Malformed: the reader's description of the fault

  // "XMP is not well-formed XML: {detail}" or "XMP packet too deeply nested or too large".
  std::string message() const;

  friend bool operator==(const XmpError&, const XmpError&) = default;
};

namespace xmp {

struct Namespace {
  std::string_view prefix;
  std::string_view uri;
};

// The built-in namespace table, in lookup order.
inline constexpr std::array<Namespace, 18> NAMESPACES = {{
    {"x", "adobe:ns:meta/"},
    {"rdf", "http://www.w3.org/1999/02/22-rdf-syntax-ns#"},
    {"dc", "http://purl.org/dc/elements/1.1/"},
    {"xmp", "http://ns.adobe.com/xap/1.0/"},
    {"xmpRights", "http://ns.adobe.com/xap/1.0/rights/"},
    {"photoshop", "http://ns.adobe.com/photoshop/1.0/"},
    {"exif", "http://ns.adobe.com/exif/1.0/"},
    {"exifEX", "http://cipa.jp/exif/1.0/"},
    {"tiff", "http://ns.adobe.com/tiff/1.0/"},
    {"aux", "http://ns.adobe.com/exif/1.0/aux/"},
    {"lr", "http://ns.adobe.com/lightroom/1.0/"},
    {"Iptc4xmpCore", "http://iptc.org/std/Iptc4xmpCore/1.0/xmlns/"},
    {"Iptc4xmpExt", "http://iptc.org/std/Iptc4xmpExt/2008-02-29/"},
    {"xmpNote", "http://ns.adobe.com/xmp/note/"},
    {"crs", "http://ns.adobe.com/camera-raw-settings/1.0/"},
    {"mwg-rs", "http://www.metadataworkinggroup.com/schemas/regions/"},
    {"stArea", "http://ns.adobe.com/xmp/sType/Area#"},
    {"stDim", "http://ns.adobe.com/xap/1.0/sType/Dimensions#"},
}};

// The program's own develop-settings namespace, passed as the one extra namespace by the
// develop-settings reader.
inline constexpr std::string_view SD_NAMESPACE_HOST = "http://ns.dravik.app";
inline constexpr std::string_view SD_NAMESPACE_URI = "http://ns.dravik.app/sd/1.0/";
inline constexpr Namespace SD_NAMESPACE = {"sd", SD_NAMESPACE_URI};

inline constexpr std::size_t MAX_ELEMENTS = 200000;
inline constexpr std::size_t MAX_DEPTH = 64;
inline constexpr std::size_t MAX_NAMESPACE_BINDINGS = 512;
inline constexpr std::size_t EXPANDED_NAME_BUDGET = 8388608;

inline constexpr std::string_view XML_NAMESPACE = "http://www.w3.org/XML/1998/namespace";

// (prefix, URI) bindings of one element, in attribute order; the stack holds the bottom scope
// (xml only) and one scope per open element.
using Scope = std::vector<std::pair<std::string, std::string>>;
using ScopeStack = std::vector<Scope>;

// The canonical qualified form of a raw element or attribute name; expanded names
// ("Q{hex-of-URI}local") are charged to budget, and TooLarge when it runs out.
std::expected<std::string, XmpError> qualify_name(std::string_view raw, const ScopeStack& scopes,
                                                  std::span<const Namespace> extra,
                                                  std::size_t& budget);

// The character of a reference name (lt, gt, amp, quot, apos, #NN, #xHH), or none.
std::optional<char32_t> resolve_reference(std::string_view name);

}  // namespace xmp

// Parses one packet; extra namespaces extend the built-in table for this call.
std::expected<XmpPacket, XmpError> parse_xmp_packet(std::string_view text,
                                                    std::span<const xmp::Namespace> extra = {});

}  // namespace tovira_metadata
