/*
 * Splits markup text into events without building a tree or copying text: names and bodies are
 * views into the input. Reader::next() picks the kind of markup from the byte at pos and moves pos
 * past the event just before returning it. A failing call changes neither pos nor depth, so
 * calling again repeats the same error. attributes() is a separate step over the body of a start
 * or empty tag, and finds quoted values by the same rule as the tag scan.
 */
#include "tovira/metadata/xml.h"

#include <fmt/format.h>

#include <algorithm>

namespace tovira_metadata::xml {
namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_ws(std::string_view s, std::size_t i) {
  while (i < s.size() && is_ws(s[i])) ++i;
  return i;
}

// End of a tag that starts at `from` (just after '<' or "</"): the position of its '>', honouring
// quoted values that follow '='. npos when the tag never ends.
std::size_t tag_end(std::string_view s, std::size_t from) {
  std::size_t i = from;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '>') return i;
    // A quote counts only as the first non-blank after '='. In b="x>y" the inner '>' is stepped
    // over, while a stray apostrophe elsewhere in the tag is an ordinary byte and cannot swallow
    // the rest of the input.
    if (c == '=') {
      const std::size_t j = skip_ws(s, i + 1);
      if (j < s.size() && (s[j] == '"' || s[j] == '\'')) {
        const std::size_t k = s.find(s[j], j + 1);
        if (k == std::string_view::npos) return std::string_view::npos;
        i = k + 1;
        continue;
      }
      // Resumes at the byte after the blanks, not past it, because it may itself be the closing
      // '>'.
      i = j;
      continue;
    }
    ++i;
  }
  return std::string_view::npos;
}

std::size_t name_end(std::string_view s, std::size_t i) {
  while (i < s.size() && !is_ws(s[i]) && s[i] != '/' && s[i] != '>') ++i;
  return i;
}

}  // namespace

