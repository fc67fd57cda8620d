// Readers of the mask list: masks, their components and shapes, the local adjustments and the
// brush strokes.
#include <algorithm>
#include <array>

#include "sandrel/develop/masks.h"
#include "sandrel/develop/shape_read.h"

namespace sandrel_develop {

using json_read::Json;
using json_read::member;
using json_read::Member;
using json_read::NullAs;
using json_read::Result;
using shape_read::kInDocument;
using shape_read::kInShape;
using shape_read::member_as;

namespace {


// N travels unchanged into the member rows and the record reader, so one table serves both public
// entry points: deserialize_value picks kInDocument and deserialize_content picks kInShape. No row
// here carries the true flag that, for instance, the strokes of a brush shape carry.
template <NullAs N>
Result<BrushStroke> read_brush_stroke(const Json& value) {
  static constexpr std::array<Member<BrushStroke>, 8> kMembers{
      member_as<N, &BrushStroke::points>("points"),
      member_as<N, &BrushStroke::size>("size"),
      member_as<N, &BrushStroke::feather>("feather"),
      member_as<N, &BrushStroke::flow>("flow"),
      member_as<N, &BrushStroke::density>("density"),
      member_as<N, &BrushStroke::erase>("erase"),
      member_as<N, &BrushStroke::auto_mask>("auto_mask"),
      member_as<N, &BrushStroke::pressure>("pressure"),
  };
  return shape_read::read_record_as<N>(value, "struct BrushStroke", kMembers);
}

// Wording for length errors, singular for exactly one: 0 gives "0 elements in sequence", 1 gives
// "1 element in sequence".
std::string in_sequence(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " element in sequence" : " elements in sequence");
}

// The members of a variant from the shape's object (the tag passed over with every unknown
// member) or from the elements after the tag. An array with more elements than the variant has
// members fails once those members are read.
template <class V, std::size_t M>
Result<MaskShape> read_shape_fields(const Json& value, bool array_form, std::string_view phrase,
                                    const std::array<Member<V>, M>& members) {
  // The object is passed on whole, "kind" included.
  if (!array_form) {
    auto read = json_read::read_record(value, phrase, members);
    if (!read) return std::unexpected(std::move(read).error());
    return MaskShape{std::move(*read)};
  }
  // Needs a non-empty array, since the size is unsigned and 0 - 1 would wrap. deserialize keeps
  // this rule by rejecting an empty array before it picks a reader.
  const std::size_t after_tag = value.size() - 1;
  Json fields = Json::array();
  // Copies at most M elements from index 1 on. A shorter array is handed over as short as it is,
  // which leaves absent trailing members to read_record.
  for (std::size_t i = 1; i <= after_tag && i <= M; ++i) fields.push_back(value[i]);
  auto read = json_read::read_record(fields, phrase, members);
  if (!read) return std::unexpected(std::move(read).error());
  // Checked after the members so that a bad member is reported before a bad length. For ["linear",
  // s, e, x], M is 2 and after_tag is 3: s and e are read first, and if both are good the error is
  // invalid_length(3, "2 elements in sequence").
  if (after_tag > M) return std::unexpected(json_read::invalid_length(after_tag, in_sequence(M)));
  return MaskShape{std::move(*read)};
}

// Reader for the variants without members: subject, sky and background. Further keys of an object
// are ignored, but an array may hold the tag alone: ["sky", 1] fails with length 1 against "0
// elements in sequence".
template <class V>
Result<MaskShape> read_tag_only(const Json& value, bool array_form) {
  if (array_form && value.size() > 1) {
    return std::unexpected(json_read::invalid_length(value.size() - 1, in_sequence(0)));
  }
  return MaskShape{V{}};
}

// Has the signature a member row needs, where an empty optional means success and a string is the
// error. It routes the list through read_oklab_samples and so applies its limit on the number of
// samples.
std::optional<std::string> read_samples_member(const Json& v, shape::ColorRange& out) {
  return json_read::assign(shape::read_oklab_samples(v), out.samples);
}

// Shared by Object and Prompt, which both have a seg. Null is a valid value here and clears seg,
// so it must be caught before SegMask::deserialize sees it.
template <class V>
std::optional<std::string> read_seg_member(const Json& v, V& out) {
  if (v.is_null()) {
    out.seg.reset();
    return std::nullopt;
  }
  auto seg = SegMask::deserialize(v);
  if (!seg) return std::move(seg).error();
  out.seg = std::move(*seg);
  return std::nullopt;
}

// Unlike seg, detail has no null branch: a null reaches read_segmentation_list, is not an array
// and is reported as a wrong type.
template <class V>
std::optional<std::string> read_detail_member(const Json& v, V& out) {
  return json_read::assign(shape::read_segmentation_list(v), out.detail);
}

// The array form is ["brush", strokes]. Each stroke list is read with the kInShape handling, not
// the one used for strokes in a document.
Result<MaskShape> read_brush(const Json& v, bool array_form) {
  static constexpr std::array<Member<shape::Brush>, 1> kMembers{
      member_as<kInShape, &shape::Brush::strokes>("strokes", true)};
  return read_shape_fields(v, array_form, "struct variant MaskShape::Brush", kMembers);
}

// The row order is also the element order of the array form, because read_shape_fields passes
// those elements on without names. Swapping start and end here would swap them in ["linear",
// start, end].
Result<MaskShape> read_linear(const Json& v, bool array_form) {
  static constexpr std::array<Member<shape::Linear>, 2> kMembers{
      member_as<kInShape, &shape::Linear::start>("start", true),
      member_as<kInShape, &shape::Linear::end>("end", true)};
  return read_shape_fields(v, array_form, "struct variant MaskShape::Linear", kMembers);
}

// Six members, so the array form holds at most seven elements with the tag. A new member belongs
// at the end of the table, or the positions of the later ones shift.
Result<MaskShape> read_radial(const Json& v, bool array_form) {
  using shape::Radial;
  static constexpr std::array<Member<Radial>, 6> kMembers{
      member_as<kInShape, &Radial::center>("center", true),
      member_as<kInShape, &Radial::rx>("rx", true),
      member_as<kInShape, &Radial::ry>("ry", true),
      member_as<kInShape, &Radial::angle>("angle", true),
      member_as<kInShape, &Radial::feather>("feather", true),
      member_as<kInShape, &Radial::invert>("invert", true)};
  return read_shape_fields(v, array_form, "struct variant MaskShape::Radial", kMembers);
}

// samples needs a hand-written row because its list has its own reader, while refine goes through
// the generic one. Both kinds of row can stand in one table since they share a type.
Result<MaskShape> read_color_range(const Json& v, bool array_form) {
  using shape::ColorRange;
  static constexpr std::array<Member<ColorRange>, 2> kMembers{
      Member<ColorRange>{"samples", &read_samples_member, true},
      member_as<kInShape, &ColorRange::refine>("refine", true)};
  return read_shape_fields(v, array_form, "struct variant MaskShape::ColorRange", kMembers);
}

// The members are read one by one, and this function does not compare lo with hi.
Result<MaskShape> read_luminance_range(const Json& v, bool array_form) {
  using shape::LuminanceRange;
  static constexpr std::array<Member<LuminanceRange>, 4> kMembers{
      member_as<kInShape, &LuminanceRange::lo>("lo", true),
      member_as<kInShape, &LuminanceRange::hi>("hi", true),
      member_as<kInShape, &LuminanceRange::lo_feather>("lo_feather", true),
      member_as<kInShape, &LuminanceRange::hi_feather>("hi_feather", true)};
  return read_shape_fields(v, array_form, "struct variant MaskShape::LuminanceRange", kMembers);
}

// There is one feather for both ends here, where the luminance range has one for each.
Result<MaskShape> read_depth_range(const Json& v, bool array_form) {
  using shape::DepthRange;
  static constexpr std::array<Member<DepthRange>, 3> kMembers{
      member_as<kInShape, &DepthRange::lo>("lo", true),
      member_as<kInShape, &DepthRange::hi>("hi", true),
      member_as<kInShape, &DepthRange::feather>("feather", true)};
  return read_shape_fields(v, array_form, "struct variant MaskShape::DepthRange", kMembers);
}

// Of the five rows only hint carries the true flag. In the array form seg is the third element
// after the tag and detail the fourth, so a null can stand in for seg when only detail is given.
Result<MaskShape> read_object(const Json& v, bool array_form) {
  using shape::Object;
  static constexpr std::array<Member<Object>, 5> kMembers{
      member_as<kInShape, &Object::hint>("hint", true),
      member_as<kInShape, &Object::exclude>("exclude"),
      Member<Object>{"seg", &read_seg_member<Object>},
      Member<Object>{"detail", &read_detail_member<Object>},
      member_as<kInShape, &Object::edge>("edge")};
  return read_shape_fields(v, array_form, "struct variant MaskShape::Object", kMembers);
}

// Uses the same seg and detail readers as Object, instantiated for Prompt. Without an exclude
// member, seg is the second element after the tag here, not the third.
Result<MaskShape> read_prompt(const Json& v, bool array_form) {
  using shape::Prompt;
  static constexpr std::array<Member<Prompt>, 4> kMembers{
      member_as<kInShape, &Prompt::text>("text", true),
      Member<Prompt>{"seg", &read_seg_member<Prompt>},
      Member<Prompt>{"detail", &read_detail_member<Prompt>},
      member_as<kInShape, &Prompt::edge>("edge")};
  return read_shape_fields(v, array_form, "struct variant MaskShape::Prompt", kMembers);
}

// Both rows carry the true flag, and the array form is ["people", person, parts].
Result<MaskShape> read_people(const Json& v, bool array_form) {
  using shape::People;
  static constexpr std::array<Member<People>, 2> kMembers{
      member_as<kInShape, &People::person>("person", true),
      member_as<kInShape, &People::parts>("parts", true)};
  return read_shape_fields(v, array_form, "struct variant MaskShape::People", kMembers);
}

// The document key is "class", a reserved word in C++, hence the different field name class_name.
Result<MaskShape> read_landscape(const Json& v, bool array_form) {
  using shape::Landscape;
  static constexpr std::array<Member<Landscape>, 1> kMembers{
      member_as<kInShape, &Landscape::class_name>("class", true)};
  return read_shape_fields(v, array_form, "struct variant MaskShape::Landscape", kMembers);
}

// By variant index, in the order of the kinds.
constexpr std::array<Result<MaskShape> (*)(const Json&, bool), std::variant_size_v<MaskShape>>
    kShapeReaders{&read_brush,         &read_linear,          &read_radial,
                  &read_color_range,   &read_luminance_range, &read_depth_range,
                  &read_tag_only<shape::Subject>, &read_tag_only<shape::Sky>,
                  &read_tag_only<shape::Background>, &read_object,
                  &read_prompt,        &read_people,          &read_landscape};

// Joins the component table to the tagged shape reader, so a shape inside a component passes
// through the same deserialize as one read by itself.
std::optional<std::string> read_component_shape(const Json& v, MaskComponent& out) {
  return json_read::assign(shape::deserialize(v), out.shape);
}

// Upper bound on the samples kept from one colour range; read_oklab_samples drops the rest without
// an error.
constexpr std::size_t kMaxSamples = 64;
// The same kind of bound for the detail list in read_segmentation_list.
constexpr std::size_t kMaxDetail = 4;

}  // namespace

