/*
 * Decodes JPEG XL tiles through libjxl under a memory allowance. open_tile runs the decoder up to
 * the colour event, checks the header against the TIFF geometry and fixes the scale and colour
 * plan; JxlTile::render then continues with the same decoder to the first full frame. For XYB
 * streams the decoder is asked for linear sRGB, and colour_plan works out how convert_pixel gets
 * from there to the declared encoding. probe_tile stops after opening, and integer_bits reads only
 * the basic header with a decoder of its own.
 */
#include "tovira/raw/jxl.h"

#include <jxl/decode.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "base/format.h"
#include "base/saturate.h"

namespace tovira_raw::jxl {
namespace {

constexpr std::array<Chromaticity, 3> kSrgb = {{{0.64, 0.33}, {0.3, 0.6}, {0.15, 0.06}}};
constexpr std::array<Chromaticity, 3> kBt2020 = {{{0.708, 0.292}, {0.17, 0.797}, {0.131, 0.046}}};
constexpr std::array<Chromaticity, 3> kP3 = {{{0.68, 0.32}, {0.265, 0.69}, {0.15, 0.06}}};
// XYZ of the white point, scaled to Y = 1.
constexpr std::array<double, 3> kD65 = {0.9504559270516716, 1.0, 1.0890577507598784};

using base::sat_mul;

RawError corrupt_tile(std::string_view what) {
  return RawError::corrupt(base::format("JPEG XL tile: {}", what));
}

}  // namespace

// Named, not anonymous: JxlTile::State, declared in the header, holds one.
namespace jxl_alloc {
// Counts the decoder's allocations against an allowance that can be raised later.
struct Budget {
  std::uint64_t allowance = 0;
  std::uint64_t used = 0;
  // Stays set once an allocation is turned down, so State::message can tell a memory refusal from
  // a bad stream.
  bool refused = false;
};
}  // namespace jxl_alloc
using jxl_alloc::Budget;

namespace {

constexpr std::size_t kHeader = 16;  // keeps the returned blocks 16-byte aligned

// The size goes into a header in front of the block, because budget_free gets only the address.
// The header itself is not charged to the budget.
void* budget_alloc(void* opaque, std::size_t size) {
  auto* b = static_cast<Budget*>(opaque);
  // Written as a subtraction so that it cannot overflow: with allowance 100 and 60 used, a request
  // for 50 is refused because 60 > 100 - 50.
  if (size > b->allowance || b->used > b->allowance - size) {
    b->refused = true;
    return nullptr;
  }
  void* block = std::malloc(size + kHeader);
  if (!block) return nullptr;
  std::memcpy(block, &size, sizeof size);
  b->used += size;
  return static_cast<char*>(block) + kHeader;
}

// Accepts only addresses from budget_alloc, whose stored size it reads back to return the bytes to
// the budget.
void budget_free(void* opaque, void* address) {
  if (!address) return;
  auto* b = static_cast<Budget*>(opaque);
  void* block = static_cast<char*>(address) - kHeader;
  std::size_t size = 0;
  std::memcpy(&size, block, sizeof size);
  b->used -= size;
  std::free(block);
}

DeclaredEncoding declared_of(const JxlColorEncoding& e) {
  DeclaredEncoding d;
  d.space = e.color_space == JXL_COLOR_SPACE_RGB    ? DeclaredEncoding::Space::Rgb
            : e.color_space == JXL_COLOR_SPACE_GRAY ? DeclaredEncoding::Space::Grey
                                                    : DeclaredEncoding::Space::Other;
  d.white_d65 = e.white_point == JXL_WHITE_POINT_D65;
  switch (e.primaries) {
    case JXL_PRIMARIES_SRGB: d.primaries = DeclaredEncoding::Primaries::Srgb; break;
    case JXL_PRIMARIES_2100: d.primaries = DeclaredEncoding::Primaries::Bt2020; break;
    case JXL_PRIMARIES_P3: d.primaries = DeclaredEncoding::Primaries::P3; break;
    default: d.primaries = DeclaredEncoding::Primaries::Custom; break;
  }
  // Copied for every encoding, but colour_plan looks at these only when the primaries are Custom.
  d.custom = {{{e.primaries_red_xy[0], e.primaries_red_xy[1]},
               {e.primaries_green_xy[0], e.primaries_green_xy[1]},
               {e.primaries_blue_xy[0], e.primaries_blue_xy[1]}}};
  switch (e.transfer_function) {
    case JXL_TRANSFER_FUNCTION_709: d.transfer = DeclaredEncoding::Transfer::Bt709; break;
    case JXL_TRANSFER_FUNCTION_LINEAR: d.transfer = DeclaredEncoding::Transfer::Linear; break;
    case JXL_TRANSFER_FUNCTION_SRGB: d.transfer = DeclaredEncoding::Transfer::Srgb; break;
    case JXL_TRANSFER_FUNCTION_PQ: d.transfer = DeclaredEncoding::Transfer::Pq; break;
    case JXL_TRANSFER_FUNCTION_DCI: d.transfer = DeclaredEncoding::Transfer::Dci; break;
    case JXL_TRANSFER_FUNCTION_HLG: d.transfer = DeclaredEncoding::Transfer::Hlg; break;
    case JXL_TRANSFER_FUNCTION_GAMMA: d.transfer = DeclaredEncoding::Transfer::Gamma; break;
    default: d.transfer = DeclaredEncoding::Transfer::Unknown; break;
  }
  d.gamma = e.gamma;
  return d;
}

// Works on the magnitude and puts the sign back, since a matrix can produce negative components
// and pow of a negative base with a fractional exponent is NaN. With exponent 0.5, -0.25 becomes
// -0.5.
float apply_curve(const JxlColourPlan& plan, float v) {
  const float a = std::fabs(v);
  float out = a;
  switch (plan.curve) {
    case TransferCurve::Linear: return v;
    case TransferCurve::Srgb:
      out = a <= 0.0031308f ? 12.92f * a : 1.055f * std::pow(a, 0.41666666f) - 0.055f;
      break;
    case TransferCurve::Bt709:
      out = a < 0.018f ? 4.5f * a : 1.099f * std::pow(a, 0.45f) - 0.099f;
      break;
    case TransferCurve::Gamma: out = std::pow(a, plan.exponent); break;
  }
  return v < 0 ? -out : out;
}

}  // namespace

// Applied to a column vector, the product performs b first and then a.
Mat3 mat3_mul(const Mat3& a, const Mat3& b) {
  Mat3 r{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) r[i][j] += a[i][k] * b[k][j];
  return r;
}

// Divides the adjugate by the determinant without testing it for zero. A singular matrix yields
// infinities or NaN, which colour_plan catches with its finiteness check.
Mat3 mat3_inverse(const Mat3& m) {
  const double c00 = m[1][1] * m[2][2] - m[1][2] * m[2][1];
  const double c01 = m[1][2] * m[2][0] - m[1][0] * m[2][2];
  const double c02 = m[1][0] * m[2][1] - m[1][1] * m[2][0];
  const double det = m[0][0] * c00 + m[0][1] * c01 + m[0][2] * c02;
  Mat3 r;
  r[0][0] = c00 / det;
  r[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) / det;
  r[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) / det;
  r[1][0] = c01 / det;
  r[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) / det;
  r[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) / det;
  r[2][0] = c02 / det;
  r[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) / det;
  r[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) / det;
  return r;
}

// Each column starts as the XYZ of one primary at Y = 1; sRGB red gives 0.64 / 0.33 = 1.939, 1 and
// 0.03 / 0.33 = 0.091. The columns are then scaled so that RGB (1, 1, 1) lands on D65. Every y
// must be non-zero.
Mat3 rgb_to_xyz(const std::array<Chromaticity, 3>& p) {
  Mat3 m;
  for (int c = 0; c < 3; ++c) {
    const double x = p[c][0], y = p[c][1];
    m[0][c] = x / y;
    m[1][c] = 1.0;
    m[2][c] = (1.0 - x - y) / y;
  }
  // Solves m * s = D65 for the three column scales.
  const Mat3 inv = mat3_inverse(m);
  std::array<double, 3> s{};
  for (int i = 0; i < 3; ++i)
    for (int k = 0; k < 3; ++k) s[i] += inv[i][k] * kD65[k];
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) m[r][c] *= s[c];
  return m;
}