std::expected<Event, std::string> Reader::next() {
  const std::string_view s = input;
  const std::size_t at = pos;
  if (at >= s.size()) return Event{EventKind::End, {}, {}, at};

  // The scan fails if '<', another '&' or the end comes before ';'. Blanks do not stop it, so "&
  // b;" gives a reference named " b".
  if (s[at] == '&') {
    std::size_t i = at + 1;
    while (i < s.size() && s[i] != ';' && s[i] != '&' && s[i] != '<') ++i;
    if (i >= s.size() || s[i] != ';')
      return std::unexpected(fmt::format("unterminated reference at byte {}", at));
    pos = i + 1;
    return Event{EventKind::Reference, s.substr(at + 1, i - at - 1), {}, at};
  }

  if (s[at] != '<') {
    std::size_t i = at;
    while (i < s.size() && s[i] != '<' && s[i] != '&') ++i;
    pos = i;
    return Event{EventKind::Text, {}, s.substr(at, i - at), at};
  }

  const std::string_view rest = s.substr(at);
  // The specific forms have to be tested before the catch-all for unknown markup, and all of them
  // before the start tag code, which takes whatever is left.
  if (rest.starts_with("<!--")) {
    // Searching after the opener keeps its two dashes from also serving as part of the closer.
    const std::size_t e = s.find("-->", at + 4);
    if (e == std::string_view::npos)
      return std::unexpected(fmt::format("unterminated comment at byte {}", at));
    pos = e + 3;
    return Event{EventKind::Comment, {}, s.substr(at + 4, e - at - 4), at};
  }
  if (rest.starts_with("<![CDATA[")) {
    const std::size_t e = s.find("]]>", at + 9);
    if (e == std::string_view::npos)
      return std::unexpected(fmt::format("unterminated CDATA section at byte {}", at));
    pos = e + 3;
    return Event{EventKind::CData, {}, s.substr(at + 9, e - at - 9), at};
  }
  if (rest.starts_with("<!DOCTYPE")) {
    // Skipped whole: brackets of an internal subset nest, quotes hide '>' and brackets.
    std::size_t i = at + 9;
    int brackets = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '"' || c == '\'') {
        const std::size_t k = s.find(c, i + 1);
        if (k == std::string_view::npos) break;
        i = k + 1;
        continue;
      }
      if (c == '[') ++brackets;
      // An unmatched ']' is ignored; a negative count would keep the final '>' from being
      // accepted.
      if (c == ']' && brackets > 0) --brackets;
      if (c == '>' && brackets == 0) {
        pos = i + 1;
        return Event{EventKind::DocType, {}, s.substr(at, i + 1 - at), at};
      }
      ++i;
    }
    return std::unexpected(fmt::format("unterminated DOCTYPE at byte {}", at));
  }
  if (rest.starts_with("<!")) return std::unexpected(fmt::format("unknown markup at byte {}", at));
  if (rest.starts_with("<?")) {
    const std::size_t e = s.find("?>", at + 2);
    if (e == std::string_view::npos)
      return std::unexpected(fmt::format("unterminated processing instruction at byte {}", at));
    pos = e + 2;
    const std::string_view body = s.substr(at + 2, e - at - 2);
    const std::size_t ne = name_end(body, 0);
    const bool decl = body.substr(0, ne) == "xml";
    return Event{decl ? EventKind::Declaration : EventKind::Instruction, body.substr(0, ne), body,
                 at};
  }
  if (rest.starts_with("</")) {
    const std::size_t e = s.find('>', at + 2);
    if (e == std::string_view::npos)
      return std::unexpected(fmt::format("unterminated end tag at byte {}", at));
    // End tags match by count alone: with a opened and then b, an end tag named a closes b and
    // leaves a open.
    if (depth == 0)
      return std::unexpected(fmt::format("end tag with no open element at byte {}", at));
    --depth;
    pos = e + 1;
    const std::size_t n0 = skip_ws(s, at + 2);
    const std::size_t n1 = std::min(name_end(s, n0), e);
    return Event{EventKind::EndTag, s.substr(n0, n1 - n0), {}, at};
  }

  const std::size_t e = tag_end(s, at + 1);
  if (e == std::string_view::npos)
    return std::unexpected(fmt::format("unterminated start tag at byte {}", at));
  const std::size_t n1 = std::min(name_end(s, at + 1), e);
  if (n1 == at + 1) return std::unexpected(fmt::format("missing element name at byte {}", at));
  std::string_view body = s.substr(n1, e - n1);
  pos = e + 1;
  // A final '/' belongs to the tag even after an unquoted value, as in b=c/. No end tag follows,
  // so depth stays as it is.
  if (!body.empty() && body.back() == '/') {
    body.remove_suffix(1);
    return Event{EventKind::EmptyTag, s.substr(at + 1, n1 - at - 1), body, at};
  }
  ++depth;
  return Event{EventKind::StartTag, s.substr(at + 1, n1 - at - 1), body, at};
}

std::vector<Attribute> attributes(std::string_view s) {
  std::vector<Attribute> out;
  std::size_t i = 0;
  while (true) {
    i = skip_ws(s, i);
    if (i >= s.size()) break;
    const std::size_t start = i;
    while (i < s.size() && !is_ws(s[i]) && s[i] != '=') ++i;
    const std::string_view name = s.substr(start, i - start);
    std::size_t j = skip_ws(s, i);
    if (j >= s.size() || s[j] != '=') {
      // A bare word: not an attribute; the next word may be one.
      if (name.empty()) i = j + 1;
      // i already stands after the word, so the loop advances; in a b="1" the word a is dropped
      // and b is read.
      continue;
    }
    j = skip_ws(s, j + 1);
    if (j < s.size() && (s[j] == '"' || s[j] == '\'')) {
      const std::size_t k = s.find(s[j], j + 1);
      if (k == std::string_view::npos) break;
      // A value with no name before its '=' is dropped, yet its quotes are still consumed so that
      // its content is not read as further attributes.
      if (!name.empty()) out.push_back({name, s.substr(j + 1, k - j - 1)});
      i = k + 1;
      continue;
    }
    // Unquoted value: skip it as one word.
    while (j < s.size() && !is_ws(s[j])) ++j;
    i = j;
  }
  return out;
}

}  // namespace tovira_metadata::xml
