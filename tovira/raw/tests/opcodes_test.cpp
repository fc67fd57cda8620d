/*
 * Builds DNG opcode lists byte by byte in big-endian order and checks what the parser makes of
 * them. OpParams gathers the parameters of one opcode, and OpListWriter puts a header before them
 * and appends both to the list. The tests cover well-formed opcodes, bad parameters that must
 * survive as opaque entries, and lists that end early or run too long. A last test evaluates
 * radial polynomials directly, without a list.
 */
#include "tovira/raw/opcodes.h"

#include <bit>
#include <cmath>
#include <gtest/gtest.h>

namespace {

using tovira_raw::DngOpcode;
using tovira_raw::parse_opcode_list;
namespace op = tovira_raw::opcode;
using OpBytes = std::vector<std::uint8_t>;

// The setters append to b and return the object itself, so calls chain in stored order. On a
// temporary that reference lasts to the end of the full expression: copy the result, do not bind
// it to a name.
struct OpParams {
  OpBytes b;
  OpParams& u32(std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
    return *this;
  }
  OpParams& u16(std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
    return *this;
  }
  OpParams& f64(double v) {
    // The bit pattern is written as it is, so NaN and infinity reach the parser unchanged.
    const auto bits = std::bit_cast<std::uint64_t>(v);
    for (int s = 56; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(bits >> s));
    return *this;
  }
  OpParams& f32(float v) { return u32(std::bit_cast<std::uint32_t>(v)); }
  OpParams& area(std::uint32_t row_pitch = 1, std::uint32_t col_pitch = 1) {
    // Eight words, 32 bytes: top, left, bottom, right, first plane, plane count and the two
    // pitches, here rows 0 to 10 and columns 0 to 20.
    return u32(0).u32(0).u32(10).u32(20).u32(0).u32(1).u32(row_pitch).u32(col_pitch);
  }
};

struct OpListWriter {
  OpBytes b;
  // The count is what the caller announces and is not tied to the calls of add, so a test can
  // announce more or fewer opcodes than it writes.
  explicit OpListWriter(std::uint32_t count) { b = OpParams{}.u32(count).b; }
  OpListWriter& add(std::uint32_t id, const OpParams& p, std::uint32_t flags = 0) {
    OpParams h;
    // The 16-byte header ends with the parameter size in bytes, which lets a reader step over
    // parameters it cannot use.
    h.u32(id).u32(0x01030000).u32(flags).u32(static_cast<std::uint32_t>(p.b.size()));
    b.insert(b.end(), h.b.begin(), h.b.end());
    b.insert(b.end(), p.b.begin(), p.b.end());
    return *this;
  }
};

// The plane count is not checked here, so that 0 and 5 can be written for the refusal cases. Each
// plane takes six doubles, and the centre follows the last one.
OpParams op_warp_rect(std::uint32_t planes) {
  OpParams p;
  p.u32(planes);
  for (std::uint32_t i = 0; i < planes; ++i) p.f64(1).f64(0.1).f64(0).f64(0).f64(0).f64(0);
  return p.f64(0.5).f64(0.4);
}

OpParams op_warp_rect2(double min_r, double max_r, std::size_t extra = 0) {
  OpParams p;
  p.u32(1);
  for (int i = 0; i < 17; ++i) p.f64(i == 0 ? 1.0 : 0.0);
  p.f64(min_r).f64(max_r).f64(0.5).f64(0.5).u32(1);
  // Trailing zero bytes make the parameters longer than the layout calls for.
  p.b.resize(p.b.size() + extra);
  return p;
}

bool op_is_opaque(const DngOpcode& o) { return o.get<op::Opaque>() != nullptr; }

TEST(OpcodeList, EveryKindParses) {
  OpListWriter w(15);
  w.add(1, op_warp_rect(2));
  w.add(2, OpParams{}.u32(1).f64(1).f64(0).f64(0).f64(0).f64(0.5).f64(0.5));
  // Flag 1 is what makes the parsed opcode optional, and the closing word 1 of the parameters
  // makes it reciprocal.
  w.add(14, op_warp_rect2(0.0, 1.0), 1);
  w.add(3, OpParams{}.f64(0.1).f64(0.2).f64(0).f64(0).f64(0).f64(0.5).f64(0.5));
  w.add(4, OpParams{}.u32(0).u32(1));
  // The second and third words count points and rectangles. One point (row 3, column 4) and one
  // rectangle follow.
  w.add(5, OpParams{}.u32(1).u32(1).u32(1).u32(3).u32(4).u32(0).u32(0).u32(2).u32(2));
  w.add(6, OpParams{}.u32(1).u32(2).u32(3).u32(4));
  // Pitches of 0 are written here and must be read as 1.
  w.add(7, OpParams{}.area(0, 0).u32(3).u16(5).u16(6).u16(7));
  w.add(8, OpParams{}.area().u32(8).f64(0).f64(1).f64(0).f64(0).f64(0).f64(0).f64(0).f64(0).f64(2));
  w.add(9, OpParams{}.area().u32(1).u32(2).f64(1).f64(1).f64(0).f64(0).u32(1).f32(1.5f).f32(NAN));
  w.add(10, OpParams{}.area().u32(2).f32(1).f32(2));
  w.add(11, OpParams{}.area().u32(0));
  w.add(12, OpParams{}.area().u32(1).f32(3));
  w.add(13, OpParams{}.area().u32(1).f32(4));
  w.add(42, OpParams{}.u32(7), 3);
  const auto list = parse_opcode_list(w.b);
  ASSERT_EQ(list.size(), 15u);
  // Opcodes are added in the order of the variant's alternatives, not by id, which is why 14 comes
  // third. A new kind has to go in at its variant index.
  for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i].v.index(), i) << i;

  const auto& wr = *list[0].get<op::WarpRectilinear>();
  ASSERT_EQ(wr.planes.size(), 2u);
  EXPECT_EQ(wr.planes[1].kr1, 0.1);
  EXPECT_EQ(wr.cy, 0.4);
  EXPECT_TRUE(list[2].get<op::WarpRectilinear2>()->optional);
  EXPECT_TRUE(list[2].get<op::WarpRectilinear2>()->reciprocal);
  EXPECT_EQ(list[5].get<op::FixBadPixelsList>()->rects.size(), 1u);
  EXPECT_EQ(list[5].get<op::FixBadPixelsList>()->points[0].column, 4u);
  const auto& table = *list[7].get<op::MapTable>();
  EXPECT_EQ(table.table, (std::vector<std::uint16_t>{5, 6, 7}));
  EXPECT_EQ(table.area.row_pitch, 1u);
  EXPECT_EQ(table.area.col_pitch, 1u);
  EXPECT_EQ(list[8].get<op::MapPolynomial>()->coefficients.size(), 9u);
  EXPECT_TRUE(std::isnan(list[9].get<op::GainMap>()->gains[1]));  // gains are kept as stored
  EXPECT_TRUE(list[11].get<op::DeltaPerColumn>()->values.empty());
  const auto& opaque = *list[14].get<op::Opaque>();
  EXPECT_EQ(opaque.id, 42u);
  EXPECT_EQ(opaque.flags, 3u);
  EXPECT_EQ(opaque.params, (OpBytes{0, 0, 0, 7}));
  EXPECT_STREQ(list[14].kind_name(), "Opaque");
  EXPECT_STREQ(list[9].kind_name(), "GainMap");
}