// Returns either a plan or the reason why there is none, which open_tile puts into its error text.
// The order of the checks decides which reason is reported when several apply.
std::variant<JxlColourPlan, std::string_view> colour_plan(bool xyb, const DeclaredEncoding& e,
                                                          double intensity_target,
                                                          std::uint32_t planes) {
  JxlColourPlan plan;
  // Without XYB the stored values are already in the file's own encoding, so the default plan is
  // returned and the declaration is not examined.
  if (!xyb) return plan;
  if (e.icc) return std::string_view("an ICC profile instead of a colour encoding");
  if (planes == 1 && e.space != DeclaredEncoding::Space::Grey)
    return std::string_view("a single colour plane that is not declared grey");
  if (planes == 3 && e.space != DeclaredEncoding::Space::Rgb)
    return std::string_view("a declared encoding that is not RGB");
  using T = DeclaredEncoding::Transfer;
  switch (e.transfer) {
    case T::Linear: plan.curve = TransferCurve::Linear; break;
    case T::Srgb: plan.curve = TransferCurve::Srgb; break;
    case T::Bt709: plan.curve = TransferCurve::Bt709; break;
    case T::Dci:
      plan.curve = TransferCurve::Gamma;
      // Equal to 1 / 2.6.
      plan.exponent = 0.3846154f;
      break;
    case T::Gamma:
      // The negated comparison also rejects NaN. The value is tested again as float because a tiny
      // positive double such as 1e-60 becomes 0 there.
      if (!(e.gamma > 0.0) || !std::isfinite(e.gamma) || !std::isfinite(float(e.gamma)) ||
          !(float(e.gamma) > 0.0f))
        return std::string_view("an invalid gamma");
      plan.curve = TransferCurve::Gamma;
      plan.exponent = float(e.gamma);
      break;
    case T::Unknown: return std::string_view("an unknown transfer curve");
    case T::Pq:
    case T::Hlg: return std::string_view("an HDR transfer curve (PQ or HLG)");
  }
  if (!e.white_d65) return std::string_view("a white point other than D65");
  if (intensity_target > 255.0) return std::string_view("an intensity target above 255 nits");
  const Mat3 srgb = rgb_to_xyz(kSrgb);
  if (planes == 1) {
    plan.mode = JxlColourPlan::Mode::Matrix;
    // Grey is the luminance row of the sRGB matrix, about 0.2126, 0.7152 and 0.0722, which sum to
    // 1 so that white stays white. All three rows are equal, so any output channel gets the same
    // value.
    for (auto& row : plan.matrix)
      for (int c = 0; c < 3; ++c) row[c] = float(srgb[1][c]);
    return plan;
  }
  std::array<Chromaticity, 3> primaries;
  switch (e.primaries) {
    case DeclaredEncoding::Primaries::Srgb:
      // The decoder's linear output already has these primaries, so only the curve remains to be
      // applied.
      plan.mode = JxlColourPlan::Mode::SrgbPrimaries;
      return plan;
    case DeclaredEncoding::Primaries::Bt2020: primaries = kBt2020; break;
    case DeclaredEncoding::Primaries::P3: primaries = kP3; break;
    case DeclaredEncoding::Primaries::Custom:
      primaries = e.custom;
      for (const auto& p : primaries)
        if (!(p[1] > 0.0)) return std::string_view("invalid primaries");
      break;
  }
  // Goes from linear sRGB to XYZ and from there to linear RGB in the declared primaries.
  const Mat3 m = mat3_mul(mat3_inverse(rgb_to_xyz(primaries)), srgb);
  plan.mode = JxlColourPlan::Mode::Matrix;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      // Primaries on one line have no inverse and show up here as infinities or NaN; the float
      // test catches values that overflow only when narrowed.
      if (!std::isfinite(m[r][c]) || !std::isfinite(float(m[r][c])))
        return std::string_view("degenerate primaries");
      plan.matrix[r][c] = float(m[r][c]);
    }
  }
  return plan;
}

