/*
 * Checks how the make and model strings of a file are reduced to keys and used to look up colour
 * calibrations, a per-model quirk flag and white-balance presets. The lookups return pointers, and
 * the tests compare the addresses: different spellings of one camera must lead to the very same
 * entry, and an unknown camera to null. Near misses, such as a longer model name or a conflicting
 * make, are listed beside the hits because loose matching would give a camera another one's data.
 */
#include "sandrel/raw/cameras.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace sandrel_raw {
namespace {

using spectral::find_camera;

std::optional<std::string_view> none() { return std::nullopt; }

TEST(SpectralKeys, Normalisation) {
  using spectral::make_key;
  using spectral::model_key;
  // The key of a make is its first word in upper case.
  EXPECT_EQ(make_key("NIKON CORPORATION"), "NIKON");
  EXPECT_EQ(make_key("Fujifilm"), "FUJIFILM");
  // White space is more than ASCII: the bytes c2 a0 are a no-break space, which ends the first
  // word here.
  EXPECT_EQ(make_key(" \t sony\xc2\xa0group"), "SONY");
  EXPECT_EQ(make_key("  \xe3\x80\x80 "), "");
  struct Case {
    const char* key;
    const char* model;
    const char* want;
  };
  // In the first case the make word, EOS and the closing DIGITAL all go, leaving 400D. DIGITAL
  // alone stays, while a model that is just the make word becomes empty. Runs of white space
  // shrink to one space.
  for (const Case& c :
       {Case{"CANON", "Canon EOS 400D DIGITAL", "400D"},
        Case{"CANON", "EOS Rebel SL1", "REBEL SL1"}, Case{"CANON", "Canon", ""},
        Case{"CANON", "DIGITAL", "DIGITAL"}, Case{"NIKON", "NIKON  z\xe2\x80\x83 6_2 ", "Z 6_2"},
        Case{"",
             "EOS\xe2\x80\xa8R5\xe2\x81\x9f"
             "C",
             "R5 C"},
        // Only the leading make word and EOS go, each once and in that order.
        Case{"SONY", "EOS SONY X", "SONY X"},
        // Non-white-space multi-byte characters are word content.
        Case{"X",
             "a\xe2\x80\x8b"
             "b",
             "A\xe2\x80\x8b"
             "B"}}) {
    EXPECT_EQ(model_key(c.key, c.model), c.want) << c.model;
  }
}

TEST(SpectralMatch, Rules) {
  using spectral::matches;
  EXPECT_TRUE(matches(std::string("SONY"), "ILCE-7M3", "Sony", "ILCE-7M3"));
  // Without a make the model alone decides; the next line shows that a make which is given must
  // agree.
  EXPECT_TRUE(matches(std::nullopt, "ilce-7m3", "Sony", "ILCE-7M3"));
  EXPECT_FALSE(matches(std::string("CANON"), "ILCE-7M3", "Sony", "ILCE-7M3"));
  // The model is only the make word, so its key is empty, and an empty key must not match an
  // entry.
  EXPECT_FALSE(matches(std::string("CANON"), "Canon", "Canon", "EOS D60"));
}

TEST(SpectralFindCamera, TablesAndAliases) {
  const spectral::BuiltinCamera* sony = find_camera("SONY", "ILCE-7M3");
  ASSERT_NE(sony, nullptr);
  EXPECT_EQ(sony->model, "ILCE-7M3");
  EXPECT_EQ(sony->calibration_illuminant_1, 17);
  EXPECT_EQ(sony->calibration_illuminant_2, 21);
  EXPECT_EQ(sony->color_matrix_1.m[4], 1.37732);
  EXPECT_EQ(sony->forward_matrix_2.m[8], 0.995689);
  // With no make to strip, the make word inside the model must still not prevent the match.
  EXPECT_EQ(find_camera(none(), "Sony ILCE-7M3"), sony);
  EXPECT_EQ(find_camera("Sony Corporation", "  ilce-7m3 "), sony);

  const spectral::BuiltinCamera* d60 = find_camera("Canon", "Canon EOS D60");
  ASSERT_NE(d60, nullptr);
  EXPECT_EQ(d60->model, "EOS D60");
  EXPECT_EQ(d60->calibration_illuminant_2, 23);
  EXPECT_EQ(d60->color_matrix_2.m[0], 0.609694);
  // The make word in the model is optional: both spellings reach one entry.
  EXPECT_EQ(find_camera("Canon", "EOS D60"), d60);

  // Cameras whose calibration is not built in, directly or through an alias to them: nothing,
  // with no fall-through to a direct match.
  for (auto [make, model] : {std::pair<const char*, const char*>{"NIKON CORPORATION", "NIKON D850"},
                             {"SONY", "ILCE-7RM5"},
                             {"FUJIFILM", "X-S20"},
                             {"Canon", "Canon EOS 400D DIGITAL"},
                             {"Canon", "Canon"},
                             {"Nikon", "ILCE-7M3"},
                             {"", "ILCE-7M3 II"}}) {
    EXPECT_EQ(find_camera(make, model), nullptr) << make << " / " << model;
  }
  // A blank make counts as no make.
  EXPECT_EQ(find_camera(" ", "ILCE-7M3"), sony);
  EXPECT_EQ(find_camera(none(), "D850"), nullptr);
}

TEST(ModelQuirks, Cases) {
  struct Case {
    std::optional<std::string_view> make;
    const char* model;
    bool want;
  };
  // The make word, outer blanks and case are ignored, but a longer model is not a match: ILCE-7S
  // hits and ILCE-7SM2 does not. A missing make leaves the decision to the model.
  for (const Case& c :
       {Case{"Sony", "SONY ilce-7s", true}, Case{"Sony", "ILCE-7SM2", false},
        Case{"SONY", " DSC-RX10 ", true}, Case{std::nullopt, "slt-a33", true},
        Case{"Canon", "Canon PowerShot G1 X Mark III", true},
        Case{"Canon", "PowerShot G1 X Mark II", false}, Case{"Nikon", "ILCE-7S", false},
        Case{"FUJIFILM", "FUJIFILM X100F", true}, Case{"Canon", "X100F", false},
        Case{"DxO", "x-h1", true}, Case{std::nullopt, "X-T2", true},
        Case{"FUJIFILM", "X-T3", false}, Case{"NIKON CORPORATION", "NIKON Z5_2", true},
        // The whole model is compared, ASCII case only.
        Case{"SONY", "SONY ILCE-7S III", false}}) {
    EXPECT_EQ(model_quirks(c.make, c.model), c.want) << c.model;
  }
}

TEST(ModelWbPresetsTable, NikonZ5SecondEdition) {
  const ModelWbPresets* p = model_wb_presets("NIKON CORPORATION", "NIKON Z5_2");
  ASSERT_NE(p, nullptr);
  // The expected gains are exact binary fractions (583/512 here, 279/256 below), so comparing
  // floats for equality involves no rounding.
  EXPECT_EQ(p->presets[0].temperature, 3000.0f);
  EXPECT_EQ(p->presets[0].red, 1.138671875f);
  EXPECT_EQ(p->presets[4].blue, 1.08984375f);
  EXPECT_EQ(p->presets[2].temperature, 5500.0f);
  // The order is strict, so a repeated temperature fails as well and neighbouring presets never
  // have a zero gap.
  for (std::size_t i = 1; i < p->presets.size(); ++i) {
    EXPECT_GT(p->presets[i].temperature, p->presets[i - 1].temperature);
  }
  EXPECT_EQ(model_wb_presets(std::nullopt, " z5_2 "), p);
  // The make is removed even when no space separates it from the model.
  EXPECT_EQ(model_wb_presets("nikon", "nikonZ5_2"), p);
  EXPECT_EQ(model_wb_presets("Nikon", "NIKON\xc2\xa0Z5_2"), p);
  EXPECT_EQ(model_wb_presets("NIKON", "Z5"), nullptr);
  EXPECT_EQ(model_wb_presets("Canon", "Z5_2"), nullptr);
  // An empty make is not a missing one here: nullopt matched above, but this finds nothing.
  // find_camera differs, as it treats a blank make as none.
  EXPECT_EQ(model_wb_presets("", "Z5_2"), nullptr);
  // A trailing extra word prevents the match, since the whole model has to agree.
  EXPECT_EQ(model_wb_presets("NIKON", "NIKON Z5_2 X"), nullptr);
}

}  // namespace
}  // namespace sandrel_raw
