/*
 * Checks the path of a camera profile from JSON text to a look: reading with exact error messages,
 * the separate test of usability, the cached lookup by model name, and the prior made from the
 * result. Small text builders produce one well-formed document, and each case spoils a single part
 * of it, so a refusal can be traced to that part. The lookup tests run against a table of their
 * own, with a fresh cache in each test, because misses and refusals are remembered. Standard error
 * is captured around lookups, since that is where refused documents are reported. The built-in
 * tone curve and the debug notation are checked last.
 */
#include "rawload/camera_preview/profile.h"

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/format.h"
#include "rawload/camera_preview/diagnostics.h"
#include "rawload/camera_preview/sony_tone.h"

namespace rawload::camera_preview {
namespace {

// Knot i is [0.05 * (i + 1), 0.03 * i], with the first x and the last y replaced by the arguments.
// For 32 knots the default last y of 0.93 is just 0.03 * 31, so the default curve rises
// throughout. Passing first_x = 0.1 makes the first x meet the second, 0.05 * 2, which is the
// repeated knot case.
std::string knots_text(std::size_t count, float first_x = 0.05f, float last_y = 0.93f) {
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ",";
    const double x = i == 0 ? first_x : 0.05 * static_cast<double>(i + 1);
    const double y = i + 1 == count ? last_y : 0.03 * static_cast<double>(i);
    out += base::format("[{},{}]", x, y);
  }
  return out + "]";
}

// The number of cells is independent of the declared divisions, so a document can contradict
// itself. The defaults declare 72 * 5 * 5 = 1800 cells; with sat = 1 it is 72 * 1 * 5 = 360. Only
// the first cell can be chosen, which is enough to place one bad value in an otherwise good table.
std::string table_text(std::size_t cells, const std::string& first_cell = "[0,1,1]", int sat = 5) {
  std::string data = "[";
  for (std::size_t i = 0; i < cells; ++i) {
    if (i > 0) data += ",";
    data += i == 0 ? first_cell : "[1.5,1.1,1]";
  }
  data += "]";
  // The doubled braces are literal braces to the formatter; the single pairs take sat and data.
  return base::format(R"({{"hue_divisions":72,"sat_divisions":{},"val_divisions":5,"data":{},"srgb_value":true}})",
                      sat, data);
}

// Rows of the matrix in reading order. The built-in profile test expects the same nine numbers.
constexpr std::string_view kMatrix = "[[1.13012,-0.360203,0.234919],[-0.0483286,1.21254,-0.166746],[-0.0238897,-0.834382,1.86577]]";

// The arguments are pasted in as raw JSON, not as values: a model needs its own quotes, which is
// also how a case can pass the number 7 as the model. The text in extra follows the matrix
// directly and so has to begin with a comma.
std::string profile_text(const std::string& extra = "", const std::string& version = "1",
                         const std::string& matrix = std::string(kMatrix), const std::string& model = "\"ILCE-7M4\"") {
  return base::format(R"({{"version":{},"model":{},"files":597,"samples":2182876,"matrix":{}{}}})", version, model,
                      matrix, extra);
}

struct ReadCase {
  const char* name;
  std::string document;
  std::string error;  // empty: the document reads
};

// Covers structure and value ranges seen while reading. The messages are compared whole, so a
// change of wording in the reader fails here.
TEST(CameraProfileRead, DocumentsAndTheirMessages) {
  const std::string tone = R"({"knots":)" + knots_text(32) + "}";
  // In array form the fields stand in the order version, model, files, samples, matrix, hue_sat,
  // tone. Six elements read because the tone may be left off the end, while five lack the hue_sat
  // place and are refused even though the object form may omit that key. The version 4294967296 is
  // 2^32, one past the largest u32.
  const std::vector<ReadCase> cases = {
      {"object without table and tone", profile_text(), ""},
      {"both null", profile_text(R"(,"hue_sat":null,"tone":null)"), ""},
      {"unknown keys anywhere", profile_text(R"(,"x":{"y":[1,{"z":2}]},"tone":{"note":"a","knots":)" +
                                             knots_text(32) + R"(,"chroma":null})"),
       ""},
      {"array of six", R"([1,"ILCE-7M4",1,2,)" + std::string(kMatrix) + ",null]", ""},
      {"array of seven", R"([1,"ILCE-7M4",1,2,)" + std::string(kMatrix) + ",null," + tone + "]", ""},
      {"array of five", R"([1,"ILCE-7M4",1,2,)" + std::string(kMatrix) + "]",
       "invalid length 5, expected struct CameraProfile with 7 elements"},
      {"array of eight", R"([1,"ILCE-7M4",1,2,)" + std::string(kMatrix) + ",null,null,3]",
       "invalid length 8, expected fewer elements in array"},
      {"duplicate key", profile_text(R"(,"model":"again")"), "duplicate field `model`"},
      {"missing version", R"({"model":"a","files":1,"samples":2,"matrix":)" + std::string(kMatrix) + "}",
       "missing field `version`"},
      {"trailing white space", profile_text() + " \t\r\n", ""},
      {"version too wide", profile_text("", "4294967296"), "invalid value: integer `4294967296`, expected u32"},
      {"negative version", profile_text("", "-1"), "invalid value: integer `-1`, expected u32"},
      {"fraction version", profile_text("", "1.5"), "invalid type: floating point `1.5`, expected u32"},
      {"model not text", profile_text("", "1", std::string(kMatrix), "7"), "invalid type: integer `7`, expected a string"},
      {"short matrix row", profile_text("", "1", "[[1,0],[0,1,0],[0,0,1]]"), "invalid length 2, expected an array of length 3"},
      {"matrix as map", profile_text("", "1", "{}"), "invalid type: map, expected an array of length 3"},
      {"not a record", R"("profile")", "invalid type: string \"profile\", expected struct CameraProfile"},
      {"first knot at zero", profile_text(R"(,"tone":{"knots":)" + knots_text(32, 0.0f) + "}"), "invalid camera tone curve"},
      {"knot y reaching one", profile_text(R"(,"tone":{"knots":)" + knots_text(32, 0.05f, 1.0f) + "}"),
       "invalid camera tone curve"},
      {"repeated knot x", profile_text(R"(,"tone":{"knots":)" + knots_text(32, 0.1f) + "}"), "invalid camera tone curve"},
      {"31 knots", profile_text(R"(,"tone":{"knots":)" + knots_text(31) + "}"),
       "invalid length 31, expected an array of length 32"},
      {"33 knots", profile_text(R"(,"tone":{"knots":)" + knots_text(33) + "}"),
       "invalid length 33, expected fewer elements in array"},
      {"knot of three", profile_text(R"(,"tone":{"knots":[[0.1,0.1,0.1]]})"),
       "invalid length 3, expected fewer elements in array"},
      {"chroma at the limits", profile_text(R"(,"tone":{"knots":)" + knots_text(32) + R"(,"chroma":[4,-0.0,1,1,1,1,1,1]})"), ""},
      {"chroma above 4", profile_text(R"(,"tone":{"knots":)" + knots_text(32) + R"(,"chroma":[4.0001,1,1,1,1,1,1,1]})"),
       "invalid camera chroma curve"},
      {"negative chroma", profile_text(R"(,"tone":{"knots":)" + knots_text(32) + R"(,"chroma":[1,1,1,1,1,1,1,-0.001]})"),
       "invalid camera chroma curve"},
      {"seven chroma", profile_text(R"(,"tone":{"knots":)" + knots_text(32) + R"(,"chroma":[1,1,1,1,1,1,1]})"),
       "invalid length 7, expected an array of length 8"},
      {"tone without knots", profile_text(R"(,"tone":{"chroma":null})"), "missing field `knots`"},
      {"empty tone array", profile_text(R"(,"tone":[])"), "invalid length 0, expected struct Wire with 2 elements"},
      {"table data as map", profile_text(R"(,"hue_sat":{"hue_divisions":1,"sat_divisions":2,"val_divisions":1,"data":{},"srgb_value":true})"),
       "invalid type: map, expected a sequence"},
      {"table of four in array form", profile_text(R"(,"hue_sat":[1,2,1,[]])"),
       "invalid length 4, expected struct HsvTable with 5 elements"},
      {"table flag not boolean", profile_text(R"(,"hue_sat":{"hue_divisions":1,"sat_divisions":2,"val_divisions":1,"data":[],"srgb_value":1})"),
       "invalid type: integer `1`, expected a boolean"},
      {"negative division", profile_text(R"(,"hue_sat":{"hue_divisions":-1,"sat_divisions":2,"val_divisions":1,"data":[],"srgb_value":true})"),
       "invalid value: integer `-1`, expected u64"},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = read_camera_profile(c.document);
    if (c.error.empty()) {
      // The streamed error is evaluated only when the expectation fails, so it is not asked of a
      // successful result.
      EXPECT_TRUE(read.has_value()) << read.error();
    } else {
      // An assertion rather than an expectation, because the next line needs a failed result to
      // take the error from. It ends the whole test, so later cases do not run after it.
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), c.error);
    }
  }
  // Text after the document is the reader's own syntax error, never a profile.
  EXPECT_FALSE(read_camera_profile(profile_text() + " x").has_value());
  // A second complete JSON value is refused as well, although plain white space after the document
  // is accepted above.
  EXPECT_FALSE(read_camera_profile(profile_text() + "{}").has_value());
  EXPECT_FALSE(read_camera_profile("").has_value());
}