// n is the number of output samples, which may be smaller than the input: a grey tile passes three
// linear values and takes one. The matrix comes before the curve because it holds only for linear
// light. Outputs beyond n stay 0.
std::array<float, 3> convert_pixel(const JxlColourPlan& plan, std::span<const float> pixel,
                                   std::size_t n) {
  std::array<float, 3> out{};
  if (plan.mode == JxlColourPlan::Mode::Matrix && pixel.size() >= 3) {
    for (std::size_t i = 0; i < n && i < 3; ++i)
      out[i] = plan.matrix[i][0] * pixel[0] + plan.matrix[i][1] * pixel[1] +
               plan.matrix[i][2] * pixel[2];
  } else {
    for (std::size_t i = 0; i < n && i < 3 && i < pixel.size(); ++i) out[i] = pixel[i];
  }
  if (plan.mode != JxlColourPlan::Mode::AsStored)
    for (std::size_t i = 0; i < n && i < 3; ++i) out[i] = apply_curve(plan, out[i]);
  return out;
}

// Lives on the heap because libjxl keeps the address of budget through the manager; moving a
// JxlTile moves only the pointer and leaves that address valid.
struct JxlTile::State {
  Budget budget;
  JxlMemoryManager manager{};
  JxlDecoder* decoder = nullptr;
  // Not owned: the decoder reads straight from these bytes, so they must outlive the last render
  // call.
  std::span<const std::uint8_t> bytes;
  float scale = 0.0f;
  JxlColourPlan plan;
  std::uint32_t width = 0, height = 0, channels = 0;

