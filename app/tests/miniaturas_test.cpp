/*
 * Checks the thumbnail request from end to end and the rules of the cache behind it. The fixture
 * writes a small photo folder, reads it once and keeps the number of that reading, which a request
 * must quote along with the positions it wants. Requests fill one cache shared by the whole
 * program, so the fixture empties it before each of its tests and the tests lock it while they
 * inspect its entries in detail. The rule tests at the end build small caches of their own and
 * drive them step by step, checking the held positions and the byte total after each step.
 */
#include "app/miniaturas.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/dispatch.h"
#include "app/tests/preview_host.h"

namespace {

namespace mini = app::miniaturas;
using app::dispatch::Answer;
using Kind = app::dispatch::Answer::Kind;
using app_test::Answered;
using nlohmann::json;
namespace fs = std::filesystem;

class Thumbs : public app_test::PreviewHost {
 protected:
  // The photos must be on disk before the folder is read, because positions and the generation
  // come from that reading: a.jpg is 0, b.jpg 1, c.jpg 2 and d.jpg 3.
  void SetUp() override {
    PreviewHost::SetUp();
    // The cache outlives a fixture, so entries left by an earlier test would upset the checks on
    // its contents.
    mini::clear_cache();
    put(shots_ / "a.jpg", photo(1000, 600, 800u, std::string("2024:05:10 14:03:07")));
    put(shots_ / "b.jpg", photo(200, 100));
    put(shots_ / "c.jpg", photo(600, 1000, std::nullopt, std::nullopt, 6));  // stored turned
    // Plain text under a photo's name: it gets a position in the reading like the others and fails
    // only when its thumbnail is made.
    write(shots_ / "d.jpg", "não é uma foto");
    gen_ = read_folder(shots_);
  }

  // Without a generation the request quotes the fixture's own reading; a test that reads the
  // folder again passes the newer number.
  Answered thumbs(const json& idxs, std::optional<std::uint64_t> gen = {}) {
    return call(
        "photo_thumbs",
        json{{"source", shots_.string()}, {"gen", gen.value_or(gen_)}, {"idxs", idxs}}.dump());
  }

  // The count covers the whole test so far, so a second failed attempt at the same photo raises it
  // from 1 to 2.
  std::size_t failures_logged() {
    std::size_t n = 0;
    for (const std::string& line : log_lines())
      n += line.find("miniatura: não consegui abrir foto-") != std::string::npos;
    return n;
  }

