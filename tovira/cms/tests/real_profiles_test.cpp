// Real profiles nobody here wrote: the ICC files of Debian's colord-data and icc-profiles-free,
// read in place. Tests skip when the packages are not installed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "tovira/cms/synth.h"
#include "tovira/cms/tests/icc_bytes.h"
#include "tovira/cms/transform.h"
#include "tovira/cms/writer.h"

namespace tovira_cms {
namespace {

using testing::apply_one;

// Files the two packages install with an ICC extension, from the package database (a glob of
// the folder could pick up other packages' files). The two upper-case .ICM files of
// icc-profiles-free are another colour engine's samples and are left alone.
std::vector<std::string> packaged_profiles() {
  std::vector<std::string> out;
  // The deleter closes the pipe on every return path. Error output is thrown away, so a machine
  // without dpkg or without the packages just yields no lines, and the empty list makes the tests
  // skip.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(
      popen("dpkg -L colord-data icc-profiles-free 2>/dev/null", "r"), pclose);
  if (!pipe) return out;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe.get())) {
    std::string path(line);
    while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
    // Guards the unsigned subtraction below: for a shorter line such as "/." it would wrap round
    // and substr would throw.
    if (path.size() < 4) continue;
    const std::string ext = path.substr(path.size() - 4);
    if (ext == ".ICM") continue;
    if (ext != ".icc" && ext != ".icm") continue;
    out.push_back(path);
  }
  return out;
}

// A file that cannot be opened gives an empty vector, not an error, so the failure only shows when
// the parser gets no bytes.
std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The function-local static runs dpkg once per process, on the first call; later calls share the
// same list.
const std::vector<std::string>& profiles() {
  static const std::vector<std::string> p = packaged_profiles();
  return p;
}

// Gives the first listed path that ends in the suffix, or an empty string, which callers must
// check before reading. The size test keeps the start position passed to compare from wrapping
// below zero.
std::string find(const std::string& suffix) {
  for (const auto& p : profiles()) {
    if (p.size() >= suffix.size() && p.compare(p.size() - suffix.size(), suffix.size(), suffix) == 0) return p;
  }
  return {};
}

// Device links, abstract and named-colour profiles count as an end of a transform only when their
// colour space is Lab; profiles of other classes always count.
bool usable_end(const IccProfile& p) {
  const bool special = p.profile_class == ProfileClass::DeviceLink ||
                       p.profile_class == ProfileClass::Abstract ||
                       p.profile_class == ProfileClass::NamedColor;
  return !special || p.color_space.kind == ColorSpace::Kind::Lab;
}

// Has to be a macro: GTEST_SKIP returns from the function it is expanded in, so inside a helper it
// would leave the helper and the test would run on.
#define SKIP_WITHOUT_PACKAGES() \
  if (profiles().empty()) GTEST_SKIP() << "colord-data and icc-profiles-free are not installed"

TEST(RealProfiles, AllParseAndTransform) {
  SKIP_WITHOUT_PACKAGES();
  const IccProfile lab = synthetic_profile(SyntheticProfileId::LabD50Identity);
  const auto opts = TransformOptions::make(RenderingIntent::RelativeColorimetric);
  int ends = 0;
  for (const auto& path : profiles()) {
    const auto bytes = read_file(path);
    const auto p = parse_icc_profile(bytes);
    if (path.ends_with("/colord/Crayons.icc") || path.ends_with("/colord/x11-colors.icc")) {
      // Named-colour profiles whose B2A0 maps Lab to one channel without a CLUT, with a
      // matrix but only one M curve: the second M curve reads the matrix bytes.
      ASSERT_FALSE(p) << path;
      // The quoted type is the four bytes 00 01 00 00, which is 1.0 as a 16.16 matrix entry. They
      // are appended one character at a time because a C string literal would end at the first
      // zero byte.
      EXPECT_EQ(p.error().message, std::string("curve type ") + '\0' + '\x01' + '\0' + '\0');
      continue;
    }
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // profile that parsed.
    ASSERT_TRUE(p) << path << ": " << p.error().to_string();
    if (!usable_end(*p)) {
      // Profiles outside the usable set must be refused with an error; they are not merely left
      // out.
      EXPECT_FALSE(build_color_transform(*p, lab, opts)) << path;
      continue;
    }
    ++ends;
    const auto forward = build_color_transform(*p, lab, opts);
    EXPECT_TRUE(forward) << path << ": " << forward.error().to_string();
    const auto back = build_color_transform(lab, *p, opts);
    EXPECT_TRUE(back) << path << ": " << back.error().to_string();
    // EXPECT_TRUE records a failure and carries on, so this check is what prevents dereferencing a
    // failed result below.
    if (!forward || !back) continue;
    // Device mid grey survives the trip to Lab and back (real profiles are not all invertible
    // at the gamut edges; abstract profiles are one-way effects).
    if (p->profile_class == ProfileClass::Abstract) continue;
    std::vector<float> grey(forward->inputs, 0.5f);
    const auto there = apply_one(*forward, grey);
    // Compared after a second forward pass, in Lab and not in device values, because several ink
    // mixes can give the same colour and the way back may pick another one. Only the first channel
    // is checked.
    const auto again = apply_one(*forward, apply_one(*back, there));
    EXPECT_NEAR(again[0], there[0], 0.01) << path;
  }
  // Keeps the test from passing when hardly any profile reached the transform checks.
  EXPECT_GT(ends, 30);
}

