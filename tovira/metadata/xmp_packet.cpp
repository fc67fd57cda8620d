/*
 * Turns packet text into an element tree, then into a property map and tree, then into a record.
 * parse_xmp_packet runs one loop over the reader's events with two parallel stacks, open elements
 * and namespace scopes, which both keep a bottom entry and grow and shrink together. Names are
 * resolved by qualify_name while their element's scope is on top, so the scope has to be pushed
 * first. Flattening starts when the input ends, and a reader error or exceeded limit before that
 * discards the whole result.
 */
#include "tovira/metadata/xmp_packet.h"

#include <fmt/format.h>

#include "tovira/metadata/text.h"
#include "tovira/metadata/xml.h"
#include "tovira/metadata/xmp_properties.h"

namespace tovira_metadata {

std::string XmpError::message() const {
  if (kind == Kind::TooLarge) return "XMP packet too deeply nested or too large";
  return "XMP is not well-formed XML: " + detail;
}

namespace xmp {
namespace {

XmpError too_large() { return XmpError{XmpError::Kind::TooLarge, {}}; }
XmpError malformed(std::string detail) {
  return XmpError{XmpError::Kind::Malformed, std::move(detail)};
}

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Attribute values: only references that resolve are replaced; everything else stays as written.
std::string unescape_attribute(std::string_view v) {
  // One pass, and replaced text is not scanned again: "&amp;lt;" becomes "&lt;", not '<'.
  std::string out;
  out.reserve(v.size());
  std::size_t i = 0;
  while (i < v.size()) {
    if (v[i] != '&') {
      out.push_back(v[i++]);
      continue;
    }
    std::size_t j = i + 1;
    while (j < v.size() && (is_ascii_alnum(v[j]) || v[j] == '#')) ++j;
    if (j < v.size() && v[j] == ';') {
      if (const auto c = resolve_reference(v.substr(i + 1, j - i - 1))) {
        text::append_utf8(out, *c);
        i = j + 1;
        continue;
      }
    }
    // Copies just the '&' and goes on with the next byte, so in "&&lt;" the second reference is
    // still found.
    out.push_back('&');
    ++i;
  }
  return out;
}

// Expects a run that failed the UTF-8 check. The index counts from the start of that run, not of
// the packet.
std::string utf8_fault(std::string_view run) {
  const auto c = text::check_utf8(run);
  if (c.error_len == 0)
    return fmt::format(
        "cannot decode input using UTF-8: incomplete utf-8 byte sequence from "
        "index {}",
        c.valid_up_to);
  return fmt::format(
      "cannot decode input using UTF-8: invalid utf-8 sequence of {} bytes from "
      "index {}",
      c.error_len, c.valid_up_to);
}

}  // namespace

std::optional<char32_t> resolve_reference(std::string_view name) {
  if (name == "lt") return U'<';
  if (name == "gt") return U'>';
  if (name == "amp") return U'&';
  if (name == "quot") return U'"';
  if (name == "apos") return U'\'';
  if (name.size() < 2 || name[0] != '#') return std::nullopt;
  std::string_view digits = name.substr(1);
  unsigned base = 10;
  if (digits[0] == 'x' || digits[0] == 'X') {
    base = 16;
    digits.remove_prefix(1);
  }
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : digits) {
    unsigned d = 0;
    if (c >= '0' && c <= '9')
      d = static_cast<unsigned>(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f')
      d = static_cast<unsigned>(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F')
      d = static_cast<unsigned>(c - 'A' + 10);
    else
      return std::nullopt;
    v = v * base + d;
    // Checked after each digit, so the next multiplication by at most 16 stays far inside 64 bits
    // however long the digit string is.
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  // This check and the next refuse what XML does not allow as a character: surrogates, U+FFFE,
  // U+FFFF and low control characters other than tab, line feed and carriage return. "#x41" passes
  // as 'A', "#0" gives none.
  if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF) || v == 0xFFFE || v == 0xFFFF)
    return std::nullopt;
  if (v < 0x20 && v != 0x09 && v != 0x0A && v != 0x0D) return std::nullopt;
  return static_cast<char32_t>(v);
}

std::expected<std::string, XmpError> qualify_name(std::string_view raw, const ScopeStack& scopes,
                                                  std::span<const Namespace> extra,
                                                  std::size_t& budget) {
  const std::size_t colon = raw.find(':');
  const std::string_view prefix =
      colon == std::string_view::npos ? std::string_view{} : raw.substr(0, colon);
  const std::string_view local = colon == std::string_view::npos ? raw : raw.substr(colon + 1);
  if (colon != std::string_view::npos && (prefix == "xmlns" || prefix == "xml"))
    return std::string(raw);
  const std::string* uri = nullptr;
  // Innermost scope first, and within a scope the last binding first, so a redeclared prefix hides
  // the outer one and the later of two duplicates on one element wins.
  for (auto s = scopes.rbegin(); s != scopes.rend() && !uri; ++s)
    for (auto b = s->rbegin(); b != s->rend(); ++b)
      if (b->first == prefix) {
        uri = &b->second;
        break;
      }
  // An undeclared prefix stays as written, so tiff:Make with no declaration still reads as
  // tiff:Make.
  if (!uri) return std::string(raw);
  for (const auto& ns : NAMESPACES)
    if (ns.uri == *uri) return fmt::format("{}:{}", ns.prefix, local);
  for (const auto& ns : extra)
    if (ns.uri == *uri) return fmt::format("{}:{}", ns.prefix, local);
  bool well_known = false;
  for (const auto& ns : NAMESPACES) well_known = well_known || ns.prefix == prefix;
  for (const auto& ns : extra) well_known = well_known || ns.prefix == prefix;
  if (well_known) {
    // A well-known prefix bound to a foreign URI must never read as the well-known namespace.
    const std::size_t need = 2 * uri->size() + local.size() + 3;
    // need is the exact length of the result: two hex digits per URI byte, the local name, and
    // three bytes for "Q{" and "}". A 10-byte URI with Make costs 27. The charge comes before any
    // building, because a short name used many times expands to the long form each time.
    if (budget < need) return std::unexpected(too_large());
    budget -= need;
    std::string out = "Q{";
    out.reserve(need);
    static constexpr char kHex[] = "0123456789abcdef";
    for (unsigned char c : *uri) {
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
    out.push_back('}');
    out.append(local);
    return out;
  }
  if (!prefix.empty()) return std::string(raw);
  return std::string(local);
}

}  // namespace xmp

std::expected<XmpPacket, XmpError> parse_xmp_packet(std::string_view text,
                                                    std::span<const xmp::Namespace> extra) {
  using xmp::malformed;
  using xmp::too_large;
  while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);

