/*
 * Turns the element tree of an RDF packet into two forms: flatten_properties fills a map from path
 * keys to text lists, while node_value and struct_value build nested nodes. collect_descriptions
 * finds the elements to start from. flatten_properties recurses with a growing key prefix and
 * charges every key to one shared budget. node_value and struct_value call each other, and
 * struct_value settles repeated field names through merge_field, which asks walk_metadata_tree
 * whether a value holds any content.
 */
#include "tovira/metadata/xmp_tree.h"

#include <algorithm>

#include "tovira/metadata/text.h"

namespace tovira_metadata {

XmpNode XmpNode::make_text(std::string v) {
  XmpNode n;
  n.kind = Kind::Text;
  n.value = std::move(v);
  return n;
}

XmpNode XmpNode::make_array(std::vector<XmpNode> items) {
  XmpNode n;
  n.kind = Kind::Array;
  n.items = std::move(items);
  return n;
}

XmpNode XmpNode::make_struct(std::map<std::string, XmpNode, std::less<>> fields) {
  XmpNode n;
  n.kind = Kind::Struct;
  n.fields = std::move(fields);
  return n;
}

// The returned view points into this node or one nested in it, so it lasts only as long as that
// node stays alive and unchanged. Inside this member text::trim still names the namespace, because
// lookup before :: ignores functions.
std::optional<std::string_view> XmpNode::text() const {
  const XmpNode* n = this;
  // Arrays of arrays are followed by their first items; nesting is bounded by the packet depth.
  while (n->kind == Kind::Array) {
    if (n->items.empty()) return std::nullopt;
    n = &n->items.front();
  }
  if (n->kind == Kind::Text) return text::trim(n->value);
  return std::nullopt;
}

const XmpNode* XmpNode::field(std::string_view name) const {
  if (kind != Kind::Struct) return nullptr;
  const auto it = fields.find(name);
  return it == fields.end() ? nullptr : &it->second;
}

// Walks with its own stack instead of recursing, and stops at the first text that is not blank.
// Running into the limit answers true, so merge_field keeps such a value instead of replacing it.
// For example, an array of 200000 empty texts makes 200001 nodes and yields true, while 199999
// empty texts yield false.
bool walk_metadata_tree(const XmpNode& value) {
  std::vector<const XmpNode*> stack{&value};
  std::size_t visited = 0;
  while (!stack.empty()) {
    const XmpNode* n = stack.back();
    stack.pop_back();
    if (++visited > xmp::CONTENT_WALK_LIMIT) return true;
    switch (n->kind) {
      case XmpNode::Kind::Text:
        if (!text::trim(n->value).empty()) return true;
        break;
      case XmpNode::Kind::Array:
        // Tested before the push, so one very wide array cannot grow the stack beyond the limit;
        // the visited count would notice only after all its items had been pushed.
        if (stack.size() + n->items.size() > xmp::CONTENT_WALK_LIMIT) return true;
        for (const auto& i : n->items) stack.push_back(&i);
        break;
      case XmpNode::Kind::Struct:
        if (stack.size() + n->fields.size() > xmp::CONTENT_WALK_LIMIT) return true;
        for (const auto& [k, v] : n->fields) stack.push_back(&v);
        break;
    }
  }
  return false;
}

namespace xmp {
namespace {

bool is_container(std::string_view name) {
  return name == "rdf:Seq" || name == "rdf:Bag" || name == "rdf:Alt";
}

const XmlElement* first_child(const XmlElement& e, bool (*pred)(std::string_view)) {
  for (const auto& c : e.children)
    if (pred(c.name)) return &c;
  return nullptr;
}

bool is_description(std::string_view name) { return name == "rdf:Description"; }

// Of several attributes with the same name the first in document order wins.
const std::string* first_attribute(const XmlElement& e, std::string_view name) {
  for (const auto& [n, v] : e.attributes)
    if (n == name) return &v;
  return nullptr;
}

bool has_plain_attribute(const XmlElement& e) {
  for (const auto& [n, v] : e.attributes)
    if (!is_syntax_attribute(n)) return true;
  return false;
}

void add_value(PropertyMap& map, const std::string& key, std::string value) {
  auto it = map.find(key);
  if (it == map.end()) it = map.emplace(key, std::vector<std::string>{}).first;
  it->second.push_back(std::move(value));
}

}  // namespace

bool is_syntax_attribute(std::string_view n) {
  return n == "rdf:ID" || n == "rdf:about" || n == "rdf:nodeID" || n == "rdf:resource" ||
         n == "rdf:datatype" || n == "rdf:parseType" || n == "xml:lang" || n.starts_with("xmlns");
}

// Root's own name is not tested, only the elements below it. The result points into root's tree,
// which must outlive it and stay unmodified.
std::vector<const XmlElement*> collect_descriptions(const XmlElement& root) {
  std::vector<const XmlElement*> out;
  // Pre-order with an explicit stack; children pushed in reverse to keep document order.
  std::vector<const XmlElement*> stack;
  for (auto it = root.children.rbegin(); it != root.children.rend(); ++it) stack.push_back(&*it);
  while (!stack.empty()) {
    const XmlElement* e = stack.back();
    stack.pop_back();
    if (is_description(e->name)) {
      out.push_back(e);
      continue;
    }
    for (auto it = e->children.rbegin(); it != e->children.rend(); ++it) stack.push_back(&*it);
  }
  return out;
}

// The order of the tests on a child decides how it is read: container, parseType, nested
// rdf:Description, attributes as fields, then plain text. A struct's own key is charged although
// no entry is stored for it: "a:b" costs 3 bytes, and its field "a:b/c:d" another 7. Each
// subtraction follows a check of the same length, so the unsigned budget cannot wrap.
void flatten_properties(const XmlElement& e, std::string_view prefix, PropertyMap& map,
                        std::size_t& budget) {
  for (const auto& [name, value] : e.attributes) {
    if (is_syntax_attribute(name)) continue;
    // Lengths are checked before a key is built: a long prefix must not be copied for every
    // child that no longer fits.
    if (budget < prefix.size() + name.size()) continue;
    const std::string key = std::string(prefix) + name;
    budget -= key.size();
    add_value(map, key, value);
  }
  for (const auto& c : e.children) {
    if (budget < prefix.size() + c.name.size()) continue;
    const std::string key = std::string(prefix) + c.name;
    if (const XmlElement* container = first_child(c, is_container)) {
      auto items = list_items(*container);
      // The stable partition moves default items to the front and keeps the order of the others:
      // en, x-default, fr becomes x-default, en, fr.
      if (container->name == "rdf:Alt" && items.size() >= 2)
        std::stable_partition(items.begin(), items.end(),
                              [](const auto& item) { return item.first; });
      budget -= key.size();
      // Indexing creates the entry even when the container has no items, and a repeated property
      // appends to the list it already has.
      auto& list = map[key];
      for (auto& item : items) list.push_back(std::move(item.second));
      continue;
    }
    if (const std::string* pt = first_attribute(c, "rdf:parseType"); pt && *pt == "Resource") {
      budget -= key.size();
      flatten_properties(c, key + "/", map, budget);
      continue;
    }
    if (const XmlElement* d = first_child(c, is_description)) {
      budget -= key.size();
      flatten_properties(*d, key + "/", map, budget);
      continue;
    }
    // Attributes become fields only if the element has neither children nor text; an element with
    // text falls through and its text is the value.
    if (has_plain_attribute(c) && c.children.empty() && text::trim(c.text).empty()) {
      for (const auto& [name, value] : c.attributes) {
        if (is_syntax_attribute(name)) continue;
        // The 1 counts the slash, so the sum equals field.size().
        if (budget < key.size() + 1 + name.size()) continue;
        const std::string field = key + "/" + name;
        budget -= field.size();
        add_value(map, field, value);
      }
      continue;
    }
    const std::string* res = first_attribute(c, "rdf:resource");
    budget -= key.size();
    add_value(map, key, res ? *res : std::string(text::trim(c.text)));
  }
}

// Only text directly inside an item is taken, so an item that wraps its content in child elements
// gives just its own trimmed text, often an empty string.
std::vector<std::pair<bool, std::string>> list_items(const XmlElement& container) {
  std::vector<std::pair<bool, std::string>> out;
  for (const auto& li : container.children) {
    if (li.name != "rdf:li") continue;
    const std::string* lang = first_attribute(li, "xml:lang");
    const std::string* res = first_attribute(li, "rdf:resource");
    out.emplace_back(lang && *lang == "x-default", res ? *res : std::string(text::trim(li.text)));
  }
  return out;
}

// The first container wins over any sibling elements, which are then dropped. Without one, the
// fields come from a nested rdf:Description or, failing that, from the element itself, which
// covers parseType="Resource".
XmpNode node_value(const XmlElement& e) {
  if (!e.children.empty()) {
    if (const XmlElement* container = first_child(e, is_container)) {
      std::vector<XmpNode> items;
      for (const auto& li : container->children)
        if (li.name == "rdf:li") items.push_back(node_value(li));
      return XmpNode::make_array(std::move(items));
    }
    const XmlElement* d = first_child(e, is_description);
    return struct_value(d ? *d : e);
  }
  if (has_plain_attribute(e)) return struct_value(e);
  if (const std::string* res = first_attribute(e, "rdf:resource")) return XmpNode::make_text(*res);
  return XmpNode::make_text(std::string(text::trim(e.text)));
}

// Attributes are merged before children, so an attribute with content beats a child element of the
// same name.
XmpNode struct_value(const XmlElement& e) {
  std::map<std::string, XmpNode, std::less<>> fields;
  MergeState state;
  for (const auto& [name, value] : e.attributes)
    if (!is_syntax_attribute(name)) merge_field(fields, state, name, XmpNode::make_text(value));
  for (const auto& c : e.children) merge_field(fields, state, c.name, node_value(c));
  return XmpNode::make_struct(std::move(fields));
}

// A first value is stored untested and without a state entry, so names that occur once never cost
// a walk. For the values "", " ", "x", "y": the second replaces the first and records false, "x"
// replaces that and records true, and "y" is ignored. Both lookups by name must precede the moves
// from it.
void merge_field(std::map<std::string, XmpNode, std::less<>>& map, MergeState& state,
                 std::string name, XmpNode value) {
  const auto it = map.find(name);
  if (it == map.end()) {
    map.emplace(std::move(name), std::move(value));
    return;
  }
  const auto st = state.find(name);
  if (st != state.end()) {
    if (st->second) return;
    it->second = std::move(value);
    st->second = walk_metadata_tree(it->second);
    return;
  }
  if (walk_metadata_tree(it->second)) {
    state.emplace(std::move(name), true);
    return;
  }
  it->second = std::move(value);
  const bool content = walk_metadata_tree(it->second);
  state.emplace(std::move(name), content);
}

}  // namespace xmp
}  // namespace tovira_metadata
