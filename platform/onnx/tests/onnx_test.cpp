/*
 * Exercises the wrapper from library load through environment, options and session to a run, on
 * generated models whose output is known beforehand, and checks what the failures say. The outcome
 * of the first load is kept for the whole process. Each OnnxRuntimeLoad test therefore needs a
 * process of its own in which nothing has loaded yet, or its use_library call returns false.
 */
#include "platform/onnx/onnx.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/tests/built_paths.h"
#include "platform/onnx/test_model.h"
#include "platform/onnx/testing.h"

namespace platform_onnx {
namespace {

using ::testing::HasSubstr;

// Input x is 1x3 and output y is 2x2, so `planted` must hold four values, row by row.
std::vector<std::byte> small_model(std::vector<float> planted) {
  return test_model::constant_output({"x", {1, 3}, "y", {2, 2}, std::move(planted)});
}

// Uses EXPECT because ASSERT leaves the function with a plain return, which one that returns a
// Session cannot do. The env and options handles end with this call, so the session has to stay
// usable without its caller holding them.
Session open(const std::vector<std::byte>& model, std::uint32_t threads = 1) {
  auto env = create_env("platform-onnx-test");
  EXPECT_TRUE(env.has_value()) << env.error();
  auto options = create_session_options();
  EXPECT_TRUE(options.has_value()) << options.error();
  auto threads_set = set_intra_op_threads(*options, threads);
  EXPECT_TRUE(threads_set.has_value()) << threads_set.error();
  auto session = create_session(*env, model, *options);
  EXPECT_TRUE(session.has_value()) << session.error();
  return std::move(*session);
}

TEST(OnnxRuntime, LoadsTheBuildTreeLibraryAtItsVersion) {
  auto loaded = load();
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  auto v = version();
  ASSERT_TRUE(v.has_value());
  // The exact version is pinned: moving the build to another runtime means changing this text too.
  EXPECT_EQ(*v, "1.20.1");
  const auto places = library_places();
  ASSERT_EQ(places.size(), 2u);
  EXPECT_EQ(places[0].filename(), "libonnxruntime.so.1");
  EXPECT_EQ(places[1].parent_path().filename(), "onnxruntime");
}

TEST(OnnxRuntime, RunsAGeneratedModelAndGivesThePlantedOutput) {
  // The planted values come back bit for bit: the input's mean is 8, and 1.5 + 0 * 8 is still
  // exactly 1.5. That is why the floats can be compared with plain equality.
  const std::vector<float> planted = {1.5f, -2.0f, 0.25f, 1e6f};
  Session session = open(small_model(planted), 2);
  const std::vector<float> input = {7.0f, 8.0f, 9.0f};
  const std::int64_t shape[] = {1, 3};
  for (int round = 0; round < 2; ++round) {  // a session runs again after its first run
    auto out = run(session, "x", input, shape, "y");
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(out->shape, (std::vector<std::int64_t>{2, 2}));
    EXPECT_EQ(std::vector<float>(out->data.begin(), out->data.end()), planted);
  }
}

TEST(OnnxRuntime, GivesTheFirstInputAndOutputNames) {
  const Session session =
      open(test_model::constant_output({"pixels", {1, 3}, "scores", {2, 2}, {1, 2, 3, 4}}));
  auto in = input_name(session, 0);
  ASSERT_TRUE(in.has_value()) << in.error();
  EXPECT_EQ(*in, "pixels");
  auto out = output_name(session, 0);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(*out, "scores");
  // The model has one input and one output, so index 0 is the last valid one; 1 is just past the
  // end and 3 lies further out.
  EXPECT_FALSE(input_name(session, 1).has_value());
  EXPECT_FALSE(output_name(session, 3).has_value());
}

TEST(OnnxRuntime, RunFailuresAreTextsOfTheRuntimeOrOfOurs) {
  Session session = open(small_model({0, 0, 0, 0}));
  const std::vector<float> input = {1.0f, 2.0f, 3.0f};
  const std::int64_t shape[] = {1, 3};
  const std::int64_t wrong_shape[] = {1, 4};
  const std::int64_t negative[] = {-1, 3};

  // The shape {1, 4} needs 1 * 4 = 4 values and the input holds 3.
  auto short_input = run(session, "x", input, wrong_shape, "y");
  ASSERT_FALSE(short_input.has_value());
  EXPECT_EQ(short_input.error(), "input holds 3 values where its shape needs 4");
  // A dimension of -1 is refused, not taken as "any size".
  EXPECT_FALSE(run(session, "x", input, negative, "y").has_value());

  // Shape and names are checked by the runtime against the model.
  const std::vector<float> four = {1, 2, 3, 4};
  // Four values do fill {1, 4}, so the count check passes and the call fails on the model's own
  // {1, 3}.
  auto bad_shape = run(session, "x", four, wrong_shape, "y");
  ASSERT_FALSE(bad_shape.has_value());
  EXPECT_FALSE(bad_shape.error().empty());
  auto bad_output = run(session, "x", input, shape, "nope");
  ASSERT_FALSE(bad_output.has_value());
  // Only the offending name is looked for, since the rest of the wording belongs to the runtime.
  EXPECT_THAT(bad_output.error(), HasSubstr("nope"));
  auto bad_input = run(session, "z", input, shape, "y");
  ASSERT_FALSE(bad_input.has_value());
  EXPECT_THAT(bad_input.error(), HasSubstr("z"));
}

TEST(OnnxRuntime, SessionCreationRefusesBytesThatAreNotAModel) {
  auto env = create_env("platform-onnx-test");
  ASSERT_TRUE(env.has_value()) << env.error();
  auto options = create_session_options();
  ASSERT_TRUE(options.has_value());
  const std::vector<std::byte> garbage(64, std::byte{0xAB});
  // The empty span is a case of its own: no bytes at all must also end in an error with a text.
  for (std::span<const std::byte> bytes :
       {std::span<const std::byte>(garbage), std::span<const std::byte>()}) {
    auto session = create_session(*env, bytes, *options);
    ASSERT_FALSE(session.has_value());
    EXPECT_FALSE(session.error().empty());
  }
}

TEST(OnnxRuntime, DirectMlIsRefusedOnLinux) {
  auto options = create_session_options();
  ASSERT_TRUE(options.has_value()) << options.error();
  auto dml = append_directml(*options);
  ASSERT_FALSE(dml.has_value());
  EXPECT_EQ(dml.error(), "Specified provider is not supported.");
}

TEST(OnnxRuntimeLoad, AMissingLibraryIsOneKeptFailureText) {
  // Must come before the first load() of the process; a true result shows that none has happened.
  ASSERT_TRUE(testing::use_library("/nonexistent/dravik/libonnxruntime.so.1"));
  auto first = load();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(),
            "ONNX Runtime library not found (looked for /nonexistent/dravik/libonnxruntime.so.1)");
  // Kept, not retried: a later override has no effect and every entry gives the same text.
  EXPECT_FALSE(testing::use_library(built_paths::onnx_runtime));
  EXPECT_EQ(load().error(), first.error());
  EXPECT_EQ(version().error(), first.error());
  EXPECT_EQ(create_env("x").error(), first.error());
  EXPECT_EQ(create_session_options().error(), first.error());
}

TEST(OnnxRuntimeLoad, AFileThatIsNoLibraryFailsWithTheLoadersReason) {
  // In a folder of its own: a stray file of that name beside some executable would be loaded.
  const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) /
                                    ("dravik-onnx-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "libonnxruntime.so.1").string();
  {
    // The stream lives in its own block so that the text is flushed and the file closed before
    // load() opens it.
    std::ofstream f(path, std::ios::binary);
    f << "not an ELF file";
  }
  ASSERT_TRUE(testing::use_library(path));
  auto loaded = load();
  // Removed before the assertions, because a failing ASSERT returns at once and would leave the
  // folder behind.
  std::filesystem::remove_all(dir);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_THAT(loaded.error(), HasSubstr("cannot load ONNX Runtime from " + path + ": "));
}

TEST(OnnxRuntimeLoad, ALibraryWithoutTheEntrySymbolIsNotTheRuntime) {
  // This file does open as a library, so the failure comes from the later step, the symbol lookup.
  ASSERT_TRUE(testing::use_library(built_paths::not_onnx_runtime));
  auto loaded = load();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error(), std::string(built_paths::not_onnx_runtime) +
                                " is not ONNX Runtime: OrtGetApiBase is missing");
}

}  // namespace
}  // namespace platform_onnx
