#include <gtest/gtest.h>

#include <array>

#include "gif_fixtures.h"
#include "tovira/gif/frames.h"

namespace tovira_gif {
namespace {

using gif_fixtures::Buffer;

// "GIF89a", a 2 x 2 screen without colour table, then `rest`.
Buffer head(Buffer rest, std::uint8_t flags = 0) {
  Buffer b{'G', 'I', 'F', '8', '9', 'a', 2, 0, 2, 0, flags, 0, 0};
  b.resize(13 + ((flags & 0x80) ? (3u << ((flags & 7) + 1)) : 0), 0);
  b.insert(b.end(), rest.begin(), rest.end());
  return b;
}

// An image descriptor at (0,0) of w x h, no local table, LZW size 2, then `data` sub-blocks.
Buffer image(std::uint8_t w, std::uint8_t h, Buffer data) {
  Buffer b{0x2C, 0, 0, 0, 0, w, 0, h, 0, 0, 2};
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

Buffer cat(std::initializer_list<Buffer> parts) {
  Buffer out;
  for (const Buffer& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Buffer kControl{0x21, 0xF9, 4, 0x09, 50, 0, 7, 0};  // disposal 2, transparent 7, delay 50
const Buffer kPlainText{0x21, 0x01, 2, 'h', 'i', 0};
const Buffer kPixelData{2, 0x4C, 0x01, 0};  // clear, 0, end at 3 bits

TEST(BlockWalker, HeaderAndScreen) {
  EXPECT_FALSE(frame_offsets(Buffer{'G', 'I', 'F', '8', '7', 'a', 0, 0, 0, 0, 0, 0}, 10));
  EXPECT_FALSE(frame_offsets(Buffer{'G', 'I', 'F', '8', '8', 'a', 0, 0, 0, 0, 0, 0, 0}, 10));
  auto s = frame_offsets(Buffer{'G', 'I', 'F', '8', '7', 'a', 0x10, 0x27, 1, 0, 0, 0, 0}, 10);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->screen_width, 10000);
  EXPECT_TRUE(s->frames.empty());
  EXPECT_FALSE(s->trailer_seen);
  // Global tables of 6 and 768 bytes are skipped to the first image.
  for (std::uint8_t flags : {std::uint8_t(0x80), std::uint8_t(0x87)}) {
    s = frame_offsets(head(cat({image(1, 1, kPixelData), {0x3B}}), flags), 10);
    ASSERT_TRUE(s);
    ASSERT_EQ(s->frames.size(), 1u);
    EXPECT_EQ(s->frames[0].descriptor_offset, 13u + (flags == 0x80 ? 6u : 768u));
    EXPECT_TRUE(s->global_colour_table);
    EXPECT_TRUE(s->trailer_seen);
  }
}

TEST(BlockWalker, ExtensionsAndFrameLimit) {
  const Buffer netscape{0x21, 0xFF, 11, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 3, 1, 0, 0, 0};
  auto s = frame_offsets(head(cat({netscape, {0x3B}})), 10);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->loop_count_present);
  EXPECT_EQ(s->loop_count, 0);
  s = frame_offsets(head(Buffer(netscape.begin(), netscape.begin() + 16)), 10);
  EXPECT_FALSE(s->loop_count_present);

  // Control, then image: the image takes its values.
  s = frame_offsets(head(cat({kControl, image(2, 2, kPixelData)})), 10);
  ASSERT_EQ(s->frames.size(), 1u);
  EXPECT_EQ(s->frames[0].delay, 50);
  EXPECT_EQ(s->frames[0].disposal, 2);
  EXPECT_TRUE(s->frames[0].transparent);
  EXPECT_EQ(s->frames[0].transparent_index, 7);
  // A block size of 5 contributes nothing; a plain-text block clears what was pending.
  Buffer five = kControl;
  five[2] = 5;
  five.insert(five.begin() + 7, 0);
  for (const Buffer& before : {five, cat({kControl, kPlainText})}) {
    s = frame_offsets(head(cat({before, image(2, 2, kPixelData)})), 10);
    ASSERT_EQ(s->frames.size(), 1u);
    EXPECT_EQ(s->frames[0].delay, 0);
    EXPECT_EQ(s->frames[0].disposal, 0);
    EXPECT_FALSE(s->frames[0].transparent);
  }
  // Cut before the transparent index: the walk ends.
  s = frame_offsets(head(Buffer(kControl.begin(), kControl.begin() + 6)), 10);
  EXPECT_TRUE(s->frames.empty());
  // Frame limit 1 on two images: the walk ends at the second descriptor.
  s = frame_offsets(head(cat({image(1, 1, kPixelData), image(1, 1, kPixelData), {0x3B}})), 1);
  EXPECT_EQ(s->frames.size(), 1u);
  EXPECT_FALSE(s->trailer_seen);
}

TEST(FirstFrameProbes, DataLengthAndPixelCount) {
  const Buffer two_blocks{3, 1, 2, 3, 2, 4, 5, 0};
  EXPECT_EQ(first_frame_data_len(head(image(4, 4, two_blocks))), 5u);
  Buffer cut = head(image(4, 4, two_blocks));
  cut.resize(cut.size() - 2);  // inside the second sub-block
  EXPECT_EQ(first_frame_data_len(cut), 4u);
  cut = head(image(4, 4, two_blocks));
  cut.resize(cut.size() - 4);  // right after the first complete sub-block
  EXPECT_FALSE(first_frame_data_len(cut));

  // clear (4), 0, end (5) with 3-bit codes: 1 pixel.
  EXPECT_EQ(first_frame_info(head(image(4, 4, kPixelData))), 1u);
  // clear then end: 0 pixels.
  EXPECT_EQ(first_frame_info(head(image(4, 4, {1, 0x2C, 0}))), 0u);
  // Minimum code sizes 0 and 12 are no stream at all.
  for (std::uint8_t m : {std::uint8_t(0), std::uint8_t(12)}) {
    Buffer b = head(image(4, 4, kPixelData));
    b[13 + 10] = m;
    EXPECT_FALSE(first_frame_info(b));
  }
  // clear, 0, 6 (= next free: 2 pixels), 7 (next free: 3 pixels), then the code size grows
  // to 4 bits for the end code 5; capped at 1 x 2, else 6.
  const std::uint16_t bits = 4 | (0 << 3) | (6 << 6) | (7 << 9) | (5 << 12);
  EXPECT_EQ(first_frame_info(head(image(1, 2, {2, std::uint8_t(bits), std::uint8_t(bits >> 8), 0}))), 2u);
  EXPECT_EQ(first_frame_info(head(image(4, 4, {2, std::uint8_t(bits), std::uint8_t(bits >> 8), 0}))), 6u);
  // A code above the next free code ends the count: clear, 0, 7.
  const std::uint16_t above = 4 | (0 << 3) | (7 << 6);
  EXPECT_EQ(first_frame_info(head(image(4, 4, {2, std::uint8_t(above), std::uint8_t(above >> 8), 0}))), 1u);
}

std::array<std::uint8_t, 4> pixel(const Frame& f, int x, int y, int width = 4) {
  const std::uint8_t* p = f.pixels.data() + (y * width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

Limits roomy(std::uint64_t frames) {
  Limits l;
  l.frame_limit = frames;
  l.retained_bytes = 1u << 20;
  l.canvas_bytes = 1u << 20;
  return l;
}

TEST(FrameReader, ComposesDisposesAndDeinterlaces) {
  const Buffer file = gif_fixtures::make_gif(gif_fixtures::three_frames());
  auto r = read_gif_frames(file, roomy(10));
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->frames.size(), 3u);
  EXPECT_EQ(r->canvas_width, 4u);
  EXPECT_EQ(r->canvas_height, 4u);
  EXPECT_EQ(r->note, Note(note::None{}));
  EXPECT_EQ(r->frames[0].delay_ms, 100u);
  EXPECT_EQ(r->frames[1].delay_ms, 200u);
  EXPECT_EQ(r->frames[2].delay_ms, 0u);
  using P = std::array<std::uint8_t, 4>;
  const P red{255, 0, 0, 255}, green{0, 255, 0, 255}, blue{0, 0, 255, 255}, none{0, 0, 0, 0};
  EXPECT_EQ(pixel(r->frames[0], 3, 1), red);
  EXPECT_EQ(pixel(r->frames[0], 0, 2), none);
  // Frame 2: the top half was cleared by disposal 2; the transparent pixel shows the canvas.
  EXPECT_EQ(pixel(r->frames[1], 0, 0), none);
  EXPECT_EQ(pixel(r->frames[1], 0, 2), none);
  EXPECT_EQ(pixel(r->frames[1], 1, 2), green);
  // Frame 3: disposal 3 put back the empty canvas; the interlaced column lands in row order.
  EXPECT_EQ(pixel(r->frames[2], 1, 2), none);
  EXPECT_EQ(pixel(r->frames[2], 0, 0), blue);
  EXPECT_EQ(pixel(r->frames[2], 0, 1), green);
  EXPECT_EQ(pixel(r->frames[2], 0, 2), red);
  EXPECT_EQ(pixel(r->frames[2], 0, 3), blue);
}

TEST(FrameReader, NotesAndLimits) {
  const Buffer file = gif_fixtures::make_gif(gif_fixtures::three_frames());
  auto r = read_gif_frames(file, roomy(1));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->frames.size(), 1u);
  EXPECT_EQ(r->note, Note(note::FrameLimit{}));

  Limits l = roomy(5);
  l.retained_bytes = 2 * 4 * 4 * 4;
  r = read_gif_frames(file, l);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->frames.size(), 2u);
  EXPECT_EQ(r->note, Note(note::RetainedLimit{}));

  // One frame: with its trailer no note; cut after the image data, the rest is unknown.
  gif_fixtures::GifSpec one = gif_fixtures::three_frames();
  one.frames.resize(1);
  Buffer single = gif_fixtures::make_gif(one);
  EXPECT_EQ(read_gif_frames(single, roomy(1))->note, Note(note::None{}));
  single.pop_back();  // the trailer
  EXPECT_EQ(read_gif_frames(single, roomy(1))->note,
            Note(note::Message{"could not inspect the blocks after the kept frames"}));

  struct Case {
    Buffer bytes;
    Limits limits;
    Error error;
  } cases[] = {
      {file, roomy(0), {ErrorKind::Limit, "the frame limit is zero"}},
      {Buffer(file.begin(), file.begin() + 12), roomy(1), {ErrorKind::Decode, "not a GIF"}},
      {file, [] { Limits x = roomy(1); x.canvas_bytes = 63; return x; }(),
       {ErrorKind::Limit, "a 4x4 canvas is over 63 bytes"}},
      {file, [] { Limits x = roomy(1); x.decode_allocation = 10; return x; }(),
       {ErrorKind::Limit, "a 4x4 canvas is over the 10 byte decode-allocation limit"}},
      {file, [] { Limits x = roomy(1); x.retained_bytes = 10; return x; }(),
       {ErrorKind::Limit, "the first frame needs 64 retained bytes but the limit is 10"}},
  };
  for (const Case& c : cases) {
    auto e = read_gif_frames(c.bytes, c.limits);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), c.error);
  }
  // 100 bytes claiming a 10000 x 10000 screen and first image.
  Buffer big{'G', 'I', 'F', '8', '9', 'a', 0x10, 0x27, 0x10, 0x27, 0, 0, 0,
             0x2C, 0, 0, 0, 0, 0x10, 0x27, 0x10, 0x27, 0, 2};
  big.resize(100, 0);
  Limits wide = roomy(1);
  wide.canvas_bytes = wide.retained_bytes = 400000000;
  EXPECT_EQ(read_gif_frames(big, wide).error(),
            (Error{ErrorKind::Limit, "a 100 byte file cannot hold a 10000x10000 picture"}));
}

