/*
 * Feeds whole XMP documents to parse_xmp_packet() and checks the results it returns together: a
 * flat map of property paths, a tree of nodes and a typed photo record. wrap() adds the usual
 * envelope, parse_ok() reports a failed parse, and values() reads one key of the map. The map and
 * the tree treat the same input differently in places, and the view tests pin those differences
 * down. Other tests probe the limits, often with bare or unclosed tags, which the reader accepts.
 */
#include <gtest/gtest.h>

#include <string>

#include "tovira/metadata/xmp_packet.h"
#include "tovira/metadata/xmp_properties.h"

namespace tovira_metadata {
namespace {

using Kind = XmpNode::Kind;

const std::string kRdf = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";

std::string wrap(const std::string& body, const std::string& ns = "") {
  return "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"" + kRdf + "\" " + ns + ">" +
         body + "</rdf:RDF></x:xmpmeta>";
}

// A failure is recorded without stopping the test, and an empty packet stands in for the result.
XmpPacket parse_ok(const std::string& doc) {
  auto p = parse_xmp_packet(doc);
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().message());
  return p ? std::move(*p) : XmpPacket{};
}

// The marker separates a missing key from one that is present with an empty list, as dc:subject is
// below.
std::vector<std::string> values(const XmpPacket& p, const std::string& key) {
  const auto it = p.properties.find(key);
  return it == p.properties.end() ? std::vector<std::string>{"<absent>"} : it->second;
}

TEST(XmpPacket, EmptyAndWrapperOnlyTexts) {
  for (const std::string& doc :
       {std::string(""),
        std::string("\xEF\xBB\xBF\xEF\xBB\xBF\xEF\xBB\xBF<?xml version"
                    "=\"1.0\"?>\n<!-- c -->  "),
        std::string("<?xpacket begin=''?><x:xmpmeta/><?xpacket end='w'?>")}) {
    const auto p = parse_ok(doc);
    EXPECT_TRUE(p.properties.empty());
    EXPECT_TRUE(p.tree.empty());
    EXPECT_EQ(p.record, PhotoMetadata{});
  }
  const auto p = parse_ok("\xEF\xBB\xBF\xEF\xBB\xBF\xEF\xBB\xBF" +
                          wrap("<rdf:Description xmlns:xmp='http://ns.adobe.com/xap/1.0/' "
                               "xmp:Rating='3'/>"));
  EXPECT_EQ(p.record.rating, 3);
}

TEST(XmpPacket, NamespacesAreCanonical) {
  const std::string tiff_uri = "http://ns.adobe.com/tiff/1.0/";
  auto p = parse_ok(wrap("<rdf:Description xmlns:T=\"" + tiff_uri + "\" T:Make=\"Canon\"/>"));
  EXPECT_EQ(values(p, "tiff:Make"), std::vector<std::string>{"Canon"});
  EXPECT_EQ(p.record.make, "Canon");

  // A well-known prefix bound to a foreign URI is expanded, never read as the real namespace.
  p = parse_ok(wrap("<rdf:Description xmlns:tiff=\"urn:x\" tiff:Make=\"Canon\"/>"));
  ASSERT_EQ(p.properties.size(), 1u);
  // The foreign URI goes into the key as hex, two digits a byte: urn:x is 75 72 6e 3a 78. The key
  // thus cannot match tiff:Make, and the record stays without a make.
  EXPECT_EQ(p.properties.begin()->first, "Q{75726e3a78}Make");
  EXPECT_FALSE(p.record.make);

  // Unbound prefixes pass through, so an undeclared rdf:Description is still a description;
  // a foreign prefix bound to a foreign URI stays as written; the default namespace applies to
  // unprefixed attributes; xap is the XMP basic namespace under another prefix.
  p = parse_ok("<rdf:Description foo:bar='1' xmlns:foo='urn:foo'><a xmlns='" + tiff_uri +
               "' Model='M'/><xap:CreatorTool xmlns:xap='http://ns.adobe.com/xap/1.0/'>ed"
               "</xap:CreatorTool></rdf:Description>");
  EXPECT_EQ(values(p, "foo:bar"), std::vector<std::string>{"1"});
  // The default namespace names both the element and its attribute here, though standard XML
  // namespaces leave unprefixed attributes without one. The attribute becomes a field, hence the
  // two-part path.
  EXPECT_EQ(values(p, "tiff:a/tiff:Model"), std::vector<std::string>{"M"});
  EXPECT_EQ(p.record.software, "ed");

  // The caller's extra namespaces extend the table.
  const xmp::Namespace extra[] = {xmp::SD_NAMESPACE};
  const auto sd =
      parse_xmp_packet(wrap("<rdf:Description xmlns:s=\"" + std::string(xmp::SD_NAMESPACE_URI) +
                            "\" s:settings=\"{}\"/>"),
                       extra);
  ASSERT_TRUE(sd);
  EXPECT_EQ(values(*sd, "sd:settings"), std::vector<std::string>{"{}"});
  EXPECT_TRUE(std::string(xmp::SD_NAMESPACE_URI).ends_with("/sd/1.0/"));
}

TEST(XmpPacket, LimitsFailWholePacket) {
  // The tags are left unclosed, so n of them nest n deep; 64 levels pass and 65 fail.
  const auto nest = [](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += "<a>";
    return s;
  };
  EXPECT_TRUE(parse_xmp_packet(nest(64)));
  auto e = parse_xmp_packet(nest(65));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "XMP packet too deeply nested or too large");
  // An empty element at level 65 counts as well.
  EXPECT_FALSE(parse_xmp_packet(nest(64) + "<b/>"));