  ~State() {
    // The destructor body runs before the members are destroyed, so budget still exists while the
    // decoder hands its blocks back.
    if (decoder) JxlDecoderDestroy(decoder);
  }
  std::string message() const {
    return budget.refused ? "the decoder's memory allowance is exceeded" : "invalid codestream";
  }
};

JxlTile::JxlTile() : state(std::make_unique<State>()) {}
JxlTile::~JxlTile() = default;
// A moved-from tile has no state left, so it may only be assigned to or destroyed.
JxlTile::JxlTile(JxlTile&&) noexcept = default;
JxlTile& JxlTile::operator=(JxlTile&&) noexcept = default;
float JxlTile::scale() const { return state->scale; }
const JxlColourPlan& JxlTile::plan() const { return state->plan; }

// On success the decoder stands paused at the colour event with no pixels decoded, which is the
// position render continues from.
RawResult<JxlTile> open_tile(std::span<const std::uint8_t> bytes, const TileGeometry& g) {
  const std::uint32_t spp = g.samples_per_pixel;
  if (spp != 1 && spp != 3)
    return std::unexpected(
        RawError::unsupported(base::format("JPEG XL with {} samples per pixel", spp)));
  if ((g.floating && g.bits != 16) || (!g.floating && (g.bits < 8 || g.bits > 16)))
    return std::unexpected(RawError::unsupported(base::format(
        "JPEG XL with {}-bit {} samples", g.bits, g.floating ? "float" : "integer")));

  JxlTile tile;
  JxlTile::State& s = *tile.state;
  const std::uint64_t pixels = sat_mul(g.width, g.height);
  // Allows 16 bytes per sample plus 64 KiB, saturating instead of wrapping. A 256 x 256 tile with
  // three samples gets 3,145,728 + 65,536 = 3,211,264 bytes; with one sample, the extra 32 bytes
  // per pixel below bring it to the same figure.
  s.budget.allowance = sat_mul(sat_mul(pixels, spp), 16);
  s.budget.allowance = s.budget.allowance > ~std::uint64_t{0} - 65'536 ? ~std::uint64_t{0}
                                                                       : s.budget.allowance + 65'536;
  // libjxl 0.7 does not tell the frame coding mode; every one-sample tile gets the extra
  // allowance a VarDCT frame needs.
  if (spp == 1) {
    const std::uint64_t extra = sat_mul(pixels, 32);
    s.budget.allowance =
        s.budget.allowance > ~std::uint64_t{0} - extra ? ~std::uint64_t{0} : s.budget.allowance + extra;
  }
  // The manager must be complete before the decoder is created, since creation already allocates
  // through it.
  s.manager.opaque = &s.budget;
  s.manager.alloc = budget_alloc;
  s.manager.free = budget_free;
  s.decoder = JxlDecoderCreate(&s.manager);
  if (!s.decoder) return std::unexpected(corrupt_tile(s.message()));
  s.bytes = bytes;
  if (JxlDecoderSubscribeEvents(s.decoder, JXL_DEC_BASIC_INFO | JXL_DEC_COLOR_ENCODING |
                                               JXL_DEC_FULL_IMAGE) != JXL_DEC_SUCCESS ||
      JxlDecoderSetKeepOrientation(s.decoder, JXL_TRUE) != JXL_DEC_SUCCESS ||
      JxlDecoderSetInput(s.decoder, bytes.data(), bytes.size()) != JXL_DEC_SUCCESS)
    return std::unexpected(corrupt_tile(s.message()));
  // The whole tile has been supplied, so a later request for more input means that the stream is
  // cut short.
  JxlDecoderCloseInput(s.decoder);

  JxlBasicInfo info{};
  bool have_info = false;
  for (;;) {
    const JxlDecoderStatus status = JxlDecoderProcessInput(s.decoder);
    if (status == JXL_DEC_ERROR) return std::unexpected(corrupt_tile(s.message()));
    if (status == JXL_DEC_NEED_MORE_INPUT || status == JXL_DEC_SUCCESS)
      return std::unexpected(corrupt_tile("the stream ends before the image header"));
    if (status == JXL_DEC_BASIC_INFO) {
      if (JxlDecoderGetBasicInfo(s.decoder, &info) != JXL_DEC_SUCCESS)
        return std::unexpected(corrupt_tile(s.message()));
      have_info = true;
    } else if (status == JXL_DEC_COLOR_ENCODING && have_info) {
      // The encoded profile can be read from this event on, and the output profile has to be set
      // before the frame is decoded, so the loop stops exactly here.
      break;
    }
  }

  std::uint32_t w = info.xsize, h = info.ysize;
  // Any orientation other than identity is refused below, so the swap only affects which error is
  // given and the size it names.
  if (info.orientation >= JXL_ORIENT_TRANSPOSE) std::swap(w, h);
  if (!(w == g.width && h == g.height) && !(w == g.in_width && h == g.in_height))
    return std::unexpected(RawError::corrupt(
        base::format("JPEG XL tile is {}×{}, expected {}×{} (or {}×{} at the image edge)", w, h,
                     g.width, g.height, g.in_width, g.in_height)));
  if (info.orientation != JXL_ORIENT_IDENTITY)
    return std::unexpected(RawError::corrupt("JPEG XL tile with a non-identity orientation"));
  const std::uint32_t planes = info.num_color_channels == 1 ? 1 : 3;
  if (planes != spp)
    return std::unexpected(RawError::corrupt(base::format(
        "JPEG XL tile has {} colour planes, the IFD {} samples per pixel", planes, spp)));
  const bool float_stream = info.exponent_bits_per_sample > 0;
  if (float_stream && g.floating) {
    s.scale = 0.0f;
  } else if (!float_stream && info.bits_per_sample >= 1 && info.bits_per_sample <= 16) {
    // The factor from the nominal 0 to 1 range to integer samples: 12 bits give 4096 - 1 = 4095.
    // It is 0 when the IFD declares float samples.
    s.scale = g.floating ? 0.0f : float((std::uint32_t{1} << info.bits_per_sample) - 1);
  } else {
    const std::string type =
        float_stream ? base::format("{}-bit float", info.bits_per_sample)
                     : base::format("{}-bit integer", info.bits_per_sample);
    return std::unexpected(RawError::corrupt(
        base::format("JPEG XL tile sample type {} does not match the IFD", type)));
  }

  JxlColorEncoding encoding{};
  DeclaredEncoding declared;
  // This call fails when the stream has no structured encoding, for example when it carries an ICC
  // profile; colour_plan then refuses XYB data but still accepts data stored in its original
  // profile.
  if (JxlDecoderGetColorAsEncodedProfile(s.decoder, nullptr, JXL_COLOR_PROFILE_TARGET_ORIGINAL,
                                         &encoding) == JXL_DEC_SUCCESS)
    declared = declared_of(encoding);
  else
    declared.icc = true;
  auto plan = colour_plan(!info.uses_original_profile, declared, info.intensity_target, planes);
  if (auto* reason = std::get_if<std::string_view>(&plan))
    return std::unexpected(
        RawError::unsupported(base::format("lossy JPEG XL tile with {}", *reason)));
  s.plan = std::get<JxlColourPlan>(plan);
  s.width = info.xsize;
  s.height = info.ysize;
  // A converted tile is rendered with three channels even when it is grey, because the luminance
  // row needs all of them; convert_pixel reduces them afterwards.
  s.channels = s.plan.mode == JxlColourPlan::Mode::AsStored ? planes : 3;
  if (s.plan.mode != JxlColourPlan::Mode::AsStored) {
    // This must remain the space that the plan's matrix starts from: linear sRGB with a D65 white.
    JxlColorEncoding linear{};
    linear.color_space = JXL_COLOR_SPACE_RGB;
    linear.white_point = JXL_WHITE_POINT_D65;
    linear.primaries = JXL_PRIMARIES_SRGB;
    linear.transfer_function = JXL_TRANSFER_FUNCTION_LINEAR;
    linear.rendering_intent = JXL_RENDERING_INTENT_RELATIVE;
    if (JxlDecoderSetPreferredColorProfile(s.decoder, &linear) != JXL_DEC_SUCCESS)
      return std::unexpected(corrupt_tile(s.message()));
  }
  return tile;
}