TEST(RealProfiles, WrittenAgainTheyGiveTheSameColours) {
  SKIP_WITHOUT_PACKAGES();
  const IccProfile lab = synthetic_profile(SyntheticProfileId::LabD50Identity);
  const IccProfile srgb = synthetic_profile(SyntheticProfileId::Srgb);
  // The second argument asks for the exact form, so differences come from writing and reading the
  // profile and not from sampled tables.
  const auto opts = TransformOptions::make(RenderingIntent::RelativeColorimetric, true);
  for (const auto& path : profiles()) {
    const auto original = parse_icc_profile(read_file(path));
    // Parse failures are passed over here because AllParseAndTransform already decides which ones
    // are allowed.
    if (!original || !usable_end(*original)) continue;
    const auto copy = parse_icc_profile(write_icc_profile(*original));
    ASSERT_TRUE(copy) << path << ": " << copy.error().to_string();
    EXPECT_EQ(copy->desc_text, original->desc_text) << path;
    EXPECT_EQ(copy->color_space, original->color_space) << path;
    EXPECT_EQ(copy->profile_class, original->profile_class) << path;
    const IccProfile& other = original->color_space.kind == ColorSpace::Kind::Lab ? srgb : lab;
    const auto a = build_color_transform(*original, other, opts);
    const auto b = build_color_transform(*copy, other, opts);
    ASSERT_TRUE(a && b) << path;
    for (float v : {0.0f, 0.2f, 0.5f, 0.8f, 1.0f}) {
      std::vector<float> in(a->inputs, v);
      // Sets the first channel apart from the rest: v = 0.2 gives 0.8, 0.2, 0.2, which would show
      // swapped channels. At 0.5 the channels stay equal, which covers a neutral input.
      in[0] = 1.0f - v;
      const auto x = apply_one(*a, in);
      const auto y = apply_one(*b, in);
      for (std::size_t c = 0; c < x.size(); ++c) EXPECT_NEAR(x[c], y[c], 1e-4) << path;
    }
  }
}

TEST(RealProfiles, SrgbThroughAdobeRgbAndBack) {
  SKIP_WITHOUT_PACKAGES();
  const std::string srgb_path = find("/colord/sRGB.icc");
  const std::string adobe_path = find("/colord/AdobeRGB1998.icc");
  ASSERT_FALSE(srgb_path.empty());
  ASSERT_FALSE(adobe_path.empty());
  struct Pair {
    IccProfile srgb, adobe;
    const char* name;
  };
  const Pair pairs[] = {
      {*parse_icc_profile(read_file(srgb_path)), *parse_icc_profile(read_file(adobe_path)), "colord"},
      {synthetic_profile(SyntheticProfileId::Srgb),
       synthetic_profile(SyntheticProfileId::AdobeRgbCompatible), "built-in"},
  };
  for (const Pair& p : pairs) {
    for (bool exact : {false, true}) {
      const auto opts = TransformOptions::make(RenderingIntent::RelativeColorimetric, exact);
      const auto there = *build_color_transform(p.srgb, p.adobe, opts);
      const auto back = *build_color_transform(p.adobe, p.srgb, opts);
      std::vector<float> src;
      // Nine steps per channel make 729 pixels, or 2187 floats. Eighths are exact in binary, so
      // the inputs carry no rounding of their own.
      for (int r = 0; r <= 8; ++r)
        for (int g = 0; g <= 8; ++g)
          for (int b = 0; b <= 8; ++b) {
            src.push_back(r / 8.0f);
            src.push_back(g / 8.0f);
            src.push_back(b / 8.0f);
          }
      std::vector<float> mid(src.size()), out(src.size());
      ASSERT_TRUE(there.apply(src, 3, mid, 3, false));
      ASSERT_TRUE(back.apply(mid, 3, out, 3, false));
      for (std::size_t i = 0; i < src.size(); ++i) {
        // The tolerance is one 8-bit step, about 0.0039. The printed index counts samples, so the
        // pixel is i / 3 and the channel i % 3.
        ASSERT_NEAR(out[i], src[i], 1.0 / 255.0) << p.name << (exact ? " exact" : " shaper") << " at " << i;
      }
    }
  }
}

}  // namespace
}  // namespace tovira_cms
