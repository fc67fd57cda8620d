// The tolerant XML reader as the packet parser sees it: each case is the content of one
// property element (or, with a leading '@', the value of one attribute) and the value that
// reaches the property map, or the failure.
#include "tovira/metadata/xml.h"

#include <gtest/gtest.h>

#include <string>

#include "tovira/metadata/xmp_packet.h"

namespace tovira_metadata {
namespace {

std::string outcome(const std::string& doc, const std::string& key) {
  const auto p = parse_xmp_packet(doc);
  if (!p) return "ERR:" + p.error().message();
  const auto it = p->properties.find(key);
  if (it == p->properties.end() || it->second.empty()) return "<none>";
  std::string all;
  for (const auto& v : it->second) all += (all.empty() ? "" : "|") + v;
  return all;
}

TEST(XmlReader, EdgeCases) {
  const std::string malformed = "ERR:XMP is not well-formed XML: ";
  const struct {
    std::string content, expected;
  } cases[] = {
      {"A &amp; B &copy; &#65;&#x42;&#0;", "A & B &copy; AB&#0;"},
      {"A & B", malformed + "unterminated reference at byte 24"},
      {"a&#9;b&#x+41;&#+66;&#xD800;&#x110000;&#xFFFE;&#1;", "a\tbAB&#xD800;&#x110000;&#xFFFE;&#1;"},
      {"x<![CDATA[a<b&c\xFF]]>y", "xa<b&c\xEF\xBF\xBDy"},
      {"a<!-- <p:v>not an element</p:v> -->b<?pi x?>c", "abc"},
      {"ab\xFF", malformed + "cannot decode input using UTF-8: invalid utf-8 sequence of 1 "
                             "bytes from index 2"},
      {"a\xE0\x80x", malformed + "cannot decode input using UTF-8: invalid utf-8 sequence of 1 "
                                 "bytes from index 1"},
      {"ab\xE2\x82", malformed + "cannot decode input using UTF-8: incomplete utf-8 byte "
                                 "sequence from index 2"},
      {"q&amp;\xF0\x9F\x98", malformed + "cannot decode input using UTF-8: incomplete utf-8 "
                                         "byte sequence from index 0"},
      {"a<!-- open", malformed + "unterminated comment at byte 23"},
      {"<![CDATA[x", malformed + "unterminated CDATA section at byte 22"},
      {"&e;", "&e;"},
      // Attribute values: only resolvable references change; invalid UTF-8 is replaced.
      {"@a&b;c &lt; d &foo; e&", "a&b;c < d &foo; e&"},
      {"@x\xFFy\xC3\xA9", "x\xEF\xBF\xBDy\xC3\xA9"},
      {"@ line\n\tbreak ", " line\n\tbreak "},
  };
  for (const auto& c : cases) {
    std::string doc;
    if (c.content.starts_with("@"))
      doc = "<rdf:Description p:v=\"" + c.content.substr(1) + "\"/>";
    else
      doc = "<rdf:Description><p:v>" + c.content + "</p:v></rdf:Description>";
    EXPECT_EQ(outcome(doc, "p:v"), c.expected) << c.content;
  }
}

TEST(XmlReader, StructureTolerance) {
  // End tags are not matched against their elements; the first closes the innermost.
  EXPECT_EQ(
      outcome("<rdf:Description><a:x><b:y>1</a:x></b:y><c:z>2</c:z></rdf:Description>", "c:z"),
      "2");
  EXPECT_EQ(outcome("<rdf:Description/></x>", "p:v"),
            "ERR:XMP is not well-formed XML: end tag with no open element at byte 18");
  // No DOCTYPE is interpreted: a declared entity stays a written-out reference.
  EXPECT_EQ(outcome("<!DOCTYPE x [<!ENTITY e \"boom\"> <!-- ] > -->]><rdf:Description>"
                    "<p:v>&e;</p:v></rdf:Description>",
                    "p:v"),
            "&e;");
  // Unreadable attributes are skipped, later ones still read; duplicates all kept.
  EXPECT_EQ(outcome("<rdf:Description p:a=unq p:b p:v='ok' p:v=\"two\" =\"x\"/>", "p:v"), "ok|two");
  EXPECT_EQ(outcome("<rdf:Description p:v=\"a>b\"/>", "p:v"), "a>b");
  // Unclosed elements are closed at the end of input.
  EXPECT_EQ(outcome("<rdf:Description><p:v>open", "p:v"), "open");
  EXPECT_EQ(outcome("<rdf:Description", "p:v"),
            "ERR:XMP is not well-formed XML: unterminated start tag at byte 0");
}

TEST(XmlReader, ReportsEventsInOrder) {
  xml::Reader r("<?xml version='1.0'?><a x='1'>t&amp;<b/></a>");
  std::string kinds;
  while (true) {
    const auto e = r.next();
    ASSERT_TRUE(e.has_value());
    kinds += std::to_string(static_cast<int>(e->kind)) + ",";
    if (e->kind == xml::EventKind::End) break;
  }
  // Declaration, StartTag, Text, Reference, EmptyTag, EndTag, End.
  EXPECT_EQ(kinds, "6,0,3,9,1,2,10,");
}

}  // namespace
}  // namespace tovira_metadata