// Overload for a stroke nested in another record: it carries the N of the outer record down to the
// members of the stroke.
template <NullAs N>
shape_read::Error shape_read::read_as(const Json& v, BrushStroke& out) {
  return json_read::assign(read_brush_stroke<N>(v), out);
}

// The form that read_into uses for a BrushStroke.
Result<BrushStroke> BrushStroke::deserialize_value(const Json& value) {
  return read_brush_stroke<kInDocument>(value);
}

// Same table and same error phrase as deserialize_value; the two differ only in the null handling
// passed as N.
Result<BrushStroke> BrushStroke::deserialize_content(const Json& value) {
  return read_brush_stroke<kInShape>(value);
}

namespace shape {

// Turns a tag into a variant index. The position in kKinds must match both the alternative order
// of MaskShape and the order of kShapeReaders, because deserialize uses the index without another
// check. The comparison is exact: "colorRange" gives 3, "colorrange" is unknown.
Result<std::size_t> read_kind(const Json& value) {
  static constexpr std::array<std::string_view, std::variant_size_v<MaskShape>> kKinds{
      "brush",      "linear", "radial", "colorRange", "luminanceRange", "depthRange", "subject",
      "sky",        "background", "object", "prompt", "people",         "landscape"};
  if (!value.is_string()) {
    return std::unexpected(json_read::invalid_type_of(value, "variant identifier", kInShape));
  }
  // Taken by reference, so the tag is not copied. The string test above must come first, as
  // get_ref throws on another type.
  const auto& name = value.get_ref<const std::string&>();
  for (std::size_t i = 0; i < kKinds.size(); ++i) {
    if (kKinds[i] == name) return i;
  }
  // The error lists the accepted names in the order of kKinds; a new kind has to be added to both
  // lists.
  return std::unexpected(json_read::unknown_variant(
      name, {"brush", "linear", "radial", "colorRange", "luminanceRange", "depthRange", "subject",
             "sky", "background", "object", "prompt", "people", "landscape"}));
}

// Accepts two spellings of a shape: {"kind": "linear", "start": s, "end": e} and ["linear", s, e].
// Both go through read_kind, get index 1 and end in read_linear, told apart by the array_form
// flag.
Result<MaskShape> deserialize(const Json& value) {
  if (value.is_object()) {
    const auto tag = value.find("kind");
    if (tag == value.end()) return std::unexpected(json_read::missing_field("kind"));
    auto kind = read_kind(*tag);
    if (!kind) return std::unexpected(std::move(kind).error());
    return kShapeReaders[*kind](value, false);
  }
  if (value.is_array()) {
    // Gives the same error as an object without "kind", and protects value[0] below.
    if (value.empty()) return std::unexpected(json_read::missing_field("kind"));
    auto kind = read_kind(value[0]);
    if (!kind) return std::unexpected(std::move(kind).error());
    return kShapeReaders[*kind](value, true);
  }
  return std::unexpected(json_read::invalid_type_of(value, "internally tagged enum MaskShape"));
}

// Fails as a whole if one of the colours it looks at is malformed; no partial list is returned.
Result<std::vector<OkLab>> read_oklab_samples(const Json& value) {
  if (!value.is_array()) {
    return std::unexpected(json_read::invalid_type_of(value, "a list of OkLab colours", kInShape));
  }
  std::vector<OkLab> samples;
  // Bounded by the limit, so a very long list does not reserve memory for elements that are never
  // read.
  samples.reserve(std::min(value.size(), kMaxSamples));
  for (const Json& element : value) {
    // Tested before the element is read, so elements from the 65th on are neither stored nor
    // validated.
    if (samples.size() == kMaxSamples) break;
    OkLab colour{};
    if (auto err = shape_read::read_fixed<kInShape>(element, colour)) return std::unexpected(std::move(*err));
    samples.push_back(colour);
  }
  return samples;
}

// Same scheme as the samples, with a limit of four: a malformed entry among the first four fails
// the list, a fifth one is not looked at.
Result<std::vector<SegMask>> read_segmentation_list(const Json& value) {
  if (!value.is_array()) {
    return std::unexpected(json_read::invalid_type_of(value, "a list of segmentations", kInShape));
  }
  std::vector<SegMask> list;
  for (const Json& element : value) {
    if (list.size() == kMaxDetail) break;
    auto seg = SegMask::deserialize(element);
    if (!seg) return std::unexpected(std::move(seg).error());
    list.push_back(std::move(*seg));
  }
  return list;
}

}  // namespace shape