TEST(CameraProfileRead, FieldsAsStored) {
  const auto plain = read_camera_profile(profile_text());
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->version, 1u);
  EXPECT_EQ(plain->model, "ILCE-7M4");
  EXPECT_EQ(plain->files, 597u);
  EXPECT_EQ(plain->samples, 2182876u);
  // The matrix is stored row by row, so index 1 is the first row, second column. The comparison is
  // exact because both sides are the nearest double to the same decimal.
  EXPECT_EQ(plain->matrix.m[1], -0.360203);
  EXPECT_FALSE(plain->hue_sat);
  EXPECT_FALSE(plain->tone);

  // Single precision straight from the text: this decimal lies just above the midpoint between
  // 1 and the next float, which a detour through the double would round down to 1.
  const auto table = read_camera_profile(profile_text(
      R"(,"hue_sat":)" + table_text(1800, "[-2.5,1.000000059604644775390625001,0.1]") + R"(,"tone":{"knots":)" +
      knots_text(32) + "}"));
  // The message is streamed because this document has the most parts, and a bare failure would not
  // tell which one was refused.
  ASSERT_TRUE(table) << table.error();
  ASSERT_TRUE(table->hue_sat);
  EXPECT_EQ(table->hue_sat->hue_divisions, 72u);
  EXPECT_EQ(table->hue_sat->entries.size(), 1800u);
  EXPECT_TRUE(table->hue_sat->srgb_value);
  EXPECT_EQ(table->hue_sat->entries[0][0], -2.5f);
  // The midpoint is 1 + 2^-24 = 1.000000059604644775390625, and the text exceeds it by 1e-27.
  // Doubles near 1 are about 2.2e-16 apart, so a double would land exactly on the midpoint, and
  // the tie would then go to the even neighbour, 1.
  EXPECT_EQ(table->hue_sat->entries[0][1], std::nextafter(1.0f, 2.0f));
  EXPECT_EQ(table->hue_sat->entries[0][2], 0.1f);
  ASSERT_TRUE(table->tone);
  EXPECT_EQ(table->tone->knots[31][1], 0.93f);
  // The tone in this document has no chroma key; the eight factors then default to 1.
  for (const float c : table->tone->chroma) EXPECT_EQ(c, 1.0f);
}

