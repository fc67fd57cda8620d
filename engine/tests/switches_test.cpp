// Built twice: with DRAVIK_V2_DETAIL=1 and with DRAVIK_RAW=0 in the environment; each case
// checks only the switch its executable sets.
#include <gtest/gtest.h>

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
  const std::uint8_t one[] = {0x42};
  EXPECT_EQ(pipeline::decode_photo(one, 0).error(), "a leitura de RAW está desligada neste computador");
  EXPECT_EQ(pipeline::decode_preview(one, 0).error(),
            "a leitura de RAW está desligada neste computador");
  EXPECT_FALSE(pipeline::decode_raw_rgba(one, 1500));
  // JPEG content still decodes.
  const auto jpeg = testing::make_jpeg(testing::JpegFixture());
  EXPECT_TRUE(pipeline::decode_photo(jpeg, 0).has_value());
}
#endif

}  // namespace
}  // namespace engine