  std::uint64_t gen_ = 0;
};

TEST_F(Thumbs, AnswersEveryPositionInRequestOrderAtMost320Pixels) {
  // Unsorted and with position 2 twice, so an answer that was sorted or had its duplicates dropped
  // would not match.
  const Answered a = thumbs({3, 2, 0, 2, 1});
  ASSERT_EQ(a.answer.kind, Kind::Value) << a.answer.text;
  const json out = json::parse(a.answer.text);
  ASSERT_EQ(out.size(), 5u);
  std::vector<std::uint64_t> order;
  for (const json& e : out) order.push_back(e["idx"]);
  EXPECT_EQ(order, (std::vector<std::uint64_t>{3, 2, 0, 2, 1}));
  // A photo that cannot be read, keys in the record's order.
  EXPECT_TRUE(
      a.answer.text.starts_with(R"([{"idx":3,"name":"d.jpg","image":null,"w":0,"h":0,"raw":false,)"
                                R"("iso":null,"mp":null,"time":null,"date":null})"))
      << a.answer.text.substr(0, 200);

  // Position 0 was asked for third. Its 1000 x 600 pixels are scaled by 320/1000, which makes the
  // height 600 * 0.32 = 192.
  const json& first = out[2];
  EXPECT_EQ(first["name"], "a.jpg");
  EXPECT_EQ(first["w"], 320);
  EXPECT_EQ(first["h"], 192);
  EXPECT_EQ(url_size(first["image"]), (std::pair<std::uint32_t, std::uint32_t>{320, 192}));
  EXPECT_EQ(first["iso"], 800);
  EXPECT_EQ(first["time"], "14:03:07");
  EXPECT_EQ(first["date"], "2024-05-10");
  EXPECT_EQ(first["raw"], false);
  // A small photo keeps its size; a turned one comes back upright.
  EXPECT_EQ(out[4]["w"], 200);
  EXPECT_EQ(out[4]["h"], 100);
  EXPECT_TRUE(out[4]["iso"].is_null());
  EXPECT_TRUE(out[4]["time"].is_null());
  EXPECT_TRUE(out[4]["date"].is_null());
  EXPECT_EQ(out[1], out[3]);
  EXPECT_EQ(out[1]["w"], 320);
  EXPECT_EQ(out[1]["h"], 192);
  EXPECT_EQ(url_size(out[1]["image"]), (std::pair<std::uint32_t, std::uint32_t>{320, 192}));

  // The repeated position was made once; the broken photo is logged once and not cached.
  EXPECT_EQ(failures_logged(), 1u);
  {
    // The inner scope releases the lock before the next request, which uses this same cache.
    mini::ThumbCache& c = mini::cache();
    std::lock_guard hold(c.lock);
    EXPECT_EQ(c.generation, gen_);
    EXPECT_EQ(c.entries.size(), 3u);
    EXPECT_FALSE(c.entries.contains(3));
    std::uint64_t total = 0;
    // An entry is charged its JPEG length plus a fixed 128 bytes; the running total must agree
    // with a fresh sum.
    for (const auto& [p, e] : c.entries) total += e.first->jpeg.size() + 128;
    EXPECT_EQ(c.total, total);
  }

  // Served from the cache, in the new request's order, together with a photo tried again.
  const Answered again = thumbs({1, 3, 0});
  const json later = json::parse(again.answer.text);
  EXPECT_EQ(later[0], out[4]);
  EXPECT_EQ(later[2], out[2]);
  EXPECT_TRUE(later[1]["image"].is_null());
  EXPECT_EQ(failures_logged(), 2u);
}

TEST_F(Thumbs, RequestsAreCheckedBeforeAnythingIsMade) {
  const std::string other = (root_ / "nunca").string();
  fs::create_directories(other);
  json full = json::array(), over = json::array();
  // Positions 0, 1 and 2 repeated eight times: the limit counts positions asked for, not distinct
  // photos.
  for (int i = 0; i < 24; ++i) full.push_back(i % 3);
  over = full;
  over.push_back(0);
  struct Case {
    std::string args;
    Kind kind;
    std::string text;
  };
  // Dumped as JSON, the path is already quoted and escaped and can be placed straight into the
  // request text.
  const std::string source = json(shots_.string()).dump();
  // Each row breaks one rule, apart from the empty list, which is a valid request. Position 4 is
  // one past the last photo, and it refuses the whole request although position 0 is fine. The
  // other folder exists on disk but was never read. A negative position fails while the arguments
  // are parsed, so that answer names the key instead of carrying a message.
  const std::vector<Case> cases = {
      {fmt::format(R"({{"source":{},"gen":{},"idxs":[]}})", source, gen_), Kind::Value, "[]"},
      {fmt::format(R"({{"source":{},"gen":{},"idxs":{}}})", source, gen_, over.dump()),
       Kind::Refusal, "Pedido de miniaturas grande demais (o máximo é 24 por vez)."},
      {fmt::format(R"({{"source":{},"gen":{},"idxs":[0,4]}})", source, gen_), Kind::Refusal,
       "Foto não encontrada."},
      {fmt::format(R"({{"source":{},"gen":{},"idxs":[0]}})", source, gen_ + 1), Kind::Refusal,
       std::string(app::pasta::kFolderChanged)},
      {fmt::format(R"({{"source":{},"gen":{},"idxs":[0]}})", json(other).dump(), gen_),
       Kind::Refusal, std::string(app::dispatch::kNotChosen)},
      {fmt::format(R"({{"source":{},"gen":{},"idxs":[-1]}})", source, gen_), Kind::ArgumentError,
       "idxs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const Answered a = call("photo_thumbs", c.args);
    ASSERT_TRUE(a.answered);
    EXPECT_EQ(a.answer.kind, c.kind) << a.answer.text;
    EXPECT_EQ(c.kind == Kind::ArgumentError ? a.answer.key : a.answer.text, c.text);
  }
  // Photo 0 was valid in several refused requests, so an empty cache shows that the checks ran
  // before any thumbnail was made.
  EXPECT_EQ(failures_logged(), 0u);
  EXPECT_TRUE(mini::cache().entries.empty());

  const Answered a = thumbs(full);
  ASSERT_EQ(a.answer.kind, Kind::Value) << a.answer.text;
  EXPECT_EQ(json::parse(a.answer.text).size(), 24u);
}

TEST_F(Thumbs, TheProgramsCacheHasItsBudgetAndANewerReadingEmptiesIt) {
  // 160 MiB, that is 160 * 1024 * 1024 bytes.
  EXPECT_EQ(mini::cache().budget, 167'772'160u);
  ASSERT_EQ(thumbs({0, 1, 2}).answer.kind, Kind::Value);
  // The name sorts after d.jpg, so the new photo takes position 4 and the earlier positions do not
  // move.
  put(shots_ / "e.jpg", photo(64, 48));
  const std::uint64_t newer = read_folder(shots_);
  ASSERT_EQ(newer, gen_ + 1);
  ASSERT_EQ(thumbs({4}, newer).answer.kind, Kind::Value);
  mini::ThumbCache& c = mini::cache();
  std::lock_guard hold(c.lock);
  EXPECT_EQ(c.generation, newer);
  // The three older entries would have fitted in the budget; they go because their generation is
  // over.
  ASSERT_EQ(c.entries.size(), 1u);
  EXPECT_EQ(c.entries.begin()->first, 4u);
  EXPECT_EQ(c.entries.begin()->second.first->width, 64u);
}

TEST_F(Thumbs, ABatchThatStartsStopsTheRequestWithoutKeepingAnything) {
  const app::pasta::Reading reading =
      app::pasta::lookup(app::pasta::import_slot(), shots_.string(), true);
  ASSERT_TRUE(reading);
  // The function is called directly so that the test owns this flag, which is already set when the
  // work begins.
  std::atomic<bool> exporting{true};
  const std::vector<std::uint64_t> idxs{0, 1, 2};
  const auto out = mini::photo_thumbs_blocking(idxs, *reading, exporting);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "As fotos estão sendo exportadas. Espere a exportação terminar.");
  EXPECT_TRUE(mini::cache().entries.empty());
}

// Entries of a given JPEG length.
mini::Entry entry_of(std::size_t jpeg_bytes) {
  engine::cull::corrida::BurstThumb t;
  // Filler rather than a real JPEG: the cache rules depend on the length alone.
  t.jpeg.assign(jpeg_bytes, 0xAB);
  return std::make_shared<const engine::cull::corrida::BurstThumb>(std::move(t));
}

TEST(ThumbCacheRule, InsertsReplacesAndEvictsTheLeastRecentlyUsed) {
  // Room for three entries of 100 bytes (each counts 228).
  mini::ThumbCache c(3 * 228);
  struct Step {
    char op;  // 'i' insert, 'l' lookup
    std::uint64_t gen, position;
    std::size_t bytes;
    std::vector<std::uint64_t> held;  // positions held afterwards
    std::uint64_t total;
  };
  // Every step acts on what the previous ones left. Inserting 3 would bring the total to 684 + 228
  // = 912, so 1, the oldest since 0 was looked up, is dropped. Replacing 2 gives 684 - 228 + 178 =
  // 634 and also makes 2 recent. Inserting 4 costs 328, and 962 falls to 734 without 0 and to 506
  // without 3; had the replacement not refreshed 2, it would have gone first.
  const std::vector<Step> steps = {
      {'i', 5, 0, 100, {0}, 228},
      {'i', 5, 1, 100, {0, 1}, 456},
      {'i', 5, 2, 100, {0, 1, 2}, 684},
      {'l', 5, 0, 0, {0, 1, 2}, 684},    // 0 is now the most recently used
      {'i', 5, 3, 100, {0, 2, 3}, 684},  // 1 goes
      {'i', 5, 2, 50, {0, 2, 3}, 634},   // replaced in place, nothing else goes
      {'i', 5, 4, 200, {2, 4}, 506},     // 0 and then 3 make room
      {'i', 4, 9, 10, {2, 4}, 506},      // older reading: not kept
      {'i', 5, 7, 1000, {7}, 1128},      // larger than the budget: everything goes, it stays
      {'i', 6, 1, 10, {1}, 138},         // newer reading: the old entries go first
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE(i);
    if (s.op == 'i') {
      mini::insert(c, s.gen, s.position, entry_of(s.bytes));
    } else {
      EXPECT_TRUE(mini::lookup(c, s.gen, s.position));
    }
    std::vector<std::uint64_t> held;
    // Positions come out in ascending order, not by recency, and the expected lists are written
    // that way.
    for (const auto& [p, e] : c.entries) held.push_back(p);
    EXPECT_EQ(held, s.held);
    EXPECT_EQ(c.total, s.total);
  }
  // The insert from generation 4 did not take the cache back; only the newer one moved it on.
  EXPECT_EQ(c.generation, 6u);
  // A lookup for another generation finds nothing, even at a held position.
  EXPECT_FALSE(mini::lookup(c, 5, 1));
  EXPECT_TRUE(mini::lookup(c, 6, 1));
  mini::clear_cache(c);
  EXPECT_TRUE(c.entries.empty());
  EXPECT_EQ(c.total, 0u);
}

// What the burst analysis offers while reading: kept only while it fits, never evicting and
// never replacing what the page's own requests made.
TEST(ThumbCacheRule, TheAnalysisOffersWithoutEvicting) {
  mini::ThumbCache c(3 * 228);
  struct Step {
    std::uint64_t gen, position;
    std::size_t bytes;
    bool kept;
    std::vector<std::uint64_t> held;
    std::uint64_t total;
  };
  // Offering 200 bytes at 456 would reach 456 + 328 = 784, over the 684 allowed, while 100 bytes
  // land on exactly 684 and are kept, so a full budget still counts as fitting. Refusing to evict
  // holds within one generation: an offer from a newer reading still clears the old entries.
  const std::vector<Step> steps = {
      {5, 0, 100, true, {0}, 228},
      {5, 1, 100, true, {0, 1}, 456},
      {5, 1, 50, false, {0, 1}, 456},    // already held: kept as it is
      {5, 2, 200, false, {0, 1}, 456},   // does not fit: dropped, nothing evicted
      {5, 2, 100, true, {0, 1, 2}, 684},
      {4, 3, 10, false, {0, 1, 2}, 684},  // older reading
      {6, 3, 10, true, {3}, 138},         // newer reading empties the cache first
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(mini::offer(c, s.gen, s.position, entry_of(s.bytes)), s.kept);
    std::vector<std::uint64_t> held;
    for (const auto& [p, e] : c.entries) held.push_back(p);
    EXPECT_EQ(held, s.held);
    EXPECT_EQ(c.total, s.total);
  }
  // The pair is the number of entries and their charged bytes, here one entry of 10 + 128.
  EXPECT_EQ(mini::usage(c), (std::pair<std::size_t, std::uint64_t>{1, 138}));
}

}  // namespace