TEST(OpcodeList, BadParametersBecomeOpaque) {
  // Most cases break a single rule. The degree 9 polynomial, for one, carries all ten
  // coefficients, so its degree and not its length is at fault.
  const struct {
    const char* what;
    std::uint32_t id;
    OpParams params;
  } cases[] = {
      {"warp with no plane", 1, op_warp_rect(0)},
      {"warp with five planes", 1, op_warp_rect(5)},
      {"warp with a non-finite coefficient",
       1, OpParams{}.u32(1).f64(INFINITY).f64(0).f64(0).f64(0).f64(0).f64(0).f64(0.5).f64(0.5)},
      {"warp2 with trailing bytes", 14, op_warp_rect2(0.0, 1.0, 8)},
      {"warp2 with an empty radius range", 14, op_warp_rect2(0.5, 0.5)},
      {"table too large", 7, OpParams{}.area().u32(65537)},
      {"table shorter than announced", 7, OpParams{}.area().u32(3).u16(1)},
      {"polynomial of degree 9", 8, OpParams{}.area().u32(9).f64(0).f64(0).f64(0).f64(0).f64(0).f64(0).f64(0).f64(0).f64(0).f64(0)},
      {"gain map without rows", 9, OpParams{}.area().u32(0).u32(2).f64(1).f64(1).f64(0).f64(0).u32(1)},
      {"bad pixel list too short", 5, OpParams{}.u32(0).u32(2).u32(0).u32(1).u32(1)},
      {"vignette too short", 3, OpParams{}.f64(0.1)},
      {"delta count past the end", 10, OpParams{}.area().u32(1000)},
  };
  for (const auto& c : cases) {
    OpListWriter w(2);
    // The sound opcode behind the bad one shows that the parser goes on at the right byte.
    w.add(c.id, c.params).add(6, OpParams{}.u32(1).u32(2).u32(3).u32(4));
    const auto list = parse_opcode_list(w.b);
    ASSERT_EQ(list.size(), 2u) << c.what;
    ASSERT_TRUE(op_is_opaque(list[0])) << c.what;
    EXPECT_EQ(list[0].get<op::Opaque>()->params, c.params.b) << c.what;
    EXPECT_TRUE(list[1].get<op::TrimBounds>()) << c.what;
  }
  // A warp2 with exactly 176 parameter bytes is accepted.
  EXPECT_EQ(op_warp_rect2(0.0, 1.0).b.size(), 176u);
}