// Every document here has to read without error, also those expected to be unusable. That keeps
// the two stages apart: the reader accepts version 2 or a singular matrix, and is_usable turns
// them down.
TEST(CameraProfileRead, Usability) {
  const std::string table = R"(,"hue_sat":)";
  struct Case {
    const char* name;
    std::string document;
    bool usable;
  };
  // Matrix entries are bounded by magnitude: 7.99 passes, while 8 and -8 do not. In the singular
  // case the second row is twice the first. The case with one saturation division supplies the 360
  // cells it declares, so the division count is what fails, whereas 1799 cells are one short of
  // 1800. A cell holds a hue shift, which may be negative, then saturation and value scales, which
  // may not.
  const std::vector<Case> cases = {
      {"plain", profile_text(), true},
      {"full table", profile_text(table + table_text(1800)), true},
      {"negative hue shift", profile_text(table + table_text(1800, "[-17.6,1,1]")), true},
      {"entry 7.99", profile_text("", "1", "[[7.99,0,0],[0,1,0],[0,0,1]]"), true},
      {"version 2", profile_text("", "2"), false},
      {"empty model", profile_text("", "1", std::string(kMatrix), "\"\""), false},
      {"entry 8", profile_text("", "1", "[[8.0,0,0],[0,1,0],[0,0,1]]"), false},
      {"entry -8", profile_text("", "1", "[[1,0,0],[0,-8.0,0],[0,0,1]]"), false},
      {"singular", profile_text("", "1", "[[1,2,3],[2,4,6],[0,0,1]]"), false},
      {"one saturation division", profile_text(table + table_text(360, "[0,1,1]", 1)), false},
      {"1799 cells", profile_text(table + table_text(1799)), false},
      {"negative saturation scale", profile_text(table + table_text(1800, "[0,-0.1,1]")), false},
      {"negative value scale", profile_text(table + table_text(1800, "[0,1,-1]")), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = read_camera_profile(c.document);
    // Stops at a document that does not read, since the next line dereferences the result.
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(is_usable(*read), c.usable);
  }
}

// The strings stay in a static vector that grows with each call. A returned reference holds until
// the next call, whose push_back may move the strings, so callers copy the text at once, as the
// braced list in TestTable does element by element.
const std::string& good_profile(const char* model) {
  static std::vector<std::string> kept;
  kept.push_back(profile_text(R"(,"tone":{"knots":)" + knots_text(32) + "}", "1", std::string(kMatrix),
                              base::format("\"{}\"", model)));
  return kept.back();
}

// Three rows carry usable documents. The fourth reads but has version 2, and the fifth does not
// read because its first knot is at x = 0, so both ways of being refused are present. The fourth
// row is named Broken while its document's model contains a quote, which lets the expected message
// show where each of the two names appears.
struct TestTable {
  std::vector<std::string> documents;
  std::vector<BuiltinProfile> rows;
  TestTable() {
    documents = {good_profile("ILCE-7M4"), good_profile("NIKON Z 8"), good_profile("NIKON Z 6_2"),
                 profile_text("", "2", std::string(kMatrix), R"("Bro\"ken")"),
                 profile_text(R"(,"tone":{"knots":)" + knots_text(32, 0.0f) + "}")};
    // Built after documents, from its elements. Adding a document means adding its row here with
    // the same index.
    rows = {{"ILCE-7M4", documents[0]}, {"NIKON Z 8", documents[1]}, {"NIKON Z 6_2", documents[2]},
            {"Broken", documents[3]}, {"Bad Tone", documents[4]}};
  }
};

TEST(ProfileLookup, KeysAliasesAndCache) {
  TestTable table;
  ProfileCache cache;
  // Capture spans all the lookups up to the unknown model, to show that neither hits nor plain
  // misses write anything.
  testing::internal::CaptureStderr();
  const auto padded = cache.find("  ILCE-7M4\t", table.rows);
  ASSERT_TRUE(padded);
  EXPECT_EQ(padded->model, "ILCE-7M4");
  EXPECT_EQ(cache.find("ILCE-7M4", table.rows), padded);  // the trimmed text is the key
  const auto lower = cache.find("ilce-7m4", table.rows);
  ASSERT_TRUE(lower);
  EXPECT_NE(lower, padded);  // its own entry, the same profile
  EXPECT_EQ(lower->model, "ILCE-7M4");

  // Matching ignores case and repeated spaces, and also bridges Z8 in the request and Z 8 in the
  // table.
  const auto z8 = cache.find("Nikon  Z8", table.rows);
  ASSERT_TRUE(z8);
  EXPECT_EQ(z8->model, "NIKON Z 8");
  const auto lower_z8 = cache.find("nikon  z8", table.rows);
  ASSERT_TRUE(lower_z8);
  EXPECT_EQ(lower_z8->model, "NIKON Z 8");
  // A hyphen in the request finds the row spelled with an underscore. The form without a space
  // after Z, tried further down, does not.
  const auto z62 = cache.find("NIKON Z 6-2", table.rows);
  ASSERT_TRUE(z62);
  EXPECT_EQ(z62->model, "NIKON Z 6_2");
  const auto plain_z62 = cache.find("Nikon Z 6_2", table.rows);
  ASSERT_TRUE(plain_z62);
  EXPECT_EQ(plain_z62->model, "NIKON Z 6_2");
  EXPECT_FALSE(cache.find("NIKON Z6_2", table.rows));
  EXPECT_FALSE(cache.find("", table.rows));
  // The ideographic space U+3000 counts as white space too, so this request trims to nothing and
  // is a miss like the empty one.
  EXPECT_FALSE(cache.find(" \t\u3000", table.rows));
  EXPECT_FALSE(cache.find(std::nullopt, table.rows));
  EXPECT_FALSE(cache.find("EOS R5", table.rows));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  // A model without a profile is remembered: a later table is not searched for it again.
  std::vector<BuiltinProfile> more = table.rows;
  // The added row carries a document that was found usable above, so a null result can come only
  // from the remembered miss.
  more.push_back({"EOS R5", table.documents[0]});
  EXPECT_FALSE(cache.find("EOS R5", more));
}

// Once means once for each trimmed request. "Broken " and "Broken" trim to the same key and give
// one message, whereas "bad  tone" and "bad tone" differ inside, so each is looked up and reported
// under its own spelling, although both match the row Bad Tone.
TEST(ProfileLookup, RefusedDocumentsAreReportedOnce) {
  TestTable table;
  ProfileCache cache;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(cache.find("Broken ", table.rows));
  EXPECT_FALSE(cache.find("Broken", table.rows));
  EXPECT_FALSE(cache.find("bad  tone", table.rows));
  EXPECT_FALSE(cache.find("bad tone", table.rows));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "sandrel: ignoring camera profile built-in profile Broken: not a usable camera profile "
            "(version 2, model \"Bro\\\"ken\")\n"
            "sandrel: ignoring camera profile built-in profile bad  tone: invalid camera tone curve\n"
            "sandrel: ignoring camera profile built-in profile bad tone: invalid camera tone curve\n");
}

