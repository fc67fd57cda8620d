/*
 * Covers how an error travels through base::Result, either unchanged or turned into another error
 * type, and how errno values become message text.
 */
#include "base/result.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace {

struct CodecError {
  std::string text;
};

base::Result<int> parse_positive(int v) {
  if (v <= 0) return base::fail("not positive", EINVAL);
  return v;
}

// Moving r hands its error on, so r must not be read after propagate.
base::Result<int> doubled(int v) {
  auto r = parse_positive(v);
  if (!r) return base::propagate(std::move(r));
  return *r * 2;
}

// The converter runs only on failure and keeps just the message: 0 fails with "not positive" and
// comes out as "codec: not positive".
base::Result<int, CodecError> as_codec(int v) {
  auto r = parse_positive(v);
  if (!r) {
    return base::propagate(std::move(r),
                           [](const base::Error& e) { return CodecError{"codec: " + e.message}; });
  }
  return *r;
}

TEST(Result, PropagatesUnchangedOrConverted) {
  EXPECT_EQ(doubled(4).value(), 8);
  EXPECT_EQ(doubled(-1).error(), (base::Error{EINVAL, "not positive"}));
  EXPECT_EQ(as_codec(3).value(), 3);
  EXPECT_EQ(as_codec(0).error().text, "codec: not positive");
}

TEST(Result, ErrnoErrorsReadAsEnglishText) {
  EXPECT_EQ(base::Error::from_errno(ENOENT, "cannot open a.json").message,
            "cannot open a.json: No such file or directory");
  // An empty context adds no ": " before the system's words.
  EXPECT_EQ(base::Error::from_errno(EACCES, "").message, "Permission denied");
  EXPECT_EQ(base::Error::from_errno(EACCES, "x").code, EACCES);
  EXPECT_EQ(base::Error::from_errno(99999, "x").message, "x: error 99999");
}

}  // namespace
