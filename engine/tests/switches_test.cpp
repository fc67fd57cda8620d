// Built twice: with DRAVIK_V2_DETAIL=1 and with DRAVIK_RAW=0 in the environment; each case
// checks only the switch its executable sets.
#include <gtest/gtest.h>

#include <string_view>
#include <vector>


#include "engine/looks/looks.h"
#include "engine/pipeline/pipeline.h"
#include "jpeg_maker.h"

namespace engine {
namespace {

#ifdef ENGINE_TEST_V2_DETAIL
TEST(SwitchesOn, DetailGainsV2) {
  EXPECT_FLOAT_EQ(looks::detail_gains(*looks::find("vivo")).first, 3.8f);
  EXPECT_FLOAT_EQ(looks::detail_gains(*looks::find("vivo")).second, 0.3f);
  EXPECT_FLOAT_EQ(looks::detail_gains(*looks::find("padrao")).first, 3.0f);
  LookSpec scaled = *looks::find("vivo");
  scaled.detail *= 0.7f;
  EXPECT_NEAR(looks::detail_gains(scaled).first, 2.66f, 1e-5);
  LookSpec other = *looks::find("padrao");
  other.id = "meu:abc";
  EXPECT_FLOAT_EQ(looks::detail_gains(other).first, 3.0f);
}

#endif

#ifdef ENGINE_TEST_RAW_OFF
TEST(SwitchesOn, RawReadingOff) {
  EXPECT_FALSE(pipeline::raw_enabled());
  EXPECT_TRUE(pipeline::raw_nr_gpu_enabled());
  // The start of a Fujifilm raw: raw content, which the switch turns away.
  const std::string_view raf = "FUJIFILMCCD-RAW 0201FF383501";
  const std::vector<std::uint8_t> one(raf.begin(), raf.end());
  EXPECT_EQ(pipeline::decode_photo(one, 0).error(), "a leitura de RAW está desligada neste computador");
  EXPECT_EQ(pipeline::decode_preview(one, 0).error(),
            "a leitura de RAW está desligada neste computador");
  EXPECT_FALSE(pipeline::decode_raw_rgba(one, 1500));
  // A file that is no photo says so whatever the switch.
  EXPECT_EQ(pipeline::decode_photo(std::vector<std::uint8_t>{0x42}, 0).error(), pipeline::kNotAPhoto);
  // JPEG content still decodes.
  const auto jpeg = testing::make_jpeg(testing::JpegFixture());
  EXPECT_TRUE(pipeline::decode_photo(jpeg, 0).has_value());
}
#endif

}  // namespace
}  // namespace engine