TEST(ProfileLookup, BuiltInProfiles) {
  const auto rows = builtin_camera_profiles();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].name, "Canon EOS D60");
  testing::internal::CaptureStderr();
  // Takes no table, so it searches the built-in rows; case, padding and the double space are
  // ignored here as well.
  const auto d60 = builtin_camera_profile(" canon eos  d60 ");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(d60);
  EXPECT_TRUE(is_usable(*d60));
  EXPECT_EQ(d60->model, "Canon EOS D60");
  EXPECT_EQ(d60->files, 1424u);
  EXPECT_EQ(d60->samples, 5140322u);
  EXPECT_EQ(d60->matrix, (Mat3{{1.13012, -0.360203, 0.234919, -0.0483286, 1.21254, -0.166746, -0.0238897,
                                 -0.834382, 1.86577}}));
  EXPECT_FALSE(d60->hue_sat);
  EXPECT_FALSE(d60->tone);
  // This model exists only in the tests' own table, so finding it here would mean the two had been
  // mixed.
  EXPECT_FALSE(builtin_camera_profile("ILCE-7M4"));
}

TEST(ProfileLookup, LookPrior) {
  const auto profile = std::make_shared<const CameraProfile>(*read_camera_profile(
      profile_text(R"(,"hue_sat":)" + table_text(1800) + R"(,"tone":{"knots":)" + knots_text(32) + "}")));
  const BuiltinLook none = look_prior_of(nullptr, Mat3::identity());
  EXPECT_FALSE(none.found);
  EXPECT_FALSE(none.prior);

  // A zero matrix has no inverse, so no prior can be formed. The profile still counts as found and
  // its tone is passed on.
  const BuiltinLook singular = look_prior_of(profile, Mat3{});
  EXPECT_TRUE(singular.found);
  EXPECT_FALSE(singular.prior);
  EXPECT_TRUE(singular.tone);

  // Applied to working-space RGB the prior equals the profile's matrix applied to camera RGB.
  const Mat3 camera_to_working{{0.8, 0.3, -0.1, 0.1, 0.7, 0.2, 0.0, 0.2, 0.9}};
  const BuiltinLook look = look_prior_of(profile, camera_to_working);
  ASSERT_TRUE(look.prior);
  ASSERT_TRUE(look.prior->hue_sat);
  EXPECT_EQ(look.prior->hue_sat->entries.size(), 1800u);
  // The prior's matrix is the profile's matrix times the inverse of camera_to_working, so
  // multiplying by camera_to_working on the right gives the profile's matrix back. The tolerance
  // covers the rounding of the inversion.
  const Mat3 back = Mat3::mul(look.prior->matrix, camera_to_working);
  for (std::size_t i = 0; i < 9; ++i) EXPECT_NEAR(back.m[i], profile->matrix.m[i], 1e-12) << i;

  // Runs of spaces, tabs and no-break spaces collapse to one space and the ends are trimmed. The
  // escape takes exactly four hex digits, so the 8 after it is a character of its own.
  EXPECT_EQ(model_key("  Nikon \t Z\u00a08 "), "nikon z 8");
  // Only ASCII letters are lowered; the accented capital stays as it is.
  EXPECT_EQ(model_key("ÉOS-R"), "Éos-r");
}