// Runs all the header checks of open_tile and then drops the tile with its decoder, so no pixels
// are decoded.
RawResult<void> probe_tile(std::span<const std::uint8_t> bytes, const TileGeometry& geometry) {
  auto tile = open_tile(bytes, geometry);
  if (!tile) return std::unexpected(std::move(tile).error());
  return {};
}

// Returns the decoder's floats as they come; neither scale() nor the colour plan has been applied
// to them. The decoder moves forward, so a frame is delivered only once.
RawResult<Rendered> JxlTile::render() {
  State& s = *state;
  Rendered out;
  out.width = s.width;
  out.height = s.height;
  out.channels = s.channels;
  const JxlPixelFormat format{s.channels, JXL_TYPE_FLOAT, JXL_NATIVE_ENDIAN, 0};
  for (;;) {
    const JxlDecoderStatus status = JxlDecoderProcessInput(s.decoder);
    if (status == JXL_DEC_ERROR) return std::unexpected(corrupt_tile(s.message()));
    if (status == JXL_DEC_NEED_MORE_INPUT || status == JXL_DEC_SUCCESS)
      return std::unexpected(corrupt_tile("no complete frame"));
    if (status == JXL_DEC_NEED_IMAGE_OUT_BUFFER) {
      std::size_t size = 0;
      // The buffer must be tightly packed: 256 x 256 with three channels has to be 786,432 bytes.
      // Any other size would break the plain indexing of values.
      if (JxlDecoderImageOutBufferSize(s.decoder, &format, &size) != JXL_DEC_SUCCESS ||
          size != std::size_t(s.width) * s.height * s.channels * sizeof(float))
        return std::unexpected(corrupt_tile(s.message()));
      // Allocated before the pointer is handed over, and not resized afterwards, because the
      // decoder writes into this storage during later calls.
      out.values.assign(size / sizeof(float), 0.0f);
      if (JxlDecoderSetImageOutBuffer(s.decoder, &format, out.values.data(), size) !=
          JXL_DEC_SUCCESS)
        return std::unexpected(corrupt_tile(s.message()));
    } else if (status == JXL_DEC_FULL_IMAGE) {
      // A full-image event without an earlier buffer request would leave nothing to return.
      if (out.values.empty()) return std::unexpected(corrupt_tile("no complete frame"));
      return out;
    }
  }
}

// Uses libjxl's default allocator instead of a Budget. Float streams and unreadable headers both
// give nullopt.
std::optional<std::uint32_t> integer_bits(std::span<const std::uint8_t> bytes) {
  JxlDecoder* decoder = JxlDecoderCreate(nullptr);
  if (!decoder) return std::nullopt;
  std::optional<std::uint32_t> bits;
  if (JxlDecoderSubscribeEvents(decoder, JXL_DEC_BASIC_INFO) == JXL_DEC_SUCCESS &&
      JxlDecoderSetInput(decoder, bytes.data(), bytes.size()) == JXL_DEC_SUCCESS) {
    JxlDecoderCloseInput(decoder);
    JxlBasicInfo info{};
    // Only the basic-info event is subscribed, so a readable header makes it the first status
    // returned and no loop is needed.
    if (JxlDecoderProcessInput(decoder) == JXL_DEC_BASIC_INFO &&
        JxlDecoderGetBasicInfo(decoder, &info) == JXL_DEC_SUCCESS && info.exponent_bits_per_sample == 0)
      bits = info.bits_per_sample;
  }
  JxlDecoderDestroy(decoder);
  return bits;
}

}  // namespace tovira_raw::jxl