  // Siblings do not add depth, so the element count alone decides.
  std::string many;
  for (std::size_t i = 0; i < xmp::MAX_ELEMENTS; ++i) many += "<a/>";
  EXPECT_TRUE(parse_xmp_packet(many));
  EXPECT_FALSE(parse_xmp_packet(many + "<a/>"));

  // The start index gives the second tag prefixes of its own. Declarations of all open elements
  // are counted together: 300 + 211 = 511 passes, while 512 fails although neither tag holds that
  // many.
  const auto decls = [](std::size_t from, std::size_t n) {
    std::string s = "<a";
    for (std::size_t i = from; i < from + n; ++i) s += " xmlns:p" + std::to_string(i) + "='u'";
    return s + ">";
  };
  EXPECT_TRUE(parse_xmp_packet(decls(0, 300) + decls(300, 211)));
  EXPECT_FALSE(parse_xmp_packet(decls(0, 300) + decls(300, 212)));
  // Declarations of closed elements no longer count.
  EXPECT_TRUE(parse_xmp_packet(decls(0, 300) + "</a>" + decls(300, 300)));

  // A foreign URI on a well-known prefix is written out in hex, so this one would make a key of
  // over 8 million characters. The whole packet is refused instead.
  const std::string huge_uri(4194304, 'a');
  EXPECT_FALSE(parse_xmp_packet("<rdf:Description xmlns:tiff='" + huge_uri + "' tiff:Make='x'/>"));
}

