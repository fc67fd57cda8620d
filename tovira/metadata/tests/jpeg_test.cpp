#include <gtest/gtest.h>

#include "fixtures.h"
#include "tovira/metadata/jpeg_segments.h"

namespace tovira_metadata::container {
namespace {

using meta_test::be32s;
using meta_test::ByteVec;
using meta_test::ext_xmp;
using meta_test::Jpeg;
using meta_test::str;
using meta_test::xmp_app1;

const std::string kExif{"Exif\0\0", 6};
const std::string kGuidA = "0123456789ABCDEF0123456789ABCDEF";
const std::string kGuidB = "FEDCBA9876543210FEDCBA9876543210";

std::string icc(int seq, int count, std::string_view data) {
  return std::string{"ICC_PROFILE\0", 12} + char(seq) + char(count) + std::string(data);
}

std::string packet_with_guid(const std::string& guid) {
  return "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
         "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
         "xmlns:xmpNote='http://ns.adobe.com/xmp/note/' xmpNote:HasExtendedXMP='" +
         guid + "'/></rdf:RDF></x:xmpmeta>";
}

TEST(JpegSegments, FirstBlobsWinAndWalkModes) {
  Jpeg j;
  j.seg(0xE1, kExif + std::string("II*\0first", 9)).seg(0xE1, kExif + "second");
  j.seg(0xE1, xmp_app1("<a/>")).seg(0xE1, xmp_app1("<b/>"));
  j.raw("\xFF\xFF\xFF");  // fill bytes
  j.seg(0xC0, std::string("\x08\x00\x10\x00\x20\x03", 6));
  j.raw("zz");  // stray bytes: strict stops here, lenient goes on
  j.seg(0xEE, std::string("Adobe\0\0\0\0\0\0\x01", 12));
  j.seg(0xDA, std::string("\x03rest", 5));
  const auto blobs = jpeg_blobs(j.b);
  EXPECT_EQ(str(*blobs.exif), std::string("II*\0first", 9));
  EXPECT_EQ(blobs.xmp, "<a/>");
  const auto facts = read_jpeg(j.b);
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->app1_count, 4u);
  EXPECT_EQ(facts->exif_offset, 2u + 10u);
  EXPECT_EQ(facts->width, 32u);
  EXPECT_EQ(facts->height, 16u);
  EXPECT_EQ(facts->components, 3);
  EXPECT_EQ(facts->sof_marker, 0xC0);
  EXPECT_TRUE(facts->adobe_seen);
  EXPECT_EQ(facts->adobe_transform, 1);
  EXPECT_EQ(facts->scan_components, 3);

  // "Exif" and a NUL alone: an empty block in strict mode, nothing in lenient mode.
  Jpeg e;
  e.seg(0xE1, std::string("Exif\0", 5)).seg(0xDA, "x");
  EXPECT_EQ(jpeg_blobs(e.b).exif, ByteVec{});
  EXPECT_FALSE(read_jpeg(e.b)->exif);