TEST(SonyTone, BuiltInCurve) {
  const auto& tone = sony_dro_off_tone();
  ASSERT_TRUE(tone);
  EXPECT_EQ(tone->knots[0][0], 0.01655f);
  EXPECT_EQ(tone->knots[0][1], 0.01799f);
  EXPECT_EQ(tone->knots[25][0], 0.17949f);
  EXPECT_EQ(tone->knots[31][0], 0.52622f);
  EXPECT_EQ(tone->knots[31][1], 0.80307f);
  for (const float c : tone->chroma) EXPECT_EQ(c, 1.0f);
  // Repeated calls return the same object, so holding the reference across calls is fine.
  EXPECT_EQ(&sony_dro_off_tone(), &tone);
}

// A document with only knots is accepted, other keys are skipped, and a given chroma is ignored:
// the 2s in the text come out as 1s. A repeated knots key or an array in place of the object gives
// no curve.
TEST(SonyTone, KnotsDocuments) {
  const auto chroma = tone_from_knots_document(R"({"description":"x","chroma":[2,2,2,2,2,2,2,2],"knots":)" +
                                               knots_text(32) + R"(,"sources":[{"licence":"CC0"}]})");
  ASSERT_TRUE(chroma);
  for (const float c : chroma->chroma) EXPECT_EQ(c, 1.0f);
  EXPECT_FALSE(tone_from_knots_document(R"({"knots":)" + knots_text(31) + "}"));
  EXPECT_FALSE(tone_from_knots_document(R"({"knots":)" + knots_text(32, 0.05f, 1.0f) + "}"));
  EXPECT_FALSE(tone_from_knots_document(R"({"description":"x"})"));
  EXPECT_FALSE(tone_from_knots_document(R"({"knots":)" + knots_text(32) + R"(,"knots":)" + knots_text(32) + "}"));
  EXPECT_FALSE(tone_from_knots_document("[" + knots_text(32) + "]"));
}