TEST(OpcodeList, ShortListsEndEarly) {
  // Three bytes cannot hold the four-byte count.
  EXPECT_TRUE(parse_opcode_list(OpBytes{0, 0, 1}).empty());
  // An announced count of 0 wins over the opcode that follows.
  EXPECT_TRUE(parse_opcode_list(OpListWriter(0).add(6, OpParams{}.u32(0).u32(0).u32(0).u32(0)).b).empty());
  OpListWriter five(5);
  five.add(4, OpParams{}.u32(1).u32(0)).add(0, OpParams{}).add(15, OpParams{}.u32(9));
  // Five opcodes are announced, three written, and the last loses half of its four parameter
  // bytes. The two whole ones before it must be kept.
  five.b.resize(five.b.size() - 2);  // the third one is cut
  const auto list = parse_opcode_list(five.b);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(list[0].get<op::FixBadPixelsConstant>());
  EXPECT_EQ(list[1].get<op::Opaque>()->id, 0u);

  OpListWriter many(5000);
  for (int i = 0; i < 5000; ++i) many.add(4, OpParams{}.u32(1).u32(0));
  // No more than 4096 opcodes are taken from a list, however many it announces and holds.
  EXPECT_EQ(parse_opcode_list(many.b).size(), 4096u);
}

TEST(Polynomial, EvalClamped) {
  tovira_raw::Polynomial p;
  p.kr[0] = 1;
  p.kr[1] = 1;
  p.min_radius = 0.0;
  p.max_radius = 0.8;
  // The radius 1.2 is clamped to 0.8 before evaluation, giving 1 + 0.8.
  EXPECT_DOUBLE_EQ(p.eval_clamped(false, 1.2).second, 1.8);
  tovira_raw::Polynomial two;
  two.kr[0] = 2;
  const auto [finite, value] = two.eval_clamped(true, 0.3);
  // The first argument asks for the reciprocal, so the constant 2 gives 0.5. The all-zero
  // polynomial below would divide by zero and is reported as not finite.
  EXPECT_TRUE(finite);
  EXPECT_EQ(value, 0.5);
  tovira_raw::Polynomial zero;
  EXPECT_FALSE(zero.eval_clamped(true, 0.3).first);
  tovira_raw::Polynomial open_low = p;
  open_low.min_radius = NAN;  // the other bound alone clamps
  EXPECT_DOUBLE_EQ(open_low.eval_clamped(false, 1.2).second, 1.8);
  open_low.max_radius = NAN;
  // With both bounds NaN the result is flagged as not finite, although the coefficients are
  // finite.
  EXPECT_FALSE(open_low.eval_clamped(false, 0.5).first);
}

}  // namespace