TEST(XmpViews, MapAndTreeFollowRdfConventions) {
  const auto p = parse_ok(wrap(R"(
  <rdf:Description xmlns:exif="http://ns.adobe.com/exif/1.0/"
      xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:xmp="http://ns.adobe.com/xap/1.0/"
      xmlns:t="urn:t" xmp:Label=" 5 ">
    <exif:Flash exif:Fired="False" exif:Mode="2"/>
    <dc:title><rdf:Alt><rdf:li xml:lang="de">Hallo</rdf:li>
      <rdf:li xml:lang="x-default">Hello</rdf:li></rdf:Alt></dc:title>
    <dc:subject><rdf:Bag/></dc:subject>
    <xmp:Rating> 5 </xmp:Rating>
    <t:lang xml:lang="en" t:extra="e">abc</t:lang>
    <t:nested><t:inner>x</t:inner></t:nested>
    <t:desc><rdf:Description t:f="1"/></t:desc>
  </rdf:Description>
  <rdf:Description xmlns:t="urn:t" xmlns:xmp="http://ns.adobe.com/xap/1.0/" t:blank="v"
      xmp:Rating="2"><t:blank2>  </t:blank2></rdf:Description>
  <rdf:Description xmlns:t="urn:t" t:blank2="now"/>)"));
  // Attributes on an otherwise empty element become fields under its path. The element gets no
  // entry of its own in the map, but the tree holds a struct with both.
  EXPECT_EQ(values(p, "exif:Flash/exif:Fired"), std::vector<std::string>{"False"});
  EXPECT_EQ(values(p, "exif:Flash/exif:Mode"), std::vector<std::string>{"2"});
  EXPECT_FALSE(p.properties.contains("exif:Flash"));
  const XmpNode& flash = p.tree.at("exif:Flash");
  ASSERT_EQ(flash.kind, Kind::Struct);
  EXPECT_EQ(flash.fields.size(), 2u);

  // The map moves the x-default text to the front, and the record's title agrees with it. The tree
  // keeps document order, so text() gives the German entry.
  EXPECT_EQ(values(p, "dc:title"), (std::vector<std::string>{"Hello", "Hallo"}));
  EXPECT_EQ(p.tree.at("dc:title").kind, Kind::Array);
  EXPECT_EQ(p.tree.at("dc:title").text(), "Hallo");
  EXPECT_EQ(p.record.title, "Hello");

  // An empty container still leaves its key, with no values, and an array node with no items.
  EXPECT_TRUE(values(p, "dc:subject").empty());
  EXPECT_EQ(p.tree.at("dc:subject").kind, Kind::Array);
  EXPECT_TRUE(p.tree.at("dc:subject").items.empty());

  // Element form trimmed, attribute form untrimmed; both Rating values listed in order; the
  // tree keeps the first with content.
  EXPECT_EQ(values(p, "xmp:Rating"), (std::vector<std::string>{"5", "2"}));
  EXPECT_EQ(values(p, "xmp:Label"), std::vector<std::string>{" 5 "});
  // text() gives the trimmed value even where the map keeps the spaces.
  EXPECT_EQ(p.tree.at("xmp:Label").text(), "5");
  EXPECT_EQ(p.tree.at("xmp:Rating").text(), "5");

  EXPECT_EQ(values(p, "t:lang"), std::vector<std::string>{"abc"});
  // The extra attribute turns the node into a struct, yet the map still lists the text abc.
  // xml:lang does not count as a field, which leaves one.
  const XmpNode& lang = p.tree.at("t:lang");
  ASSERT_EQ(lang.kind, Kind::Struct);
  ASSERT_EQ(lang.fields.size(), 1u);
  EXPECT_TRUE(lang.field("t:extra"));

  // An element with a child element is listed with an empty string, unlike exif:Flash above, which
  // has attributes only.
  EXPECT_EQ(values(p, "t:nested"), std::vector<std::string>{""});
  ASSERT_NE(p.tree.at("t:nested").field("t:inner"), nullptr);

  // A nested description appears only under the path of its property.
  EXPECT_EQ(values(p, "t:desc/t:f"), std::vector<std::string>{"1"});
  EXPECT_FALSE(p.properties.contains("t:f"));

  // A blank retained value is replaced by a later one with content.
  EXPECT_EQ(p.tree.at("t:blank2").text(), "now");
}

TEST(XmpViews, RegionsNestingInBothViews) {
  // The two list items use different spellings of a structure, an inner rdf:Description and
  // parseType Resource, and both must end up as regions.
  const auto p = parse_ok(wrap(R"(<rdf:Description
      xmlns:mwg-rs="http://www.metadataworkinggroup.com/schemas/regions/"
      xmlns:stDim="http://ns.adobe.com/xap/1.0/sType/Dimensions#"
      xmlns:stArea="http://ns.adobe.com/xmp/sType/Area#">
    <mwg-rs:Regions rdf:parseType="Resource">
      <mwg-rs:AppliedToDimensions stDim:w="4000" stDim:h="3000" stDim:unit="pixel"/>
      <mwg-rs:RegionList><rdf:Bag>
        <rdf:li><rdf:Description mwg-rs:Name="Ana" mwg-rs:Type="Face">
          <mwg-rs:Area stArea:x="0.5" stArea:y="0.5" stArea:w="0.2" stArea:h="0.4"/>
        </rdf:Description></rdf:li>
        <rdf:li rdf:parseType="Resource"><mwg-rs:Type>Pet</mwg-rs:Type>
          <mwg-rs:Area stArea:x="2000" stArea:y="1500" stArea:w="400" stArea:h="300"
            stArea:unit="Pixel"/></rdf:li>
      </rdf:Bag></mwg-rs:RegionList>
    </mwg-rs:Regions></rdf:Description>)"));
  EXPECT_EQ(values(p, "mwg-rs:Regions/mwg-rs:AppliedToDimensions/stDim:w"),
            std::vector<std::string>{"4000"});
  // Each structured item adds one empty string under the list's key.
  EXPECT_EQ(values(p, "mwg-rs:Regions/mwg-rs:RegionList"), (std::vector<std::string>{"", ""}));
  const XmpNode& regions = p.tree.at("mwg-rs:Regions");
  ASSERT_EQ(regions.kind, Kind::Struct);
  EXPECT_EQ(regions.field("mwg-rs:AppliedToDimensions")->kind, Kind::Struct);
  EXPECT_EQ(regions.field("mwg-rs:RegionList")->kind, Kind::Array);
  ASSERT_EQ(p.record.regions.size(), 2u);
  EXPECT_EQ(p.record.regions[0].name, "Ana");
  EXPECT_EQ(p.record.regions[0].kind.type, RegionKind::Type::Face);
  EXPECT_DOUBLE_EQ(p.record.regions[0].left, 0.4);
  EXPECT_DOUBLE_EQ(p.record.regions[0].top, 0.3);
  EXPECT_EQ(p.record.regions[1].kind.type, RegionKind::Type::Pet);
  // Pixel units are scaled by the applied width: (2000 + 400 / 2) / 4000 is 0.55.
  EXPECT_DOUBLE_EQ(p.record.regions[1].right, 0.55);
}

TEST(XmpViews, BudgetsAndWalkLimit) {
  // Keys past the key budget are left out of the map; the tree is complete.
  const std::string name(1000, 'k');
  std::string body;
  // The number makes each key distinct. The end tag omits it, which works because end tags are not
  // matched by name.
  for (int i = 0; i < 1100; ++i) body += "<t:" + name + std::to_string(i) + ">v</t:" + name + ">";
  const auto p = parse_ok("<rdf:Description xmlns:t='urn:t'>" + body + "</rdf:Description>");
  // Keys are a little over 1000 characters long, and the budget runs out somewhere between 1000
  // and 1100 of them.
  EXPECT_LT(p.properties.size(), 1100u);
  EXPECT_GT(p.properties.size(), 1000u);
  EXPECT_EQ(p.tree.size(), 1100u);

  // A struct whose own key takes nearly the whole budget: its many fields no longer fit, and
  // none of them costs a copy of the long prefix.
  const std::string long_name = "t:" + std::string(1000000, 'n');
  std::string fields;
  for (int i = 0; i < 20000; ++i) fields += "<t:f/>";
  const auto q = parse_ok("<rdf:Description xmlns:t='urn:t'><" + long_name +
                          " rdf:parseType='Resource'>" + fields + "</" + long_name +
                          "><t:short>s</t:short></rdf:Description>");
  // A key that does not fit is skipped without ending the map, so this later short one still gets
  // in.
  EXPECT_EQ(values(q, "t:short"), std::vector<std::string>{"s"});
  EXPECT_EQ(q.properties.size(), 1u);
  // The 20000 equal names merge into a single field.
  EXPECT_EQ(q.tree.at(long_name).fields.size(), 1u);

  // The walk returns true when the tree is over its limit, so 200001 children give true and 1000
  // give false; blank text nodes count too.
  XmpNode big = XmpNode::make_array(std::vector<XmpNode>(200001, XmpNode::make_text(" ")));
  EXPECT_TRUE(walk_metadata_tree(big));
  big.items.resize(1000);
  EXPECT_FALSE(walk_metadata_tree(big));
}

}  // namespace
}  // namespace tovira_metadata
