/*
 * Checks the built-in page by fetching its files through assets::serve, the way a request would,
 * and searching the returned bodies as text. Each test takes its own table from ui::page_table(),
 * so none depends on another or on their order. The helpers turn that table into body strings, a
 * set of paths and lists of referenced targets.
 */
#include "ui/page.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace assets = platform_shell::assets;

// Handed to each serve call; the tests check status, body and content type, not this policy.
constexpr std::string_view kPolicy = "default-src 'self'";

// A status other than 200 is recorded without stopping the test, so the caller goes on with
// whatever body came back.
std::string body_of(const assets::Table& table, std::string_view path) {
  const assets::Response r = assets::serve(table, path, kPolicy);
  EXPECT_EQ(r.status, 200) << path;
  return std::string(reinterpret_cast<const char*>(r.body.data()), r.body.size());
}

std::set<std::string> paths_of(const assets::Table& table) {
  std::set<std::string> out;
  for (const assets::Asset& a : table) out.insert(a.path);
  return out;
}

// The texts that follow `opener` up to the first of `closers`.
std::vector<std::string> values_after(const std::string& text, std::string_view opener,
                                      std::string_view closers) {
  std::vector<std::string> out;
  // The search resumes one character past the last match, so a value's own text is scanned for
  // openers too.
  for (std::size_t at = text.find(opener); at != std::string::npos; at = text.find(opener, at + 1)) {
    std::size_t from = at + opener.size();
    while (from < text.size() && (text[from] == '"' || text[from] == '\'' || text[from] == ' ')) ++from;
    const std::size_t end = text.find_first_of(closers, from);
    // A value with no closer is dropped and ends the search.
    if (end == std::string::npos) break;
    out.push_back(text.substr(from, end - from));
  }
  return out;
}

// Every file the page names must be built in, or the window shows a broken page.
TEST(UiPage, EveryReferencedFileIsBuiltIn) {
  const assets::Table table = ui::page_table();
  const std::set<std::string> paths = paths_of(table);
  ASSERT_TRUE(paths.contains("/index.html"));
  // Asking for "/" rather than "/index.html" also checks that the root path is served.
  const std::string html = body_of(table, "/");
  EXPECT_NE(html.find("lang=\"pt-BR\""), std::string::npos);

  std::vector<std::string> refs = values_after(html, " src=\"", "\"");
  for (std::string& r : values_after(html, " href=\"", "\"")) refs.push_back(std::move(r));
  // Without a minimum count, a page with no matches would pass the loop below unchecked.
  EXPECT_GE(refs.size(), 2u);
  for (const std::string& target : refs) {
    ASSERT_EQ(target.rfind('/', 0), 0u) << "not a path of the page: " << target;
    EXPECT_TRUE(paths.contains(target)) << target;
  }

  int fonts = 0;
  for (const std::string& p : paths) {
    if (!p.ends_with(".css")) continue;
    // With url("/a.woff2") the opening quote is skipped and the closing one ends the value;
    // unquoted, the parenthesis ends it. Both give /a.woff2.
    for (const std::string& target : values_after(body_of(table, p), "url(", "\"')")) {
      EXPECT_TRUE(paths.contains(target)) << p << " names " << target;
      ++fonts;
    }
  }
  EXPECT_GE(fonts, 1);
}

// The policy lets scripts come only from the page's own files and nothing from the network.
TEST(UiPage, NothingInlineOrRemote) {
  const assets::Table table = ui::page_table();
  const std::string html = body_of(table, "/index.html");
  for (std::size_t at = html.find("<script"); at != std::string::npos; at = html.find("<script", at + 1)) {
    // If no '>' follows, the count is still large enough for substr to take the rest of the page.
    const std::string tag = html.substr(at, html.find('>', at) - at);
    EXPECT_NE(tag.find(" src=\""), std::string::npos) << "inline script: " << tag;
  }
  for (std::string_view handler : {" onload=", " onclick=", " onerror="}) {
    EXPECT_EQ(html.find(handler), std::string::npos) << handler;
  }
  for (const assets::Asset& a : table) {
    // Fonts are binary, so a text search in them would mean nothing.
    if (a.path.ends_with(".woff2")) continue;
    const std::string text = body_of(table, a.path);
    for (std::string_view remote : {"src=\"http", "href=\"http", "url(http", "url(\"http", "//fonts."}) {
      EXPECT_EQ(text.find(remote), std::string::npos) << a.path << " has " << remote;
    }
  }
}

TEST(UiPage, FilesServeWithTheirTypes) {
  const assets::Table table = ui::page_table();
  for (const assets::Asset& a : table) {
    const assets::Response r = assets::serve(table, a.path, kPolicy);
    ASSERT_EQ(r.status, 200) << a.path;
    EXPECT_FALSE(r.body.empty()) << a.path;
    EXPECT_NE(r.content_type, "application/octet-stream") << a.path;
  }
}

}  // namespace
