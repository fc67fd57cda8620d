// Decoders of ICC tag payloads: texts (textDescriptionType, multiLocalizedUnicodeType,
// textType), curves (curveType, parametricCurveType), the XYZ, lut8, lut16, lutAtoB and
// lutBtoA tags and the curve-set, matrix and CLUT elements of the last two. Every length is
// tested before it is read, with overflow-safe arithmetic. Two per-thread budgets, reset by each
// parse, bound the lookup-table values and curve samples one profile may make us decode.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tovira/cms/curve.h"
#include "tovira/cms/error.h"
#include "tovira/cms/pipeline.h"
#include "tovira/cms/profile.h"

namespace tovira_cms {

using Bytes = std::span<const std::uint8_t>;

inline constexpr std::uint64_t kLutValueBudget = 33'554'432;
inline constexpr std::uint64_t kCurveSampleBudget = 16'777'216;
inline constexpr std::uint64_t kMaxCurveEntries = 1'048'576;

// Both budgets back to their full size for the calling thread.
void reset_parse_budgets();
// Subtract count from the calling thread's budget, or fail leaving it unchanged.
CmsResult<void> take_lut_value_budget(std::uint64_t count);
CmsResult<void> take_curve_sample_budget(std::uint64_t count);

// Never fails: anything unreadable gives empty text.
std::string decode_text_tag(Bytes payload);
// The bytes up to the first NUL as lenient UTF-8, trimmed of white space.
std::string decode_text_field(Bytes bytes);

struct DecodedCurve {
  Curve curve;
  std::uint64_t size = 0;  // bytes the curve occupies in the payload
};
CmsResult<DecodedCurve> decode_curve(Bytes payload);
// count curves from offset, each starting at the previous one's end raised to a multiple of 4.
CmsResult<std::vector<Curve>> decode_curve_set(Bytes payload, std::uint64_t offset,
                                               std::uint64_t count);
CmsResult<Stage> decode_lut_matrix(Bytes payload, std::uint64_t offset);
CmsResult<Stage> decode_lut_clut(Bytes payload, std::uint64_t offset, std::uint64_t inputs,
                                 std::uint64_t outputs);

// The tag readers take the tag table and the profile bytes limited to the effective size; an
// absent tag gives none.
CmsResult<std::optional<Xyz>> read_xyz_tag(std::span<const TagEntry> tags, Bytes data,
                                           std::uint32_t signature);
CmsResult<std::optional<Curve>> read_curve_tag(std::span<const TagEntry> tags, Bytes data,
                                               std::uint32_t signature);
CmsResult<std::optional<Lut>> read_lut_tag(std::span<const TagEntry> tags, Bytes data,
                                           std::uint32_t signature, bool device_to_pcs);
// channels tables of entries elements (1 or 2 bytes each) from offset, as Table curves;
// advances offset past them.
CmsResult<std::vector<Curve>> read_lut_tables(Bytes tag, std::uint64_t& offset,
                                              std::uint64_t element_size, std::uint64_t channels,
                                              std::uint64_t entries);

// The first entry with the signature, or null.
const TagEntry* find_tag(std::span<const TagEntry> tags, std::uint32_t signature);
// The bytes of the first entry with the signature; a range past the data is Truncated.
CmsResult<std::optional<Bytes>> tag_bytes(std::span<const TagEntry> tags, Bytes data,
                                          std::uint32_t signature);
// Four signature bytes as text, invalid UTF-8 replaced.
std::string signature_text(std::uint32_t signature);

}  // namespace tovira_cms