  std::vector<XmlElement> stack(1);  // the synthetic root, then the open elements
  xmp::ScopeStack scopes{{{"xml", std::string(xmp::XML_NAMESPACE)}}};
  // bindings counts the live scopes and falls when one closes; elements and budget run over the
  // whole packet and are not given back.
  std::size_t bindings = 1;
  std::size_t elements = 0;
  std::size_t budget = xmp::EXPANDED_NAME_BUDGET;

  // Needs an open element above the root. The element leaves the stack first, so that back() is
  // then its parent.
  const auto close_top = [&] {
    XmlElement done = std::move(stack.back());
    stack.pop_back();
    bindings -= scopes.back().size();
    scopes.pop_back();
    stack.back().children.push_back(std::move(done));
  };

  xml::Reader reader(text);
  while (true) {
    auto ev = reader.next();
    if (!ev) return std::unexpected(malformed(std::move(ev.error())));
    switch (ev->kind) {
      case xml::EventKind::StartTag:
      case xml::EventKind::EmptyTag: {
        if (++elements > xmp::MAX_ELEMENTS) return std::unexpected(too_large());
        // The size includes the root: with 64 elements open it is 65, so 64 levels pass and a 65th
        // fails, empty tags included.
        if (stack.size() > xmp::MAX_DEPTH) return std::unexpected(too_large());
        xmp::Scope scope;
        std::vector<std::pair<std::string, std::string>> kept;
        // Declarations are gathered before any name is resolved, since one may stand after the
        // attribute that uses it and also applies to the element's own name.
        for (const auto& a : xml::attributes(ev->body)) {
          std::string name = text::decode_lossy(a.name);
          std::string value = text::decode_lossy(a.value);
          if (name == "xmlns")
            scope.emplace_back("", std::move(value));
          else if (name.starts_with("xmlns:"))
            scope.emplace_back(name.substr(6), std::move(value));
          else
            kept.emplace_back(std::move(name), xmp::unescape_attribute(value));
        }
        bindings += scope.size();
        scopes.push_back(std::move(scope));
        // A name lookup may walk all live bindings, so this cap, which includes the bottom xml
        // binding, bounds its cost.
        if (bindings > xmp::MAX_NAMESPACE_BINDINGS) return std::unexpected(too_large());
        XmlElement el;
        auto name = xmp::qualify_name(text::decode_lossy(ev->name), scopes, extra, budget);
        if (!name) return std::unexpected(name.error());
        el.name = std::move(*name);
        for (auto& [n, v] : kept) {
          auto q = xmp::qualify_name(n, scopes, extra, budget);
          if (!q) return std::unexpected(q.error());
          el.attributes.emplace_back(std::move(*q), std::move(v));
        }
        if (ev->kind == xml::EventKind::StartTag) {
          stack.push_back(std::move(el));
        } else {
          // The reader sends no end event for an empty tag, so its scope closes here and the
          // element goes straight to its parent.
          bindings -= scopes.back().size();
          scopes.pop_back();
          stack.back().children.push_back(std::move(el));
        }
        break;
      }
      case xml::EventKind::EndTag:
        if (stack.size() > 1) close_top();
        break;
      case xml::EventKind::Text:
        // Strict for plain text, while names, attributes and CDATA are decoded lossily. Checking
        // run by run is enough: a run ends at '<' or '&', and neither byte occurs inside a valid
        // multi-byte sequence.
        if (!text::is_utf8(ev->body)) return std::unexpected(malformed(xmp::utf8_fault(ev->body)));
        stack.back().text.append(ev->body);
        break;
      case xml::EventKind::CData: stack.back().text += text::decode_lossy(ev->body); break;
      case xml::EventKind::Reference: {
        const std::string name = text::decode_lossy(ev->name);
        if (const auto c = xmp::resolve_reference(name))
          text::append_utf8(stack.back().text, *c);
        else
          stack.back().text += "&" + name + ";";
        break;
      }
      case xml::EventKind::Comment:
      case xml::EventKind::Declaration:
      case xml::EventKind::Instruction:
      case xml::EventKind::DocType: break;
      // Elements still open are no error; they close as if their end tags had come.
      case xml::EventKind::End: {
        while (stack.size() > 1) close_top();
        XmpPacket packet;
        std::size_t key_budget = xmp::PROPERTY_KEY_BUDGET;
        xmp::MergeState state;
        for (const XmlElement* d : xmp::collect_descriptions(stack.front())) {
          xmp::flatten_properties(*d, "", packet.properties, key_budget);
          XmpNode fields = xmp::struct_value(*d);
          for (auto& [k, v] : fields.fields) xmp::merge_field(packet.tree, state, k, std::move(v));
        }
        // Needs the map and the tree complete, so it follows the loop over the descriptions, which
        // share one key budget and one merge state.
        packet.record = xmp::collect_properties(packet.properties, packet.tree);
        return packet;
      }
    }
  }
}

}  // namespace tovira_metadata