// Exact lower-case names; an unknown one is an error, with no fallback to Add.
Result<MaskOp> deserialize_mask_op(std::string_view name) {
  if (name == "add") return MaskOp::Add;
  if (name == "subtract") return MaskOp::Subtract;
  if (name == "intersect") return MaskOp::Intersect;
  return std::unexpected(json_read::unknown_variant(name, {"add", "subtract", "intersect"}));
}

// Fills a local list, so a failure part way returns just the error and not the elements read so
// far.
Result<std::vector<MaskComponent>> MaskComponent::deserialize_list(const Json& value) {
  std::vector<MaskComponent> list;
  if (auto err = json_read::read_list(value, list)) return std::unexpected(std::move(*err));
  return list;
}

// The array size of 25 is the number of rows and must change with them. None of the rows carries
// the true flag.
Result<LocalAdjustments> LocalAdjustments::deserialize_value(const Json& value) {
  using L = LocalAdjustments;
  static constexpr std::array<Member<L>, 25> kMembers{
      member<&L::temp>("temp"),
      member<&L::tint>("tint"),
      member<&L::exposure>("exposure"),
      member<&L::contrast>("contrast"),
      member<&L::highlights>("highlights"),
      member<&L::shadows>("shadows"),
      member<&L::whites>("whites"),
      member<&L::blacks>("blacks"),
      member<&L::texture>("texture"),
      member<&L::clarity>("clarity"),
      member<&L::dehaze>("dehaze"),
      member<&L::hue>("hue"),
      member<&L::saturation>("saturation"),
      member<&L::sharpness>("sharpness"),
      member<&L::noise>("noise"),
      member<&L::moire>("moire"),
      member<&L::defringe>("defringe"),
      member<&L::lens_blur>("lens_blur"),
      member<&L::lens_blur_off>("lens_blur_off"),
      member<&L::lens_blur_outside>("lens_blur_outside"),
      member<&L::lens_blur_boost>("lens_blur_boost"),
      member<&L::lens_blur_transition>("lens_blur_transition"),
      member<&L::color_hue>("color_hue"),
      member<&L::color_sat>("color_sat"),
      member<&L::amount>("amount"),
  };
  return json_read::read_record(value, "struct LocalAdjustments", kMembers);
}