TEST(FrameReader, MergesIdenticalFramesAndHidesConsumedControls) {
  gif_fixtures::GifSpec s;
  gif_fixtures::FrameSpec f;
  f.width = 4; f.height = 4;
  f.indices.assign(16, 1);
  f.delay = 10;
  s.frames = {f, f, f};
  s.frames[2].delay = 5;
  Limits l = roomy(10);
  l.merge_identical = true;
  auto r = read_gif_frames(gif_fixtures::make_gif(s), l);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->frames.size(), 1u);
  EXPECT_EQ(r->frames[0].delay_ms, 250u);

  // Delay 50 and transparency that a plain-text block consumed never reach the image.
  gif_fixtures::GifSpec t;
  gif_fixtures::FrameSpec g = f;
  g.delay = 50;
  g.transparent = 1;
  g.plain_text_after_control = true;
  t.frames = {g};
  const Buffer file = gif_fixtures::make_gif(t);
  auto scan = frame_offsets(file, 1);
  ASSERT_EQ(scan->frames.size(), 1u);
  EXPECT_FALSE(scan->frames[0].transparent);
  r = read_gif_frames(file, roomy(1));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->frames[0].delay_ms, 0u);
  EXPECT_EQ(pixel(r->frames[0], 2, 2), (std::array<std::uint8_t, 4>{255, 0, 0, 255}));
}

