// The page's files, served from memory. The program builds its page into the executable with each
// file brotli-compressed and named by its URL path; the shell hands this module the table and asks
// it for one path at a time. A known path is answered with its decompressed bytes, its media type
// and the content security policy the window was given; anything else is 404, so the page can
// never reach a file that was not built in. Pure functions: the web view's scheme handler only
// copies the answer into its response.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform_shell::assets {

// One built-in file: its URL path ("/index.html", always with the leading slash) and its bytes
// as one brotli stream.
struct Asset {
  std::string path;
  std::span<const std::byte> brotli;
};

// The page's files. Paths are unique; the order does not matter.
using Table = std::vector<Asset>;

struct Response {
  int status = 404;
  std::string content_type;  // empty on errors
  std::vector<std::byte> body;
  // Sent with every answer, errors included, so no answer of the scheme escapes the policy.
  std::string content_security_policy;
};

// The table of embedded files named "<path>.br" (the form the build gives compressed files):
// each becomes the asset "/<path>". Files without that suffix are left out. `Entry` is any
// record with `name` and `bytes`, as the embedding helper generates.
template <class Entry>
Table table_of(std::span<const Entry> entries) {
  constexpr std::string_view suffix = ".br";
  Table out;
  for (const Entry& e : entries) {
    const std::string_view name = e.name;
    if (name.size() <= suffix.size() || !name.ends_with(suffix)) continue;
    out.push_back(Asset{"/" + std::string(name.substr(0, name.size() - suffix.size())), e.bytes});
  }
  return out;
}

// The media type given to a path, from its extension (lower-case comparison); unknown
// extensions are "application/octet-stream".
std::string_view content_type_of(std::string_view path);

// Answers one request path (the URL's path, without query or fragment). "/" stands for
// "/index.html". A path that is not in the table is 404; a built-in file whose brotli stream
// does not decode is 500 (a broken build, never a half page).
Response serve(const Table& table, std::string_view path, std::string_view content_security_policy);

}  // namespace platform_shell::assets
