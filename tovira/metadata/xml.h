// A small tolerant XML pull reader for XMP packets. XMP in the wild is often not well-formed, and
// the packet parser needs behaviour no XML library offers together: end-tag names are not matched
// against the element they close, character data is delivered untrimmed, general and character
// references are reported as events of their own, and no DOCTYPE is ever interpreted (so no entity
// is declared or expanded). The reader only splits bytes into events and views into the input;
// decoding, namespaces and the tree are the packet parser's work.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tovira_metadata::xml {

enum class EventKind {
  StartTag,     // name, body = the attribute text
  EmptyTag,     // <name .../>, one event; name, body = the attribute text
  EndTag,       // name as written (never compared)
  Text,         // body = character data up to the next '<' or '&', untrimmed
  CData,        // body = the section's content
  Comment,      // body = the comment's content
  Declaration,  // <?xml ...?>
  Instruction,  // any other <?...?>
  DocType,      // <!DOCTYPE ...>, skipped whole, internal subset included
  Reference,    // name = the text between '&' and ';'
  End,          // end of input
};

struct Event {
  EventKind kind = EventKind::End;
  std::string_view name;
  std::string_view body;
  std::size_t position = 0;  // byte offset of the event in the input
};

struct Attribute {
  std::string_view name;
  std::string_view value;  // raw, between the quotes
};

struct Reader {
  std::string_view input;
  std::size_t pos = 0;
  std::size_t depth = 0;  // open start tags

  explicit Reader(std::string_view in) : input(in) {}

  // The next event, or a description of the fault: a reference without its ';' before the next
  // '&' or '<', an end tag with nothing open, unterminated or unknown markup.
  std::expected<Event, std::string> next();
};

// The attributes of a tag body in order, duplicates kept; an attribute that cannot be read
// (no '=', unquoted value) is skipped and reading goes on with the next.
std::vector<Attribute> attributes(std::string_view body);

}  // namespace tovira_metadata::xml
