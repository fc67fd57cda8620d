// The batch's preparation and its checks before any photo is touched. This test program carries
// the tests' own weight set, so the job's preparation finds its colour models.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <string>
#include <vector>

#include "app/exportador/prepare.h"
#include "app/exportador/run.h"
#include "engine/preset_norvel.h"
#include "presets/tests/nodes.h"

namespace app::exportador {
namespace {

// A plain job that the tests alter field by field. Its two files matter: flags, split and names
// are all measured against that count.
Job two_photos() {
  Job job;
  job.files = {"/fotos/a.jpg", "/fotos/b.jpg"};
  job.out_dir = "/saida";
  job.look_id = "padrao";
  return job;
}

TEST(PrepareJob, LookAndNightRule) {
  Job job = two_photos();
  job.look_id = "meu:abc";  // a user preset's id takes the house look's row
  job.night = true;
  const auto prepared = prepare_job(job);
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(prepared->look.id, "padrao");
  // These figures are the house look as it comes out with `night` set, so a change to either shows
  // up here.
  EXPECT_FLOAT_EQ(prepared->look.detail, 0.35f);
  EXPECT_FLOAT_EQ(prepared->look.local_contrast, 0.14f);
  EXPECT_FLOAT_EQ(prepared->look.shadow_delta, 0.85f);
  EXPECT_FLOAT_EQ(prepared->look.denoise, 2.0f);
  EXPECT_FLOAT_EQ(prepared->look.color_denoise, 1.0f);
  // One flag for each photo, in the job's order, even when none is set.
  EXPECT_EQ(prepared->flags, (std::vector<bool>{false, false}));
  EXPECT_EQ(prepared->condition, engine::condition::Condition::Nublado);
  EXPECT_FALSE(prepared->light);

  job.look_id = "vivo";
  job.night = false;
  EXPECT_EQ(prepare_job(job)->look.id, "vivo");
}

// Wraps `attrs` as they are into the one Description element of an XMP packet. Nothing is escaped,
// so the caller must pass complete crs attributes with balanced quotes.
std::string user_preset(std::string_view attrs) {
  return "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
         "<rdf:Description rdf:about=\"\" xmlns:crs=\"http://ns.adobe.com/camera-raw-settings/1.0/\" " +
         std::string(attrs) + "/></rdf:RDF></x:xmpmeta>";
}

TEST(PrepareJob, UserPresets) {
  Job job = two_photos();
  // The faithful choice is stored first, whatever the checks then say.
  job.preset = PresetJob{"<x:xmpmeta/>", "Meu", "meu_Exato", false};
  // The variant is compared with its letter case: "meu_Exato" is refused where "meu_exato" is
  // known.
  EXPECT_EQ(prepare_job(job).error(), "Versão do preset inválida.");
  // The switch is shared by the whole process, and a refused job still sets it. This job leaves it
  // false and the next, also refused, leaves it true, which shows that each job writes its own
  // choice.
  EXPECT_FALSE(engine::preset_norvel::faithful_switch().load());
  job.preset->variant = "meu_exato";
  job.preset->faithful = true;
  EXPECT_FALSE(prepare_job(job));  // not a preset
  EXPECT_TRUE(engine::preset_norvel::faithful_switch().load());

  job.preset->xmp = user_preset("crs:Exposure2012=\"+0.50\" crs:Shadows2012=\"+10\"");
  const auto exact = prepare_job(job);
  ASSERT_TRUE(exact) << exact.error();
  ASSERT_TRUE(exact->preset);
  // The exact variant adds nothing to the preset's own values: all eight offsets are zero.
  EXPECT_EQ(exact->preset->auto_offsets, (std::array<float, 8>{}));
  EXPECT_FALSE(exact->preset->auto_tone);
  EXPECT_TRUE(exact->preset->xmp_text);
  EXPECT_EQ(exact->look.id, "padrao");

  struct Case {
    std::string attrs;
    std::string variant;
    bool auto_tone;
    std::array<bool, 8> sets;
    std::array<float, 8> offsets;
  };
  // The slots can be read from the presets below: Exposure2012 is slot 0, Shadows2012 slot 3 and
  // Vibrance slot 6.
  const std::array<bool, 8> light_set{true, false, false, true, false, false, false, false};
  // The same two attributes part ways by variant: "meu_vivido" keeps slots 0 and 3 and adds 10, 30
  // and 16, while "meu_auto" turns the automatic tone on and clears every slot, so the preset's
  // own light no longer counts as set.
  const Case cases[] = {
      {"crs:Exposure2012=\"+0.50\" crs:Shadows2012=\"+10\"", "meu_vivido", false, light_set,
       {0, 10, 0, 0, 0, 0, 30, 16}},
      // The preset sets light itself: the automatic values take its place, with the small offsets.
      {"crs:Exposure2012=\"+0.50\" crs:Shadows2012=\"+10\"", "meu_auto", true, {}, {0, 0, -6, 10, 0, 0, 0, 0}},
      // Its own automatic tone and no light of its own: the larger offsets.
      {"crs:AutoTone=\"True\" crs:Vibrance=\"+5\"", "meu_auto", true,
       {false, false, false, false, false, false, true, false}, {0.15f, 0, -12, 20, 0, 0, 0, 0}},
      // Black and white keeps its own light.
      {"crs:ConvertToGrayscale=\"True\" crs:Exposure2012=\"+0.50\"", "meu_auto", false,
       {true, false, false, false, false, false, false, false}, {0, 0, -6, 10, 0, 0, 0, 0}},
  };
  // One job serves all cases; only the packet and the variant change, and the faithful choice
  // stays true from above.
  for (const Case& c : cases) {
    job.preset->xmp = user_preset(c.attrs);
    job.preset->variant = c.variant;
    const auto prepared = prepare_job(job);
    ASSERT_TRUE(prepared) << prepared.error();
    EXPECT_EQ(prepared->preset->auto_tone, c.auto_tone) << c.attrs << " " << c.variant;
    EXPECT_EQ(prepared->preset->keys_present, c.sets) << c.attrs << " " << c.variant;
    // The arrays are compared with exact float equality, so an offset such as 0.15f must arrive
    // unrounded.
    EXPECT_EQ(prepared->preset->auto_offsets, c.offsets) << c.attrs << " " << c.variant;
  }
}

TEST(PrepareJob, APresetWithMasksPastTheBoundIsPrepared) {
  // The faithful import leaves out the correction it would not draw; the job is not refused.
  Job job = two_photos();
  job.preset = PresetJob{
      presets::testing::packet("", presets::testing::radial_corrections("CircularGradientBasedCorrections", 1, 101)),
      "Meu", "meu_exato", true};
  // Only acceptance is checked here, not which correction was left out.
  const auto prepared = prepare_job(job);
  EXPECT_TRUE(prepared) << prepared.error();
}

TEST(PrepareJob, LightOptions) {
  EXPECT_FALSE(light_options(std::nullopt));
  const auto reference = light_options(LightJob{"reference", std::nullopt});
  ASSERT_TRUE(reference);
  EXPECT_EQ(reference->mode, engine::luz::LightMode::Reference);
  // In reference mode a missing path becomes an empty string and not an empty optional; the
  // optional is left empty in scene mode.
  EXPECT_EQ(reference->reference, std::string());
  EXPECT_EQ(reference->window_ms, 45'000);
  EXPECT_FLOAT_EQ(reference->strength, 1.0f);
  // An unknown mode falls back to scene, and the path that came with it is dropped.
  const auto scene = light_options(LightJob{"cena?", "/x.jpg"});
  EXPECT_EQ(scene->mode, engine::luz::LightMode::Scene);
  EXPECT_FALSE(scene->reference);

  // The opposite direction, from the user's choice to the job's record: true gives "reference"
  // with its path, false gives "scene" without one.
  EXPECT_EQ(light_option(true, std::filesystem::path("/f/ref.jpg")),
            (LightJob{"reference", "/f/ref.jpg"}));
  EXPECT_EQ(light_option(false, std::nullopt), (LightJob{"scene", std::nullopt}));
}

TEST(RunChecks, LongEdgesAndSubfolderText) {
  // A fixed set and not a range: 2000 lies between accepted values and is refused, as is 4501, one
  // past the largest.
  for (std::uint32_t e : {0u, 1500u, 3500u, 4500u}) EXPECT_TRUE(valid_long_edge(e)) << e;
  for (std::uint32_t e : {1u, 2000u, 4501u}) EXPECT_FALSE(valid_long_edge(e)) << e;
  EXPECT_EQ(subfolder_error("/saida/Melhores", std::make_error_code(std::errc::permission_denied)),
            "Não consegui criar a pasta \"/saida/Melhores\": sem permissão de acesso");
}

TEST(RunChecks, Split) {
  using engine::pipeline::SplitPlan;
  // A plan holds the folder names, then one folder index for each photo. It is checked against two
  // photos throughout.
  struct Case {
    SplitPlan split;
    const char* refusal;  // null: accepted
  };
  // With two folders the valid indexes are 0 and 1, so {0, 2} points past the end, while {0} is
  // one index short of the two photos. In the bad-name cases both photos go to "A": a name is
  // refused even when no photo uses its folder.
  const Case cases[] = {
      {{{"A", "B"}, {0, 1}}, nullptr},
      {{{"A", "B"}, {0}}, "Erro interno: a separação em pastas não bate com a lista de fotos."},
      {{{"A", "B"}, {0, 2}},
       "Erro interno: a separação em pastas aponta para uma pasta que não existe."},
      {{{}, {}}, "Erro interno: a separação em pastas não bate com a lista de fotos."},
      {{{"A", ".."}, {0, 0}}, "Erro interno: nome de pasta inválido na separação."},
      {{{"A", "x/y"}, {0, 0}}, "Erro interno: nome de pasta inválido na separação."},
      {{{"A", ""}, {0, 0}}, "Erro interno: nome de pasta inválido na separação."},
  };
  for (const auto& c : cases) {
    const auto got = check_split(c.split, 2);
    if (c.refusal == nullptr) {
      EXPECT_FALSE(got) << *got;
    } else {
      EXPECT_EQ(got.value_or("aceito"), c.refusal);
    }
  }
  // Two indexes match the two photos, so the count passes; with no folders at all, even index 0
  // points nowhere.
  EXPECT_EQ(check_split(SplitPlan{{}, {0, 0}}, 2).value_or(""),
            "Erro interno: a separação em pastas aponta para uma pasta que não existe.");
}

TEST(RunChecks, Names) {
  Job job = two_photos();
  const std::string invalid = "Erro interno: nome de foto inválido.";
  // An empty result means the names are accepted; otherwise it holds the message.
  EXPECT_FALSE(check_names({"a.jpg", "b.jpg"}, job));
  EXPECT_EQ(check_names({"a.jpg"}, job).value_or(""),
            "Erro interno: a lista de nomes não bate com a lista de fotos.");
  // Each bad name comes second, after a good one, so the check has to go past the first. The last
  // two are control characters: DEL, and U+0085 in its two UTF-8 bytes.
  for (const std::string bad : {"", ".", "..", "a/b.jpg", "a:b.jpg", "a\\b.jpg", "a\tb.jpg",
                                "a\x7f.jpg", "a\xc2\x85.jpg"}) {
    EXPECT_EQ(check_names({"ok.jpg", bad}, job).value_or(""), invalid) << bad;
  }
  // Letters outside ASCII are allowed, so bytes above 0x7f cannot be refused as such.
  EXPECT_FALSE(check_names({"ok.jpg", "São João.jpg"}, job));
  // Letter case does not make two files on the user's disks.
  EXPECT_EQ(check_names({"IMG_1.jpg", "img_1.JPG"}, job).value_or(""),
            "Erro interno: duas fotos com o mesmo nome na mesma pasta.");
  job.split = engine::pipeline::SplitPlan{{"A", "B"}, {0, 1}};
  // Names need to differ only within a folder: the pair refused above passes once the split sends
  // the photos to A and B.
  EXPECT_FALSE(check_names({"IMG_1.jpg", "img_1.JPG"}, job));
}

TEST(RunChecks, FaultHooksArmOnlyBelowTheFaultLevels) {
  ::setenv("DRAVIK_TEST_CRASH_AFTER", "+3", 1);
  ::setenv("DRAVIK_TEST_HANG_AFTER", "2x", 1);
  ::unsetenv("DRAVIK_TEST_FAULT_LEVELS");
  // Hooks arm when the level is below the limit, which is 1 by default: level 0 arms and level 1
  // does not. With the limit at 2, level 1 arms too. The environment is read at each call, so the
  // changes below take effect at once.
  WrittenHooks hooks = fault_hooks(0, "/tmp/log");
  EXPECT_EQ(hooks.crash_after, 3u);
  // A number must fill the whole text: "+3" gives 3, but "2x" leaves its hook off and is not cut
  // to 2.
  EXPECT_FALSE(hooks.hang_after);
  EXPECT_EQ(hooks.log_path, "/tmp/log");
  EXPECT_FALSE(fault_hooks(1, "").crash_after);
  ::setenv("DRAVIK_TEST_FAULT_LEVELS", "2", 1);
  EXPECT_EQ(fault_hooks(1, "").crash_after, 3u);
  ::setenv("DRAVIK_TEST_FAULT_LEVELS", "300", 1);  // out of range: the default 1
  EXPECT_FALSE(fault_hooks(1, "").crash_after);
  ::setenv("DRAVIK_TEST_CRASH_AFTER", "-3", 1);
  // A negative count leaves the hook off even at level 0, where "+3" armed it.
  EXPECT_FALSE(fault_hooks(0, "").crash_after);
}

}  // namespace
}  // namespace app::exportador
