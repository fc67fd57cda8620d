/*
 * Turns a request path into a complete response: it finds the file in the table, decompresses it
 * and picks a media type from the extension. Nothing is cached between calls, so each request for
 * a known file decodes its stream again.
 */
#include "platform/shell/assets.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <utility>

#include <brotli/decode.h>

namespace platform_shell::assets {

namespace {

// The extension is stored in lower case and without its dot, because the look-up lowers the
// request's extension and then compares for equality.
struct TypeOf {
  std::string_view extension;
  std::string_view type;
};

// Text types carry their charset: the page's files are UTF-8 and the strings are Portuguese.
constexpr std::array kTypes{
    TypeOf{"css", "text/css; charset=utf-8"},
    TypeOf{"gif", "image/gif"},
    TypeOf{"htm", "text/html; charset=utf-8"},
    TypeOf{"html", "text/html; charset=utf-8"},
    TypeOf{"ico", "image/x-icon"},
    TypeOf{"jpeg", "image/jpeg"},
    TypeOf{"jpg", "image/jpeg"},
    TypeOf{"js", "text/javascript; charset=utf-8"},
    TypeOf{"json", "application/json"},
    TypeOf{"map", "application/json"},
    TypeOf{"mjs", "text/javascript; charset=utf-8"},
    TypeOf{"otf", "font/otf"},
    TypeOf{"png", "image/png"},
    TypeOf{"svg", "image/svg+xml"},
    TypeOf{"ttf", "font/ttf"},
    TypeOf{"txt", "text/plain; charset=utf-8"},
    TypeOf{"wasm", "application/wasm"},
    TypeOf{"webp", "image/webp"},
    TypeOf{"woff", "font/woff"},
    TypeOf{"woff2", "font/woff2"},
};

// An empty vector is a valid result, that of an empty file, so callers must test the optional and
// not the size.
std::optional<std::vector<std::byte>> decompress(std::span<const std::byte> in) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  std::vector<std::byte> out;
  std::size_t avail_in = in.size();
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(in.data());
  std::array<std::uint8_t, 64 * 1024> chunk{};
  // This starting value only lets the loop make its first pass.
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::size_t avail_out = chunk.size();
    std::uint8_t* next_out = chunk.data();
    // The decoder moves the input pointer and count itself, so unread input carries over to the
    // next pass; only the output window is reset.
    r = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    const auto* produced = reinterpret_cast<const std::byte*>(chunk.data());
    // What was produced is the window less its unused rest: with 1000 of 65536 bytes left, 64536
    // are appended.
    out.insert(out.end(), produced, produced + (chunk.size() - avail_out));
  }
  // Freed before the result is judged, so both returns below leave nothing behind.
  BrotliDecoderDestroyInstance(state);
  // NEEDS_MORE_INPUT here means the stream was cut short; trailing bytes after a complete
  // stream mean it is not the file that was built in either.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string_view content_type_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a folder: "/v1.2/file" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  // "/Foto.PNG" gives "png". A path that ends in its dot gives an empty text, which matches no
  // row.
  std::string ext(path.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const TypeOf& t : kTypes) {
    if (t.extension == ext) return t.type;
  }
  return "application/octet-stream";
}

Response serve(const Table& table, std::string_view path,
               std::string_view content_security_policy) {
  Response r;
  r.content_security_policy = std::string(content_security_policy);
  const std::string_view wanted = path == "/" ? std::string_view("/index.html") : path;
  const auto it =
      std::find_if(table.begin(), table.end(), [&](const Asset& a) { return a.path == wanted; });
  if (it == table.end()) {
    r.status = 404;
    return r;
  }
  std::optional<std::vector<std::byte>> body = decompress(it->brotli);
  if (!body) {
    r.status = 500;
    return r;
  }
  r.status = 200;
  // Taken from the replaced path, so "/" is typed as HTML.
  r.content_type = std::string(content_type_of(wanted));
  r.body = std::move(*body);
  return r;
}

}  // namespace platform_shell::assets
