// The engine switches, one executable per state of the environment (see pipeline.cmake); each
// case checks what its executable's environment sets. The rules themselves are checked on values.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "engine/pipeline/pipeline.h"

namespace engine {
namespace {

using pipeline::faithful_allowed;
using pipeline::sharpen_value;

TEST(SwitchRules, Values) {
  // Only a trimmed "0" turns such a switch off; words like "false", and even an empty value, leave
  // it on.
  EXPECT_FALSE(pipeline::switch_on_unless_zero(" 0 "));
  for (const char* v : {"false", "off", "00", "", "1"}) EXPECT_TRUE(pipeline::switch_on_unless_zero(v)) << v;
  EXPECT_TRUE(pipeline::switch_on_unless_zero(std::nullopt));
  // The opposite rule, for switches that are off by default: nothing but a trimmed "1" turns them
  // on.
  EXPECT_TRUE(pipeline::switch_exactly_one("\t1\n"));
  EXPECT_FALSE(pipeline::switch_exactly_one("true"));
  EXPECT_TRUE(pipeline::switch_exactly(" pessoas", "pessoas"));
  EXPECT_FALSE(pipeline::switch_exactly("Pessoas", "pessoas"));

  EXPECT_EQ(sharpen_value("1.5"), 1.5f);
  EXPECT_EQ(sharpen_value(" 3 "), 3.0f);
  // Zero is a value, not an absence: the optional is filled, which sharpen_strength later depends
  // on.
  EXPECT_EQ(sharpen_value("0"), 0.0f);
  EXPECT_EQ(sharpen_value("+0.25"), 0.25f);
  EXPECT_EQ(sharpen_value("1e0"), 1.0f);
  // The whole text must be one plain decimal number from 0 to 3. Anything else gives no value; 3.5
  // is not clamped to 3.
  for (const char* v : {"3.5", "-1", "forte", "", "nan", "inf", "1.5x", "++1", "0x1"}) {
    EXPECT_FALSE(sharpen_value(v)) << v;
  }
  EXPECT_FALSE(sharpen_value(std::nullopt));

  // The first value forbids when it is "0", the second when it is "1"; either is enough. Unset
  // values forbid nothing.
  EXPECT_FALSE(faithful_allowed("0", "0"));
  EXPECT_FALSE(faithful_allowed("1", "1"));
  EXPECT_TRUE(faithful_allowed(std::nullopt, std::nullopt));
  EXPECT_TRUE(faithful_allowed("1", std::nullopt));
  EXPECT_TRUE(faithful_allowed(std::nullopt, "0"));
  EXPECT_FALSE(faithful_allowed(" 0", std::nullopt));
}

TEST(SwitchRules, SrgbDecodingTable) {
  const auto& t = pipeline::srgb_decode_table();
  EXPECT_EQ(t[0], 0.0f);
  EXPECT_EQ(t[255], 1.0f);
  // 10/255 is about 0.039, still on the straight part of the sRGB curve, hence the division by
  // 12.92. Entry 128 lies on the power part.
  EXPECT_NEAR(t[10], 10.0f / 255.0f / 12.92f, 1e-7);
  EXPECT_NEAR(t[128], 0.2158605f, 1e-6);
  // The same address on both calls: callers share one table and may keep the reference.
  EXPECT_EQ(&t, &pipeline::srgb_decode_table());
}

#if defined(ENGINE_SWITCHES_DEFAULT)
TEST(Switches, Defaults) {
  EXPECT_TRUE(pipeline::raw_enabled());
  EXPECT_TRUE(pipeline::raw_nr_enabled());
  EXPECT_TRUE(pipeline::raw_nr_gpu_enabled());
  EXPECT_FALSE(pipeline::v2_detail());
  EXPECT_FALSE(pipeline::preset_sharpen());
  // Without a sharpen value the strength is 0.3, not zero.
  EXPECT_FLOAT_EQ(pipeline::preset_sharpen_strength(), 0.3f);
  EXPECT_TRUE(pipeline::preset_gpu());
  EXPECT_TRUE(pipeline::preset_faithful_allowed());
  EXPECT_TRUE(pipeline::wb_lr());
  EXPECT_TRUE(pipeline::luz_lr());
  EXPECT_TRUE(pipeline::vig_lr());
  EXPECT_TRUE(pipeline::clar_lr());
  EXPECT_TRUE(pipeline::luz_local());
  EXPECT_TRUE(pipeline::partes());
  EXPECT_FALSE(pipeline::partes_limite());
  EXPECT_TRUE(pipeline::recorte());
}

TEST(Switches, ReadOncePerProcess) {
  // These first reads fix the values for the process and must come before setenv. Both variables
  // are then set to what would flip them. They are not restored, but a later test still sees the
  // stored values.
  EXPECT_TRUE(pipeline::recorte());
  EXPECT_FALSE(pipeline::partes_limite());
  ASSERT_EQ(setenv("DRAVIK_RECORTE", "0", 1), 0);
  ASSERT_EQ(setenv("DRAVIK_PARTES_LIMITE", "pessoas", 1), 0);
  EXPECT_TRUE(pipeline::recorte());
  EXPECT_FALSE(pipeline::partes_limite());
}
#endif

#if defined(ENGINE_SWITCHES_FIRST)
TEST(Switches, TrimmedExactValues) {
  EXPECT_FALSE(pipeline::raw_enabled());         // " 0 "
  EXPECT_TRUE(pipeline::raw_nr_enabled());       // "false"
  EXPECT_TRUE(pipeline::raw_nr_gpu_enabled());   // "00"
  EXPECT_FALSE(pipeline::v2_detail());           // "true"
  EXPECT_EQ(pipeline::preset_sharpen(), 1.5f);
  // A given value is multiplied by three: 1.5 becomes 4.5.
  EXPECT_FLOAT_EQ(pipeline::preset_sharpen_strength(), 4.5f);
  EXPECT_FALSE(pipeline::preset_gpu());
  EXPECT_FALSE(pipeline::preset_faithful_allowed());  // NORVEL "0", V3 "0"
  EXPECT_FALSE(pipeline::wb_lr());
  EXPECT_FALSE(pipeline::luz_lr());
  EXPECT_FALSE(pipeline::vig_lr());
  EXPECT_FALSE(pipeline::clar_lr());
  EXPECT_FALSE(pipeline::luz_local());
  EXPECT_FALSE(pipeline::partes());
  EXPECT_FALSE(pipeline::partes_limite());  // "Pessoas"
  EXPECT_FALSE(pipeline::recorte());
}
#endif

#if defined(ENGINE_SWITCHES_SECOND)
TEST(Switches, OtherValues) {
  EXPECT_TRUE(pipeline::v2_detail());  // "1"
  // An explicit zero gives strength zero and does not fall back to 0.3.
  EXPECT_EQ(pipeline::preset_sharpen(), 0.0f);
  EXPECT_FLOAT_EQ(pipeline::preset_sharpen_strength(), 0.0f);
  EXPECT_FALSE(pipeline::preset_faithful_allowed());  // NORVEL "1", V3 "1"
  EXPECT_TRUE(pipeline::partes_limite());             // "pessoas"
  EXPECT_TRUE(pipeline::preset_gpu());                // "1"
}
#endif

#if defined(ENGINE_SWITCHES_THIRD)
TEST(Switches, OutOfRangeSharpenAndV3Alone) {
  // An out-of-range value acts like an unset one, so the default strength follows.
  EXPECT_FALSE(pipeline::preset_sharpen());  // "3.5"
  EXPECT_FLOAT_EQ(pipeline::preset_sharpen_strength(), 0.3f);
  EXPECT_TRUE(pipeline::preset_faithful_allowed());  // V3 "0"
}
#endif

}  // namespace
}  // namespace engine