TEST(FrameReader, DecodeErrorsAfterAndBeforeTheFirstFrame) {
  const Buffer file = gif_fixtures::make_gif(gif_fixtures::three_frames());
  auto scan = frame_offsets(file, 3);
  ASSERT_EQ(scan->frames.size(), 3u);
  const auto break_frame = [&](std::size_t i) {
    Buffer b = file;
    b[scan->frames[i].descriptor_offset + 10] = 12;  // no such LZW code size
    return b;
  };
  auto r = read_gif_frames(break_frame(2), roomy(5));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->frames.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<note::Message>(r->note));
  auto e = read_gif_frames(break_frame(0), roomy(5));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind, ErrorKind::Decode);
  // A stream that ends before any image.
  const Buffer empty = head({0x3B});
  EXPECT_EQ(read_gif_frames(empty, roomy(1)).error().message, "file does not contain any image data");
}

TEST(FrameReader, ColourProfileBeforeTheFirstImage) {
  gif_fixtures::GifSpec s = gif_fixtures::three_frames();
  s.icc.resize(600);
  for (std::size_t i = 0; i < s.icc.size(); ++i) s.icc[i] = std::uint8_t(i * 7);
  const Buffer file = gif_fixtures::make_gif(s);
  EXPECT_EQ(read_first_frame(file), s.icc);
  EXPECT_FALSE(read_first_frame(gif_fixtures::make_gif(gif_fixtures::three_frames())));
  EXPECT_FALSE(read_first_frame(Buffer{'G', 'I', 'F'}));
}

TEST(MaskedReader, HidesFourBytesWhateverTheReadSizes) {
  Buffer data(20);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = std::uint8_t(i + 1);
  for (std::size_t chunk : {1u, 3u, 7u, 20u}) {
    MaskedReader r{data, 0, {2, 9}};
    Buffer got;
    std::vector<std::uint8_t> piece(chunk);
    while (std::size_t n = r.read(piece)) got.insert(got.end(), piece.begin(), piece.begin() + std::ptrdiff_t(n));
    Buffer want = data;
    for (std::size_t i : {2, 3, 4, 5, 9, 10, 11, 12}) want[i] = 0;
    EXPECT_EQ(got, want) << chunk;
  }
}

}  // namespace
}  // namespace tovira_gif
