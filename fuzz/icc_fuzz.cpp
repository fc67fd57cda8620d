// Parses ICC profiles from the input, writes a parsed profile back and parses that again, and
// builds transforms between it and the Lab identity profile, so that no profile a photo carries
// can crash the colour management or make it allocate without bound.
#include <cstddef>
#include <cstdint>
#include <span>

#include "tovira/cms/profile.h"
#include "tovira/cms/synth.h"
#include "tovira/cms/transform.h"
#include "tovira/cms/writer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovira_cms;
  auto profile = parse_icc_profile({data, size});
  if (!profile) return 0;

  const auto rewritten = write_icc_profile(*profile);
  (void)parse_icc_profile(rewritten);

  static const IccProfile lab = synthetic_profile(SyntheticProfileId::LabD50Identity);
  const auto options = TransformOptions::make(static_cast<RenderingIntent>(size % 4), false,
                                              (size & 4) != 0);
  for (const auto& t : {build_color_transform(*profile, lab, options),
                        build_color_transform(lab, *profile, options)}) {
    if (!t) continue;
    float in[16] = {0.0f, 0.25f, 0.5f, 0.75f, 1.0f, 0.1f, 0.9f, 0.3f,
                    0.6f, 0.2f, 0.8f, 0.4f, 0.7f, 0.05f, 0.95f, 0.5f};
    float out[16] = {};
    (void)t->apply(in, 16, out, 16, false);
  }
  return 0;
}