// Nested records are read by the overloads for their own types further down, so the table names
// the fields alone.
Result<Mask> Mask::deserialize_value(const Json& value) {
  static constexpr std::array<Member<Mask>, 8> kMembers{
      member<&Mask::id>("id"),
      member<&Mask::name>("name"),
      member<&Mask::visible>("visible"),
      member<&Mask::invert>("invert"),
      member<&Mask::components>("components"),
      member<&Mask::adjust>("adjust"),
      member<&Mask::refine>("refine"),
      member<&Mask::on_photo>("on_photo"),
  };
  return json_read::read_record(value, "struct Mask", kMembers);
}

// Two steps: the variant name is taken out of the JSON, then mapped to the enum. If the first
// fails, out is left as it was.
std::optional<std::string> read_into(const Json& v, MaskOp& out) {
  auto name = json_read::read_variant_name(v);
  if (!name) return std::move(name).error();
  return json_read::assign(deserialize_mask_op(*name), out);
}
// shape is the one row with the true flag, and it goes through read_component_shape since it is a
// tagged variant and not a plain record.
std::optional<std::string> read_into(const Json& v, MaskComponent& out) {
  static constexpr std::array<Member<MaskComponent>, 4> kMembers{
      member_as<kInDocument, &MaskComponent::name>("name"),
      member<&MaskComponent::op>("op"),
      member<&MaskComponent::invert>("invert"),
      Member<MaskComponent>{"shape", &read_component_shape, true},
  };
  return json_read::assign(json_read::read_record(v, "struct MaskComponent", kMembers), out);
}
std::optional<std::string> read_into(const Json& v, std::vector<MaskComponent>& out) {
  return json_read::read_list(v, out);
}
std::optional<std::string> read_into(const Json& v, LocalAdjustments& out) {
  return json_read::assign(LocalAdjustments::deserialize_value(v), out);
}
// A returned string means failure. append_masks in the preset blending relies on this to skip
// masks it cannot read.
std::optional<std::string> read_into(const Json& v, Mask& out) {
  return json_read::assign(Mask::deserialize_value(v), out);
}
std::optional<std::string> read_into(const Json& v, std::vector<Mask>& out) {
  return json_read::read_list(v, out);
}
std::optional<std::string> read_into(const Json& v, BrushStroke& out) {
  return json_read::assign(BrushStroke::deserialize_value(v), out);
}
std::optional<std::string> read_into(const Json& v, std::vector<BrushStroke>& out) {
  return json_read::read_list(v, out);
}

}  // namespace sandrel_develop
