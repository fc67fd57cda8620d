// GIF files for tests, written through giflib's encoder into memory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gif_lib.h>

namespace gif_fixtures {

using Buffer = std::vector<std::uint8_t>;

struct FrameSpec {
  int left = 0, top = 0, width = 1, height = 1;
  std::vector<std::uint8_t> indices;  // row-major, width x height
  int delay = 0;                       // hundredths of a second
  int disposal = 0;
  int transparent = -1;                // index, or -1
  bool interlace = false;
  bool plain_text_after_control = false;  // a plain-text block between control and image
};

struct GifSpec {
  int width = 4, height = 4;
  // 0 black, 1 red, 2 green, 3 blue
  std::vector<GifColorType> palette{{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
  std::vector<FrameSpec> frames;
  Buffer icc;           // an ICCRGBG1012 application extension before the first image
  bool netscape = false;
};

inline int write_out(GifFileType* g, const GifByteType* data, int len) {
  auto* out = static_cast<Buffer*>(g->UserData);
  out->insert(out->end(), data, data + len);
  return len;
}

inline Buffer make_gif(const GifSpec& s) {
  Buffer out;
  int err = 0;
  GifFileType* g = EGifOpen(&out, write_out, &err);
  EGifSetGifVersion(g, true);
  ColorMapObject* map = GifMakeMapObject(4, s.palette.data());
  EGifPutScreenDesc(g, s.width, s.height, 2, 0, map);
  if (s.netscape) {
    EGifPutExtensionLeader(g, APPLICATION_EXT_FUNC_CODE);
    EGifPutExtensionBlock(g, 11, "NETSCAPE2.0");
    const std::uint8_t loop[3] = {1, 0, 0};
    EGifPutExtensionBlock(g, 3, loop);
    EGifPutExtensionTrailer(g);
  }
  if (!s.icc.empty()) {
    EGifPutExtensionLeader(g, APPLICATION_EXT_FUNC_CODE);
    EGifPutExtensionBlock(g, 11, "ICCRGBG1012");
    for (std::size_t at = 0; at < s.icc.size(); at += 255)
      EGifPutExtensionBlock(g, int(std::min<std::size_t>(255, s.icc.size() - at)), s.icc.data() + at);
    EGifPutExtensionTrailer(g);
  }
  for (const FrameSpec& f : s.frames) {
    GraphicsControlBlock gcb{f.disposal, false, f.delay, f.transparent < 0 ? NO_TRANSPARENT_COLOR : f.transparent};
    GifByteType ext[4];
    EGifGCBToExtension(&gcb, ext);
    EGifPutExtension(g, GRAPHICS_EXT_FUNC_CODE, 4, ext);
    if (f.plain_text_after_control) {
      EGifPutExtensionLeader(g, PLAINTEXT_EXT_FUNC_CODE);
      const std::uint8_t grid[12] = {0, 0, 0, 0, 8, 0, 8, 0, 8, 8, 1, 0};
      EGifPutExtensionBlock(g, 12, grid);
      EGifPutExtensionBlock(g, 2, "hi");
      EGifPutExtensionTrailer(g);
    }
    EGifPutImageDesc(g, f.left, f.top, f.width, f.height, f.interlace, nullptr);
    std::vector<int> rows;
    if (f.interlace) {
      for (int pass = 0; pass < 4; ++pass) {
        static constexpr int kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
        for (int y = kStart[pass]; y < f.height; y += kStep[pass]) rows.push_back(y);
      }
    } else {
      for (int y = 0; y < f.height; ++y) rows.push_back(y);
    }
    for (int y : rows) {
      std::vector<GifPixelType> line(f.indices.begin() + y * f.width, f.indices.begin() + (y + 1) * f.width);
      EGifPutLine(g, line.data(), f.width);
    }
  }
  EGifCloseFile(g, &err);
  GifFreeMapObject(map);
  return out;
}

// The three-frame animation of the tests: a red top half cleared after showing (disposal 2), a
// green bottom half with one transparent pixel restored away (disposal 3), then an interlaced
// column of blue, green, red, blue.
inline GifSpec three_frames() {
  GifSpec s;
  s.netscape = true;
  FrameSpec a;
  a.width = 4; a.height = 2;
  a.indices.assign(8, 1);
  a.delay = 10; a.disposal = 2;
  FrameSpec b;
  b.top = 2; b.width = 4; b.height = 2;
  b.indices.assign(8, 2);
  b.indices[0] = 3;
  b.transparent = 3;
  b.delay = 20; b.disposal = 3;
  FrameSpec c;
  c.width = 1; c.height = 4;
  c.indices = {3, 2, 1, 3};
  c.interlace = true;
  s.frames = {a, b, c};
  return s;
}

}  // namespace gif_fixtures
