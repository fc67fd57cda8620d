/*
 * Checks how a table of Brotli-compressed files becomes a response with a status, a body, a
 * content type and a policy. Most tests pack text with the harness, list it in a Table under a
 * path with a leading slash and hand that table to serve. The table refers to bytes held
 * elsewhere, so the compressed vectors stay in locals that live as long as it does. The last test
 * takes the same route with the embedded test page, and no display is needed for any of this.
 */
#include "platform/shell/assets.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/shell/shell.h"
#include "platform/shell/tests/harness.h"

namespace {

using platform_shell::assets::Asset;
using platform_shell::assets::serve;
using platform_shell::assets::Table;

// Builds the string by length, so a zero byte inside the body does not cut the comparison short
// and an empty body gives an empty string.
std::string text_of(const std::vector<std::byte>& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

TEST(Assets, ServesDecompressedFilesWithTheirTypeAndThePolicy) {
  const auto html = shell_test::compress("<!doctype html><p>olá</p>");
  const auto js = shell_test::compress("console.log('ação');");
  const Table table{{"/index.html", html}, {"/js/app.js", js}};
  // The table has no entry for "/", so the first row passes only if the root is answered with the
  // bytes of /index.html.
  for (const auto& [path, body, type] :
       {std::tuple{"/", "<!doctype html><p>olá</p>", "text/html; charset=utf-8"},
        std::tuple{"/index.html", "<!doctype html><p>olá</p>", "text/html; charset=utf-8"},
        std::tuple{"/js/app.js", "console.log('ação');", "text/javascript; charset=utf-8"}}) {
    SCOPED_TRACE(path);
    const auto r = serve(table, path, platform_shell::kContentSecurityPolicy);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(text_of(r.body), body);
    EXPECT_EQ(r.content_type, type);
    // The policy is written out here instead of being compared with the constant, so that an edit
    // to the constant fails this test.
    EXPECT_EQ(r.content_security_policy,
              "default-src 'self'; img-src 'self' data: blob:; style-src 'self' "
              "'unsafe-inline'; script-src 'self'");
  }
}

TEST(Assets, AnyOtherPathIsNotFoundAndStillCarriesThePolicy) {
  const auto html = shell_test::compress("x");
  const Table table{{"/index.html", html}};
  // Paths match by exact text. Another case, a missing or doubled leading slash, a trailing slash
  // and a dot segment all miss, and the empty path does not count as the root.
  for (const char* path : {"/index.htm", "/INDEX.HTML", "index.html", "/index.html/",
                           "/../index.html", "//index.html", ""}) {
    SCOPED_TRACE(path);
    const auto r = serve(table, path, "policy");
    EXPECT_EQ(r.status, 404);
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(r.content_security_policy, "policy");
  }
  // No index built in: the root is not found either.
  EXPECT_EQ(serve(Table{}, "/", "policy").status, 404);
}

TEST(Assets, ABrokenOrTruncatedStreamIsAnErrorNotAHalfFile) {
  auto good = shell_test::compress(std::string(5000, 'a') + "fim");
  // Half of the compressed bytes: the stream starts well but its end is gone, so whatever was
  // decoded by then must not be handed out.
  const std::vector<std::byte> cut(good.begin(), good.begin() + static_cast<long>(good.size() / 2));
  std::vector<std::byte> trailing = good;
  // One byte after a complete stream counts as broken too, so a decoder that stops at the end of
  // the stream must also check that its input is used up.
  trailing.push_back(std::byte{0x55});
  const std::vector<std::byte> garbage{std::byte{0xff}, std::byte{0xff}, std::byte{0xff}};
  const Table table{{"/cut.js", cut}, {"/trailing.js", trailing}, {"/garbage.js", garbage}};
  for (const char* path : {"/cut.js", "/trailing.js", "/garbage.js"}) {
    SCOPED_TRACE(path);
    const auto r = serve(table, path, "p");
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(r.body.empty());
  }
}

TEST(Assets, LargeFilesDecodeWhole) {
  std::string big;
  // Gives about a million characters with little repetition. The largest product is 199999 * 7919
  // = 1583792081, which fits a 32-bit int; past i = 271181 it would overflow.
  for (int i = 0; i < 200000; ++i) big += std::to_string(i * 7919 % 100003);
  const auto packed = shell_test::compress(big);
  const Table table{{"/big.json", packed}};
  const auto r = serve(table, "/big.json", "p");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(text_of(r.body), big);
  EXPECT_EQ(r.content_type, "application/json");
}

TEST(Assets, ContentTypesByExtension) {
  using platform_shell::assets::content_type_of;
  // The extension is compared without regard to case.
  EXPECT_EQ(content_type_of("/a/style.CSS"), "text/css; charset=utf-8");
  EXPECT_EQ(content_type_of("/fonts/x.woff2"), "font/woff2");
  EXPECT_EQ(content_type_of("/logo.svg"), "image/svg+xml");
  EXPECT_EQ(content_type_of("/m.mjs"), "text/javascript; charset=utf-8");
  EXPECT_EQ(content_type_of("/noext"), "application/octet-stream");
  // The last dot lies in a folder name, so the extension has to be looked for after the last
  // slash.
  EXPECT_EQ(content_type_of("/dir.v2/noext"), "application/octet-stream");
  EXPECT_EQ(content_type_of("/x.exe"), "application/octet-stream");
}

// A local type is enough for table_of, which therefore relies on nothing beyond the members named
// here.
struct FakeEntry {
  std::string_view name;
  std::span<const std::byte> bytes;
};

TEST(Assets, TableOfEmbeddedFilesTakesTheCompressedOnes) {
  const std::byte a[1]{};
  // An entry is kept when its name has something before the .br suffix; "assets/app.js.br" becomes
  // "/assets/app.js". README has no suffix, and ".br" would leave an empty name.
  const FakeEntry entries[] = {
      {"index.html.br", a}, {"assets/app.js.br", a}, {"README", a}, {".br", a}};
  const Table t = platform_shell::assets::table_of(std::span<const FakeEntry>(entries));
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].path, "/index.html");
  EXPECT_EQ(t[1].path, "/assets/app.js");
  // The same address shows that the table points at the entry's bytes without copying them, so
  // they must outlive it.
  EXPECT_EQ(t[1].brotli.data(), a);
}

}  // namespace

namespace {

TEST(Assets, TheEmbeddedTestPageIsServedFromItsCompressedForm) {
  const auto table = shell_test::test_page();
  ASSERT_EQ(table.size(), 2u);
  const auto index = serve(table, "/", platform_shell::kContentSecurityPolicy);
  ASSERT_EQ(index.status, 200);
  EXPECT_TRUE(text_of(index.body).starts_with("<!doctype html>"));
  const auto js = serve(table, "/app.js", platform_shell::kContentSecurityPolicy);
  ASSERT_EQ(js.status, 200);
  EXPECT_NE(text_of(js.body).find("window.dravik"), std::string::npos);
  // The suffix is gone once the table is built, so the packed name is not a path.
  EXPECT_EQ(serve(table, "/app.js.br", "").status, 404);
}

}  // namespace