  // A length field below 2 refuses the stream for the decoders.
  Jpeg bad;
  bad.raw(std::string("\xFF\xDB\x00\x01", 4)).seg(0xDA, "x");
  EXPECT_FALSE(read_jpeg(bad.b));
  EXPECT_FALSE(read_jpeg(meta_test::bytes("GIF89a")));
  EXPECT_EQ(jpeg_blobs(meta_test::bytes("GIF89a")), ContainerMetadata{});
}

TEST(JpegSegments, IccChunksAndPhotoshopIptc) {
  Jpeg j;
  j.seg(0xE2, icc(2, 2, "BBB")).seg(0xE2, icc(1, 2, "AA"));
  EXPECT_EQ(str(*jpeg_blobs(j.b).icc_profile), "AABBB");
  for (const auto& second : {icc(1, 2, "A2"), icc(0, 2, "x"), icc(3, 2, "x"), icc(2, 3, "x")}) {
    Jpeg k;
    k.seg(0xE2, icc(1, 2, "AA")).seg(0xE2, second);
    const auto f = read_jpeg(k.b);
    EXPECT_TRUE(f->icc_broken);
    EXPECT_FALSE(f->icc_profile);
  }
  Jpeg missing;
  missing.seg(0xE2, icc(1, 2, "AA"));
  EXPECT_TRUE(read_jpeg(missing.b)->icc_broken);
  // A chunk in a segment that claims more bytes than remain is broken.
  Jpeg cut;
  cut.seg(0xE2, icc(1, 1, "AA"));
  cut.b[5] += 10;
  EXPECT_TRUE(read_jpeg(cut.b)->icc_broken);

  // The first resource is not IPTC; an odd-sized one is followed at the next even offset.
  std::string psir = "8BIM\x03\xED" + std::string("\x00\x00", 2) + be32s(3) + "abc" + '\0';
  psir += "8BIM\x04\x04" + std::string("\x01X", 2) + be32s(2) + "IP";
  Jpeg p;
  p.seg(0xED, std::string("Photoshop 3.0\0", 14) + psir);
  EXPECT_EQ(str(*jpeg_blobs(p.b).iptc), "IP");
}

TEST(JpegSegments, ExtendedXmpByReference) {
  const auto run = [](const std::string& main_guid, std::initializer_list<std::string> chunks,
                      const std::string& tail = "") {
    Jpeg j;
    j.seg(0xE1, xmp_app1(packet_with_guid(main_guid)));
    for (const auto& c : chunks) j.seg(0xE1, c);
    j.raw(tail);
    return jpeg_blobs(j.b);
  };
  auto r =
      run("0123456789abcdef0123456789abcdef",
          {ext_xmp(kGuidA, 6, 3, "def"), ext_xmp(kGuidB, 1, 0, "z"), ext_xmp(kGuidA, 6, 0, "abc")});
  EXPECT_EQ(r.extended_xmp, "abcdef");
  EXPECT_EQ(r.extended_xmp_guid, kGuidA);
  EXPECT_FALSE(r.extended_xmp_error);

  const struct {
    std::vector<std::string> chunks;
    const char* error;
  } errors[] = {
      {{ext_xmp(kGuidA, 6, 0, "abc"), ext_xmp(kGuidA, 6, 0, "abc")},
       "Extended XMP chunks have a gap, an overlap or a repeated offset"},
      {{ext_xmp(kGuidA, 20000000, 0, "abc")}, "Extended XMP is larger than 16 MiB"},
      {{ext_xmp(kGuidA, 6, 0, "abc")},
       "Extended XMP chunks do not cover their declared full length"},
      {{ext_xmp(kGuidA, 3, 0, "abc"), ext_xmp(kGuidA, 4, 3, "d")},
       "Extended XMP chunks declare different full lengths"},
      {{ext_xmp(kGuidA, 2, 0, "\xFF\xFE")}, "Extended XMP is not UTF-8"},
      {{ext_xmp(kGuidB, 3, 0, "abc")}, "the referenced Extended XMP is missing"},
      {{std::string("http://ns.adobe.com/xmp/extension/\0", 35) + kGuidA + "abc"},
       "Extended XMP APP1 header is truncated"},
  };
  for (const auto& e : errors) {
    Jpeg j;
    j.seg(0xE1, xmp_app1(packet_with_guid(kGuidA)));
    // One full chunk first so that step 1 collects something even when the later ones are short.
    for (const auto& c : e.chunks) j.seg(0xE1, c);
    if (e.chunks.size() == 1 && e.chunks[0].size() < 75) j.seg(0xE1, ext_xmp(kGuidB, 1, 0, "z"));
    r = jpeg_blobs(j.b);
    EXPECT_EQ(r.extended_xmp_error, e.error);
    EXPECT_FALSE(r.extended_xmp);
    EXPECT_FALSE(r.extended_xmp_guid);
  }

  // A chunk whose segment runs past the stream.
  Jpeg cut;
  cut.seg(0xE1, xmp_app1(packet_with_guid(kGuidA))).seg(0xE1, ext_xmp(kGuidA, 3, 0, "abc"));
  cut.b[cut.b.size() - 78 - 1] += 5;
  EXPECT_EQ(jpeg_blobs(cut.b).extended_xmp_error, "Extended XMP APP1 segment is truncated");

  // Chunks after the scan do not count.
  r = run(kGuidA, {}, std::string("\xFF\xDA\x00\x02", 4) + "\xFF\xE1" + "junk");
  EXPECT_FALSE(r.extended_xmp);
  EXPECT_FALSE(r.extended_xmp_error);
}

TEST(JpegSegments, ExtendedXmpChunkLimitAndFallback) {
  // Past 4,096 referenced chunks the join is refused.
  Jpeg many;
  many.seg(0xE1, xmp_app1(packet_with_guid(kGuidA)));
  for (std::uint32_t i = 0; i < 4097; ++i) many.seg(0xE1, ext_xmp(kGuidA, 4097, i, "x"));
  auto r = jpeg_blobs(many.b);
  EXPECT_EQ(r.extended_xmp_error, "Extended XMP has too many chunks");
  EXPECT_FALSE(r.extended_xmp);

  // Without a usable reference all chunks are joined, bounded only by the file.
  Jpeg loose;
  loose.seg(0xE1, xmp_app1("<x:xmpmeta/>"));
  for (std::uint32_t i = 0; i < 5000; ++i) loose.seg(0xE1, ext_xmp(kGuidB, 5000, 4999 - i, "y"));
  r = jpeg_blobs(loose.b);
  EXPECT_FALSE(r.extended_xmp_error);
  EXPECT_EQ(r.extended_xmp, std::string(5000, 'y'));
  EXPECT_EQ(r.extended_xmp_guid, kGuidB);

  // Mixed GUIDs: joined anyway, but no GUID reported; a malformed reference falls back too.
  Jpeg mixed;
  mixed.seg(0xE1, xmp_app1(packet_with_guid("not-a-guid")));
  mixed.seg(0xE1, ext_xmp(kGuidB, 2, 1, "\xFF")).seg(0xE1, ext_xmp(kGuidA, 2, 0, "a"));
  r = jpeg_blobs(mixed.b);
  EXPECT_EQ(r.extended_xmp, "a\xEF\xBF\xBD");
  EXPECT_FALSE(r.extended_xmp_guid);
  EXPECT_FALSE(r.extended_xmp_error);
}

}  // namespace
}  // namespace tovira_metadata::container