TEST(Diagnostics, DebugNotation) {
  // The flat display value of 0.5 shows that from_knots accepts equal neighbours in y, while x has
  // to rise. The first x is halved to 0.00005 to reach the exponent notation.
  auto tone = tovira_develop::tone::CameraTone::from_knots([] {
    std::array<tovira_develop::tone::CameraTone::Knot, 32> k{};
    for (std::size_t i = 0; i < 32; ++i) k[i] = {0.0001f * static_cast<float>(i + 1), 0.5f};
    k[0] = {0.00005f, 0.5f};
    return k;
  }());
  ASSERT_TRUE(tone);
  const std::string text = debug_text(*tone);
  EXPECT_EQ(text.rfind("CameraTone { knots: [[5e-5, 0.5], [0.0002, 0.5], ", 0), 0u) << text;
  EXPECT_NE(text.find("], chroma: [1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0] }"), std::string::npos) << text;

  // Written straight into the knots to test the boundary: 0.0001 is still printed in plain
  // decimals, while 5e-5 above is not.
  tone->knots[0] = {0.0001f, 0.5f};
  EXPECT_EQ(debug_text(*tone).rfind("CameraTone { knots: [[0.0001, 0.5], ", 0), 0u);
  EXPECT_EQ(framing_debug_text(1.0f, 0.0f, 0.0f), "Cr3Framing { scale: 1.0, offset: [0.0, 0.0] }");
  // Floats print with the fewest digits that identify them, hence -0.010416666 for the longer
  // literal.
  EXPECT_EQ(framing_debug_text(0.25f, -0.0104166665f, NAN), "Cr3Framing { scale: 0.25, offset: [-0.010416666, NaN] }");
  // Whole numbers keep a trailing .0, while large values switch to an exponent.
  EXPECT_EQ(debug_text(Mat3{{1.0, 0.0, 2.5e16, 0.0, 1.0, 0.0, -INFINITY, 0.0, 0.1}}),
            "[[1.0, 0.0, 2.5e16], [0.0, 1.0, 0.0], [-inf, 0.0, 0.1]]");
  EXPECT_EQ(debug_text(tovira_raw::RawFormat::Dng), "Dng");
  EXPECT_EQ(debug_text(tovira_raw::RawFormat::KodakDcs), "KodakDcs");
  EXPECT_EQ(debug_text(tovira_raw::RawFormat::OtherTiff), "OtherTiff");
}

}  // namespace
}  // namespace rawload::camera_preview
