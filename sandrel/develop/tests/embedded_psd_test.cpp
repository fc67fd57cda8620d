/*
 * Checks that EXIF and XMP are picked out of the image resources of a Photoshop document.
 * photoshop wraps the given id and data pairs in a minimal file, which goes to metadata_blocks
 * and, in the readable case, to read. Damaged or ambiguous resources must give empty blocks.
 */
#include <gtest/gtest.h>

#include "files.h"
#include "sandrel/develop/embedded_xmp.h"
#include "tovira/psd/tests/psd_builder.h"

namespace sandrel_develop::embedded_xmp {
namespace {

using namespace develop_test;

ByteVec photoshop(const std::vector<std::pair<std::uint16_t, std::string>>& resources) {
  psd_test::Doc d;
  d.width = d.height = 1;
  d.planes = {{1}, {2}, {3}};
  for (const auto& [id, data] : resources)
    psd_test::put(d.resources, psd_test::resource(id, psd_test::Buf(data.begin(), data.end())));
  return d.bytes();
}

TEST(EmbeddedPsd, ExifAndXmpResourcesAreTheBlocks) {
  const std::string tiff_bytes = exif_block({6, 4000, 3000, "Cam", {}});
  const std::string packet = xmp_packet("<xmp:Rating>3</xmp:Rating>");
  // The six-byte header before the TIFF bytes and the three NULs after the packet must be gone
  // from the blocks. The explicit length 6 keeps the NULs that a plain literal would lose.
  const ByteVec file = photoshop({{1000, "other"},
                                  {1058, std::string("Exif\0\0", 6) + tiff_bytes},
                                  {1060, packet + std::string(3, '\0')}});
  const MetadataBlocks blocks = metadata_blocks(file);
  ASSERT_TRUE(blocks.exif);
  EXPECT_EQ(str(*blocks.exif), tiff_bytes);
  EXPECT_EQ(blocks.xmp, packet);
  EXPECT_FALSE(blocks.iptc);
  const EmbeddedMetadata m = read(file);
  EXPECT_EQ(m.orientation, 5);
  EXPECT_EQ(m.rating, 3);
}

// Nothing is salvaged: the doubled EXIF resource also costs the file its valid XMP packet.
TEST(EmbeddedPsd, UnreadableResourcesGiveNoBlocks) {
  const std::string packet = xmp_packet("<xmp:Rating>3</xmp:Rating>");
  // Two EXIF resources, an XMP packet that is not UTF-8, a section cut inside a block.
  EXPECT_EQ(metadata_blocks(photoshop({{1058, "a"}, {1058, "b"}, {1060, packet}})), MetadataBlocks{});
  // 0xC3 opens a two-byte sequence that 0x28 cannot continue.
  EXPECT_EQ(metadata_blocks(photoshop({{1060, "\xC3\x28"}})), MetadataBlocks{});
  ByteVec cut = photoshop({{1060, packet}});
  cut.resize(40);
  EXPECT_EQ(metadata_blocks(cut), MetadataBlocks{});
}

}  // namespace
}  // namespace sandrel_develop::embedded_xmp
