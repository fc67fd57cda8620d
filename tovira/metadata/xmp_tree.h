// The two views of an XMP packet's properties, derived from its element tree: the property map
// (a qualified name, or the '/'-joined path of a struct field, to the list of its text values) and
// the property tree (a qualified name to a node that keeps arrays and structs nested). Both follow
// the same RDF conventions (rdf:Seq/Bag/Alt with rdf:li items, rdf:parseType="Resource", nested
// rdf:Description, struct fields written as attributes, rdf:resource values) but differ where
// their readers need it: the map lists the x-default item of a language alternative first and
// keeps every value of a repeated property; the tree keeps document order and the first value
// that has content.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovira_metadata {

// One element of a packet's element tree, names already in canonical qualified form.
struct XmlElement {
  std::string name;
  // Document order, duplicates kept, namespace declarations never among them.
  std::vector<std::pair<std::string, std::string>> attributes;
  std::vector<XmlElement> children;
  // Character data, CDATA and references directly inside, concatenated, untrimmed.
  std::string text;
};

// One property value: a text, an array (the items of one RDF container, in document order) or a
// struct (qualified field name to value, in byte-wise key order).
struct XmpNode {
  enum class Kind : std::uint8_t { Text, Array, Struct };
  Kind kind = Kind::Text;
  std::string value;                                   // Text
  std::vector<XmpNode> items;                          // Array
  std::map<std::string, XmpNode, std::less<>> fields;  // Struct

  static XmpNode make_text(std::string v);
  static XmpNode make_array(std::vector<XmpNode> items);
  static XmpNode make_struct(std::map<std::string, XmpNode, std::less<>> fields);

  // A Text's trimmed text, or the text of an Array's first item; none for empty arrays and
  // structs.
  std::optional<std::string_view> text() const;
  // A Struct's field under exactly that name; null otherwise.
  const XmpNode* field(std::string_view name) const;

  friend bool operator==(const XmpNode&, const XmpNode&) = default;
};

// Keys in byte-wise order; a key may hold an empty list (an empty container).
using PropertyMap = std::map<std::string, std::vector<std::string>, std::less<>>;
using XmpTree = std::map<std::string, XmpNode, std::less<>>;

// Whether any Text inside the value is non-empty after trimming; a value too large to examine
// within CONTENT_WALK_LIMIT nodes counts as having content.
bool walk_metadata_tree(const XmpNode& value);

namespace xmp {

using Node = XmpNode;

inline constexpr std::size_t PROPERTY_KEY_BUDGET = 1048576;
inline constexpr std::size_t CONTENT_WALK_LIMIT = 200000;

// Per map under construction: whether the value retained under a name has content. A name
// without an entry has not been tested yet.
using MergeState = std::map<std::string, bool>;

// rdf:ID, rdf:about, rdf:nodeID, rdf:resource, rdf:datatype, rdf:parseType, xml:lang and
// anything starting with "xmlns": never properties or fields.
bool is_syntax_attribute(std::string_view name);

// The top-level rdf:Description elements under root, in document order; a description's own
// subtree is not searched.
std::vector<const XmlElement*> collect_descriptions(const XmlElement& root);

// Adds the properties of element to map under prefix (empty for a description, "key/" for a
// struct). Only key bytes count against budget; a key that does not fit is left out.
void flatten_properties(const XmlElement& element, std::string_view prefix, PropertyMap& map,
                        std::size_t& budget);

// For each rdf:li child: (x-default flag, value text).
std::vector<std::pair<bool, std::string>> list_items(const XmlElement& container);

XmpNode node_value(const XmlElement& element);
XmpNode struct_value(const XmlElement& element);

// Of several values under one name the first with content is retained; while the retained one
// has none, each later value replaces it.
void merge_field(std::map<std::string, XmpNode, std::less<>>& map, MergeState& state,
                 std::string name, XmpNode value);

}  // namespace xmp
}  // namespace tovira_metadata
