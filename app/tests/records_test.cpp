/*
 * Feeds JSON argument texts through parse_args and checks what the typed readers make of them: a
 * value on success, or an ArgError with the argument's key and the exact detail. The cases start
 * with the corrida record alone, go on to the whole start_import argument set and the single path
 * readers, and end on the writing side, where whole JSON strings are compared. Texts are matched
 * to the byte, so key order, number formatting and the Portuguese wording are all held in place
 * here. No test leaves state for another.
 */
#include <gtest/gtest.h>

#include "app/records.h"

namespace {

namespace r = app::records;

// The parameters stand in the order in which the array form lists its elements, so a row can be
// checked against its JSON by eye: ["separar",3,"referencia","/f/a.jpg",5] is req("separar", 3,
// "referencia", "/f/a.jpg", 5).
r::CorridaReq req(std::optional<std::string> mode, std::optional<std::uint8_t> keep,
                  std::optional<std::string> light, std::optional<std::string> reference,
                  std::optional<std::uint32_t> max_mb) {
  r::CorridaReq out;
  out.mode = std::move(mode);
  out.keep = keep;
  out.light = std::move(light);
  out.reference = std::move(reference);
  out.max_mb = max_mb;
  return out;
}
// An absent field. std::nullopt converts to an optional of text or of integer alike, so one name
// serves all the parameters of req.
constexpr auto no = std::nullopt;

// `ok` decides which of the two last fields counts: `want` is compared for accepted rows, `detail`
// for refused ones, and the other is left empty.
struct CorridaCase {
  std::string args;
  bool ok;
  r::CorridaReq want;      // when ok
  std::string detail;      // when refused
};

TEST(CorridaReq, ReadsObjectsAndArraysAndRefusesWrongShapes) {
  const std::vector<CorridaCase> cases = {
      {R"({})", true, {}, ""},
      {R"({"corrida":null})", true, {}, ""},
      {R"({"corrida":{"mode":"melhores"}})", true, req("melhores", no, no, no, no), ""},
      {R"({"corrida":{"keep":7,"light":"cena","max_mb":12,"outra":1}})", true,
       req(no, 7, "cena", no, 12), ""},
      {R"({"corrida":{"keep":0,"max_mb":10,"reference":null}})", true, req(no, 0, no, no, 10), ""},
      {R"({"corrida":["separar",3,"referencia","/f/a.jpg",5]})", true,
       req("separar", 3, "referencia", "/f/a.jpg", 5), ""},
      {R"({"corrida":[null,null,null,null,null]})", true, {}, ""},
      {R"({"corrida":{"keep":300}})", false, {}, "invalid value: integer `300`, expected u8"},
      {R"({"corrida":{"keep":-1}})", false, {}, "invalid value: integer `-1`, expected u8"},
      {R"({"corrida":{"keep":1.5}})", false, {}, "invalid type: floating point `1.5`, expected u8"},
      {R"({"corrida":{"max_mb":4294967296}})", false, {}, "invalid value: integer `4294967296`, expected u32"},
      {R"({"corrida":{"light":5}})", false, {}, "invalid type: integer `5`, expected a string"},
      {R"({"corrida":{"mode":"todas","mode":"melhores"}})", false, {}, "duplicate field `mode`"},
      {R"({"corrida":["todas",2,"off",null]})", false, {},
       "invalid length 4, expected struct CorridaReq with 5 elements"},
      {R"({"corrida":"todas"})", false, {},
       "invalid type: string \"todas\", expected struct CorridaReq with 5 elements"},
      {R"({"corrida":true})", false, {}, "invalid type: boolean `true`, expected struct CorridaReq with 5 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const auto got = r::corrida_req(r::parse_args(c.args));
    // ASSERT, because the lines below dereference `got` or read its error according to c.ok. On a
    // mismatch the refusal's own detail is printed.
    ASSERT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().detail);
    if (c.ok) {
      // There are two layers: the outer result says whether the argument could be read, the inner
      // optional whether a record was given. Only a missing or null corrida leaves the inner one
      // empty; an array of five nulls is a record that is present with every field empty.
      const bool absent = c.args == "{}" || c.args == R"({"corrida":null})";
      if (absent) {
        EXPECT_FALSE(got->has_value());
      } else {
        ASSERT_TRUE(got->has_value());
        EXPECT_EQ(**got, c.want);
      }
    } else {
      // The key is "corrida" whichever inner field was wrong; the inner field is named only where
      // the detail does so, as in "duplicate field `mode`".
      EXPECT_EQ(got.error(), (r::ArgError{"corrida", c.detail}));
    }
  }
}

// The doubled `mode` sits in `outra`, which corrida_req does not read. The same doubling inside
// corrida is refused in the table above, so the check for repeats has to stay within the record.
TEST(CorridaReq, ARepeatedKeyOutsideTheRecordIsNotItsConcern) {
  const auto got = r::corrida_req(r::parse_args(R"({"outra":{"mode":1,"mode":2},"corrida":{"mode":"todas"}})"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)->mode, "todas");
}

TEST(StartImport, OnlySourceAndDestAreRequired) {
  const auto s = r::start_import(r::parse_args(R"({"source":"/a","dest":"/b"})"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->source, "/a");
  EXPECT_EQ(s->dest, "/b");
  EXPECT_FALSE(s->look || s->quality || s->night || s->long_edge || s->corrida || s->nome || s->horizonte ||
               s->fiel || s->selecao);
  // 255 and 4294967295 are the largest u8 and u32, so both limits are accepted values. The JSON
  // name longEdge ends up in long_edge.
  const auto full = r::start_import(r::parse_args(
      R"({"source":"/a","dest":"/b","look":"meu:x","quality":255,"night":true,"longEdge":4294967295,
          "corrida":{"mode":"melhores"},"nome":"Festa","horizonte":false,"fiel":true,"selecao":["/a/1.jpg"]})"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->quality, 255);
  EXPECT_EQ(full->long_edge, 4294967295u);
  EXPECT_EQ(full->selecao, (std::vector<std::string>{"/a/1.jpg"}));
  EXPECT_EQ(full->corrida->mode, "melhores");
}

// The row with quality 256 and longEdge -1 holds two bad arguments and expects only quality to be
// reported. A missing required key has a wording of its own, without the "invalid" of the others.
TEST(StartImport, TheFirstBadArgumentIsNamed) {
  const std::vector<std::pair<std::string, r::ArgError>> cases = {
      {R"({"dest":"/b"})", {"source", "missing required key source"}},
      {R"({"source":"/a","dest":"/b","quality":"80"})", {"quality", "invalid type: string \"80\", expected u8"}},
      {R"({"source":"/a","dest":"/b","quality":256,"longEdge":-1})", {"quality", "invalid value: integer `256`, expected u8"}},
      {R"({"source":"/a","dest":"/b","longEdge":1.5})", {"longEdge", "invalid type: floating point `1.5`, expected u32"}},
      {R"({"source":"/a","dest":"/b","selecao":"x"})", {"selecao", "invalid type: string \"x\", expected a sequence"}},
  };
  for (const auto& [args, want] : cases) {
    const auto got = r::start_import(r::parse_args(args));
    ASSERT_FALSE(got) << args;
    EXPECT_EQ(got.error(), want) << args;
  }
}

TEST(PathArgs, ANulInAPathIsRefusedWhereverThePathComes) {
  const std::string nul = R"(invalid value: string "/a\u0000/../b", expected a path without NUL characters)";
  const std::vector<std::pair<std::string, r::ArgError>> cases = {
      {R"({"source":"/a\u0000/../b","dest":"/c"})", {"source", nul}},
      {R"({"source":"/c","dest":"/a\u0000/../b"})", {"dest", nul}},
      {R"({"source":"/c","dest":"/d","selecao":["/c/1.jpg","/a\u0000/../b"]})", {"selecao", nul}},
      {R"({"source":"/c","dest":"/d","corrida":{"light":"referencia","reference":"/a\u0000/../b"}})",
       {"corrida", nul}},
      {R"({"source":"/c","dest":"/d","corrida":[null,null,"referencia","/a\u0000/../b",null]})",
       {"corrida", nul}},
  };
  for (const auto& [args, want] : cases) {
    const auto got = r::start_import(r::parse_args(args));
    ASSERT_FALSE(got) << args;
    EXPECT_EQ(got.error(), want) << args;
  }
  // The single readers the folder commands use, and what they still let through.
  const r::Args bad = r::parse_args(R"({"source":"/a\u0000/../b","start":"\u0000"})");
  // The same refusal, reached without start_import. Since these readers take the key as a
  // parameter, a missing one is named by whatever was asked for, here "none".
  EXPECT_EQ(r::path_text(bad, "source").error(), (r::ArgError{"source", nul}));
  EXPECT_EQ(r::opt_path_text(bad, "start").error().key, "start");
  EXPECT_EQ(r::path_text(bad, "none").error().detail, "missing required key none");
  // Only the NUL is refused: "/a/../b" comes back exactly as given, with its dots unresolved.
  const r::Args good = r::parse_args(R"({"source":"/a/../b","start":null,"n":1})");
  EXPECT_EQ(r::path_text(good, "source"), "/a/../b");
  // For an optional path, null is a success holding nothing, which is not the same as an error; a
  // number in its place is an error.
  const auto start = r::opt_path_text(good, "start");
  ASSERT_TRUE(start);
  EXPECT_FALSE(start->has_value());
  EXPECT_EQ(r::opt_path_text(good, "n").error().detail, "invalid type: integer `1`, expected a string");
  // Other texts may hold one: a page error's text is no path.
  EXPECT_EQ(r::text(bad, "start"), std::string(1, '\0'));
}

// The first folder_info_json call gives seven values and still prints "existe":true, so an omitted
// last value counts as true. The quotes in the reason must come out escaped.
TEST(Records, ExactJson) {
  EXPECT_EQ(r::safe_state_json({1, "a \"b\""}, {"dx12", "vulkan"}),
            R"({"level":1,"reason":"a \"b\"","bad":["dx12","vulkan"]})");
  EXPECT_EQ(r::folder_info_json({7, 10, 3, 7, 2, false, 4}),
            R"({"gen":7,"total":10,"raw":3,"jpeg":7,"pares":2,"raw_on":false,"raw_fora":4,"existe":true})");
  EXPECT_EQ(r::folder_info_json({1, 0, 0, 0, 0, true, 0, false}),
            R"({"gen":1,"total":0,"raw":0,"jpeg":0,"pares":0,"raw_on":true,"raw_fora":0,"existe":false})");
  // The same memory is shown in two ways: ram_gb keeps one decimal, 31.9, while the sentence
  // rounds it to 32 GB.
  EXPECT_EQ(r::hardware_json(r::recommend_mode_for(16, std::uint64_t(31.9 * (1ull << 30)))),
            R"({"cores":16,"ram_gb":31.9,"apple_silicon":false,"accel":"CPU","recommended":"padrao",)"
            R"("why":"16 núcleos e 32 GB de memória: dá conta da análise completa."})");
}

TEST(Records, RecommendedMode) {
  const std::string simple = "Computador mais simples: a Rápida entrega em menos tempo.";
  const std::string little = "Pouca memória para a análise completa: a Rápida não trava o computador.";
  // Turns GiB into bytes, dropping any fraction of a byte. It returns an optional so that the rows
  // can mix it with an unknown amount.
  auto gib = [](double g) { return std::optional<std::uint64_t>(std::uint64_t(g * double(1ull << 30))); };
  struct C { std::uint64_t cores; std::optional<std::uint64_t> mem; std::string mode, why; std::uint64_t cores_out; };
  // With 8 cores the limit lies between 15.4 and 15.5 GiB, and 15.5 is worded as 16 GB. Many cores
  // do not make up for little memory: 32 cores with 7.4 GiB get `fast`, with a sentence of their
  // own. A core count of 0 is reported as 4, and a memory of 0 is treated like an unknown one.
  const std::vector<C> cases = {
      {8, gib(15.5), "padrao", "8 núcleos e 16 GB de memória: dá conta da análise completa.", 8},
      {8, gib(15.4), "fast", simple, 8},
      {32, gib(7.4), "fast", little, 32},
      {0, gib(16), "fast", simple, 4},
      {16, std::nullopt, "fast", simple, 16},
      {16, std::uint64_t(0), "fast", simple, 16},
  };
  for (const auto& c : cases) {
    const auto h = r::recommend_mode_for(c.cores, c.mem);
    EXPECT_EQ(h.recommended, c.mode);
    EXPECT_EQ(h.why, c.why);
    EXPECT_EQ(h.cores, c.cores_out);
  }
  // Unknown memory is reported as 8 GB, not as zero.
  EXPECT_FLOAT_EQ(r::recommend_mode_for(4, std::nullopt).ram_gb, 8.0f);
}

}  // namespace
