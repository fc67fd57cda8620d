/*
 * Checks how weight sets are assigned to light conditions by name, and how the models of a
 * condition are built on first request and then shared. A small table with two loadable sets and
 * two decoys stands in for the embedded one, and each test uses its own EnsembleMap, so its build
 * count starts fresh. The last test runs the same rules on the program's own table.
 */
#include "engine/condition.h"

#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace engine {
namespace {

using condition::Condition;

TEST(Condition, IdsLabelsAndIndices) {
  const struct {
    Condition c;
    const char* id;
    const char* label;
  } rows[] = {{Condition::Sol, "sol", "Sol"},
              {Condition::Nublado, "nublado", "Nublado"},
              {Condition::Sombra, "sombra", "Sombra"},
              {Condition::Noturna, "noturna", "Noturnas"},
              {Condition::ContraLuz, "contra_luz", "Contra luz"}};
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(condition::id(rows[i].c), rows[i].id);
    EXPECT_EQ(condition::label(rows[i].c), rows[i].label);
    EXPECT_EQ(condition::from_index(i), rows[i].c);
  }
  EXPECT_FALSE(condition::from_index(5).has_value());
}

// A name belongs when the condition's id is followed by an underscore and one non-empty part
// without a further underscore. Since contra_luz contains an underscore itself, cutting the name
// at the first one would not do.
TEST(Condition, NamingRule) {
  const struct {
    const char* name;
    Condition c;
    bool belongs;
  } rows[] = {
      {"nublado_a", Condition::Nublado, true},
      {"nublado_b", Condition::Nublado, true},
      {"nublado_2024x", Condition::Nublado, true},
      {"nublado", Condition::Nublado, false},
      {"nublado_", Condition::Nublado, false},
      {"nublado_a_b", Condition::Nublado, false},
      {"nubladoa_b", Condition::Nublado, false},
      {"nublado_a", Condition::Sol, false},
      {"sol_a", Condition::Sol, true},
      {"contra_luz_a", Condition::ContraLuz, true},
      {"contra_luz_a_b", Condition::ContraLuz, false},
      {"contra_luz", Condition::ContraLuz, false},
  };
  for (const auto& r : rows) EXPECT_EQ(condition::belongs(r.name, r.c), r.belongs) << r.name;
}

// Two base-variant sets told apart by one output bias.
struct TestTable {
  // The sets view these buffers instead of copying them, which the pointer checks below rely on.
  // The buffers must therefore not be resized once sets is filled.
  std::vector<std::byte> a, b, other;
  std::vector<models::WeightSet> sets;
  TestTable() {
    // With all weights zero the model predicts the identity grid, so the bias written into b is
    // the sole difference between the two.
    a.assign(model::kBaseValues * 4, std::byte{0});
    b = a;
    const float bias = 0.25f;  // the last value: slot 10's last bias
    std::memcpy(b.data() + b.size() - 4, &bias, 4);
    other.assign(12, std::byte{0});  // would not load: must never be touched
    sets = {{"nublado_a", a}, {"sol_x_y", other}, {"nublado_b", b}, {"nublado_c_d", other}};
  }
};

TEST(Condition, WeightBlobsInTableOrder) {
  const TestTable t;
  const auto blobs = condition::weight_blobs(t.sets, Condition::Nublado);
  ASSERT_EQ(blobs.size(), 2u);
  EXPECT_EQ(blobs[0].data(), t.a.data());
  EXPECT_EQ(blobs[1].data(), t.b.data());
  // The table does have a name starting with sol_, but its second underscore rules it out.
  EXPECT_TRUE(condition::weight_blobs(t.sets, Condition::Sol).empty());
}

TEST(Condition, EnsembleBuiltOnceAndShared) {
  const TestTable t;
  condition::EnsembleMap map;
  for (const Condition c : {Condition::Sol, Condition::Sombra, Condition::Noturna,
                            Condition::ContraLuz}) {
    EXPECT_EQ(condition::models(map, t.sets, c), nullptr);
  }
  // Conditions without sets must leave no entry behind, not even an empty one.
  EXPECT_TRUE(map.ensembles.empty());

  const auto first = condition::models(map, t.sets, Condition::Nublado);
  const auto second = condition::models(map, t.sets, Condition::Nublado);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  ASSERT_EQ(first->size(), 2u);
  const std::vector<float> input(model::kInputSize, 0.3f);
  EXPECT_EQ(model::predict_grid((*first)[0], input), model::identity_grid());  // "nublado_a"
  // The bias reaches the last output unchanged, which shows that the second model is nublado_b and
  // that table order is kept.
  EXPECT_FLOAT_EQ(model::predict_grid((*first)[1], input).back(), 0.25f);
  EXPECT_EQ(map.builds, 1u);
}

TEST(Condition, ConcurrentFirstRequestsBuildOnce) {
  const TestTable t;
  condition::EnsembleMap map;
  std::vector<condition::EnsembleHandle> got(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i) {
    // The vector has its full size before any thread starts, so each thread writes its own element
    // and nothing moves. The index is captured by value because the loop goes on changing it.
    threads.emplace_back([&, i] { got[i] = condition::models(map, t.sets, Condition::Nublado); });
  }
  for (auto& th : threads) th.join();
  // Read after all joins, so no build can still be running. Four requests may race, but one builds
  // and the rest receive the same handle.
  EXPECT_EQ(map.builds, 1u);
  for (const auto& h : got) EXPECT_EQ(h, got[0]);
}

TEST(Condition, EmbeddedTableAnswersNoneWithoutSets) {
  // The program's own table: a condition has an ensemble exactly when it has weight sets.
  for (std::size_t i = 0; i < condition::kConditionCount; ++i) {
    const Condition c = *condition::from_index(i);
    const bool has_sets = !condition::weight_blobs(c).empty();
    EXPECT_EQ(condition::models(c) != nullptr, has_sets) << condition::id(c);
  }
  // Each embedded set has to load, including one whose name matches no condition and which the
  // loop above would therefore miss.
  for (const auto& set : models::weight_sets()) {
    EXPECT_TRUE(model::GridModel::from_bytes(set.bytes).has_value()) << set.name;
  }
}

}  // namespace
}  // namespace engine
