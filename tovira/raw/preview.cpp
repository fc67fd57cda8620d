/*
 * Finds a preview picture inside a raw file and returns it as a byte copy, trimmed or re-wrapped
 * where needed. extract_raw_preview chooses the route by format: a header field, box and track
 * lookup, a scan of the bytes, or a walk through the TIFF directories and maker notes. The TIFF
 * route gathers byte ranges as candidates, filters them, picks the longest and may then swap it
 * for a smaller one that is large enough. Ranges are always offsets into the whole file and must
 * lie inside it before they are sliced. Step budgets limit the marker walks, so damaged or hostile
 * lengths cannot make them run on.
 */
#include "tovira/raw/preview.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "tovira/metadata/cr3.h"
#include "tovira/raw/detect.h"
#include "tovira/raw/orf.h"
#include "tovira/raw/preview_filter.h"
#include "tovira/raw/raf.h"
#include "tovira/raw/record.h"
#include "tovira/tiff/image.h"
#include "tovira/tiff/maker_note.h"
#include "tovira/tiff/writer.h"

namespace tovira_raw {
namespace preview {
namespace {

using Span = std::span<const std::uint8_t>;
constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

// Offsets and lengths come from the file, so an overflowing sum sticks at the maximum and fails
// the bounds tests instead of wrapping to a small number.
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? kMax64 : r;
}

std::uint32_t be16_at(Span p, std::size_t at) { return std::uint32_t(p[at] << 8 | p[at + 1]); }

// No bounds check; callers make sure that four bytes are there.
std::uint32_t be32_at(Span p, std::size_t at) {
  return std::uint32_t(p[at]) << 24 | std::uint32_t(p[at + 1]) << 16 |
         std::uint32_t(p[at + 2]) << 8 | p[at + 3];
}

// The range must already lie inside the file, as subspan does not check it.
Span slice(Span file, Range r) {
  return file.subspan(std::size_t(r.start), std::size_t(r.length));
}

// Accepts both forms of JPEG XL: a bare codestream, known by two bytes, and the container with its
// 12-byte signature.
bool jxl_signature(Span p) {
  static constexpr std::uint8_t kBox[12] = {0x00, 0x00, 0x00, 0x0C, 0x4A, 0x58,
                                            0x4C, 0x20, 0x0D, 0x0A, 0x87, 0x0A};
  return (p.size() >= 2 && p[0] == 0xFF && p[1] == 0x0A) ||
         (p.size() >= 12 && std::memcmp(p.data(), kBox, 12) == 0);
}

bool has_eoi(Span p) {
  // Runs from the back, where a complete JPEG has its end marker. For 0 or 1 bytes the condition
  // fails at once.
  for (std::size_t i = p.size(); i-- > 1;)
    if (p[i - 1] == 0xFF && p[i] == 0xD9) return true;
  return false;
}

std::uint32_t long_side(Span file, Range r) {
  const auto f = jpeg_frame_size(slice(file, r));
  return f ? std::max(f->width, f->height) : 0;
}

EmbeddedPreview copy_trimmed(Span file, Range r) {
  const Span p = slice(file, r);
  // JPEG XL data is kept whole, since the bytes FF D9 have no such meaning there and trimming
  // could cut it short.
  const Span kept = jxl_signature(p) ? p : trim_jpeg(p);
  return EmbeddedPreview{std::vector<std::uint8_t>(kept.begin(), kept.end())};
}

// The CR3 track preview: the first JPEG track whose sample lies inside the file and is a usable
// JPEG; the marker walks of all tracks share 8,388,608 steps.
std::optional<Range> cr3_track_jpeg(Span file, const tovira_metadata::container::Cr3Boxes& boxes) {
  std::uint64_t steps = 8'388'608;
  for (const auto& t : boxes.tracks) {
    if (t.kind != tovira_metadata::container::Cr3TrackKind::RawJpeg || !t.sample_valid) continue;
    // The offset is tested first, so the subtraction cannot wrap, and no sum is formed that could
    // overflow.
    if (t.sample_offset > file.size() || t.sample_size > file.size() - t.sample_offset) continue;
    const Range r{t.sample_offset, t.sample_size};
    if (jpeg_frame_size(slice(file, r), &steps)) return r;
  }
  return std::nullopt;
}

// JPEGs of Canon's PRVW and THMB boxes, searched outside the mdat boxes.
std::vector<Range> bmff_preview_boxes(Span file) {
  const std::uint64_t n = file.size();
  std::vector<std::pair<std::uint64_t, std::uint64_t>> mdat;
  std::uint64_t pos = 0;
  // Walks the top-level boxes, at most 64, to learn where the mdat boxes lie.
  for (int boxes = 0; boxes < 64 && pos + 8 <= n; ++boxes) {
    std::uint64_t size = be32_at(file, std::size_t(pos));
    // Size 1 means that a 64-bit size follows the type, and size 0 that the box reaches to the end
    // of the file.
    if (size == 1) {
      if (pos + 16 > n) break;
      size = std::uint64_t(be32_at(file, std::size_t(pos + 8))) << 32 | be32_at(file, std::size_t(pos + 12));
    } else if (size == 0) {
      size = n - pos;
    }
    const bool is_mdat = std::memcmp(file.data() + pos + 4, "mdat", 4) == 0;
    std::uint64_t end = 0;
    const bool overflow = __builtin_add_overflow(pos, size, &end);
    // An mdat box with an unusable size is taken to cover the rest of the file, so its data is not
    // searched for tags.
    if (is_mdat) mdat.emplace_back(pos, overflow || size < 8 ? n : std::min(end, n));
    if (size < 8 || overflow || end >= n) break;
    pos = end;
  }
  // Collects the gaps between mdat boxes: in a file of 1000 bytes with mdat at 200 to 700, these
  // are 0 to 200 and 700 to 1000.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> regions;
  std::uint64_t from = 0;
  for (const auto& [start, end] : mdat) {
    if (start > from) regions.emplace_back(from, start);
    from = std::max(from, end);
  }
  if (from < n) regions.emplace_back(from, n);

  std::vector<Range> out;
  std::uint64_t total = 0;
  for (const char* tag : {"PRVW", "THMB"}) {
    bool found = false;
    for (const auto& [rs, re] : regions) {
      if (found && mdat.empty()) break;
      const Span region = file.subspan(std::size_t(rs), std::size_t(re - rs));
      std::size_t i = 0;
      while (i + 4 <= region.size()) {
        // The box size stands in the four bytes before the tag, so a match at i below 4 cannot be
        // used.
        if (std::memcmp(region.data() + i, tag, 4) != 0 || i < 4) {
          ++i;
          continue;
        }
        // The JPEG starts 24 bytes into the box: 4 of size, 4 of tag and 16 more, the last four
        // being its length. Smaller sizes are raised to 24.
        const std::uint64_t box_size = std::max<std::uint32_t>(be32_at(region, i - 4), 24);
        const std::uint64_t box_end = std::uint64_t(i - 4) + box_size;
        std::size_t next = i + 4;
        if (i + 20 <= region.size()) {
          const std::uint64_t length = be32_at(region, i + 16);
          const std::uint64_t jpeg_end = std::uint64_t(i) + 20 + length;
          // The JPEG has to end inside both region and box, and all JPEGs tried for both tags
          // share a total of 8,388,608 bytes.
          if (length >= 4 && jpeg_end <= region.size() && jpeg_end <= box_end &&
              add_sat(total, length) <= 8'388'608) {
            total = add_sat(total, length);
            const Range r{rs + i + 20, length};
            if (jpeg_frame_size(slice(file, r))) {
              out.push_back(r);
              found = true;
              // After a hit the search resumes behind the JPEG; otherwise just behind the tag,
              // since the match may have been chance.
              next = std::size_t(jpeg_end);
            }
          }
        }
        // With no mdat box known, the region is the whole file, image data included, so the first
        // hit for each tag ends its search.
        if (found && mdat.empty()) break;
        i = next;
      }
    }
  }
  return out;
}

std::optional<Range> largest_by_side(Span file, const std::vector<Range>& list) {
  std::optional<Range> best;
  std::uint32_t side = 0;
  for (const auto& r : list) {
    const std::uint32_t s = long_side(file, r);
    // Ties keep the earlier range. The first entry is taken even when its size is unreadable, so a
    // non-empty list always gives a result.
    if (!best || s > side) {
      best = r;
      side = s;
    }
  }
  return best;
}

std::optional<EmbeddedPreview> cr3_preview(Span file, PreviewMode mode, std::uint32_t min_long) {
  const auto boxes = tovira_metadata::container::read_cr3(file);
  const std::optional<Range> track =
      boxes ? cr3_track_jpeg(file, *boxes) : std::optional<Range>{};
  std::vector<Range> list = bmff_preview_boxes(file);
  // Reads list by reference, but only when there is no track; adding the track to the list below
  // therefore does not change its answer.
  auto mode0 = [&]() -> std::optional<EmbeddedPreview> {
    if (track) return copy_trimmed(file, *track);
    if (auto best = largest_by_side(file, list)) return copy_trimmed(file, *best);
    return std::nullopt;
  };
  if (mode == PreviewMode::Largest) return mode0();
  // The reference fixes the shape and component count that a smaller pick must match: the track if
  // there is one, otherwise the largest box preview.
  std::optional<Range> reference = track;
  if (track) list.push_back(*track);
  else reference = largest_by_side(file, list);
  if (!reference) return mode0();
  if (auto pick = smallest_sufficient(file, list, *reference, min_long))
    return copy_trimmed(file, *pick);
  return mode0();
}

// An uncompressed 8-bit RGB directory of a CFA-TIFF file re-wrapped as a one-strip TIFF.
std::optional<EmbeddedPreview> rgb_rewrap(Span file, const tovira_tiff::Tiff& tiff) {
  std::optional<tovira_tiff::image::ImageLayout> best;
  std::uint64_t best_pixels = 0;
  // Uncompressed pixels cannot take more bytes than the file has; the fixed limit allows
  // 67,108,864 pixels of three bytes.
  const std::uint64_t cap = std::min<std::uint64_t>(file.size(), 201'326'592);
  for (const tovira_tiff::Ifd* ifd : tiff.all_ifds()) {
    auto layout = tovira_tiff::image::ImageLayout::from_ifd(*ifd);
    if (!layout) continue;
    const auto& l = *layout;
    const bool eight = std::all_of(l.bits_per_sample.begin(), l.bits_per_sample.end(),
                                   [](std::uint16_t b) { return b == 8; });
    // The pixels are copied unchanged, so only plain interleaved 8-bit RGB in strips qualifies.
    if (l.samples_per_pixel != 3 || l.compression != 1 || l.photometric != 2 || !eight ||
        l.organisation.is_tiles() || l.width == 0 || l.height == 0 || l.planar_config != 1 ||
        l.sample_format != 1)
      continue;
    const std::uint64_t pixels = std::uint64_t(l.width) * l.height;
    if (pixels * 3 > cap) continue;
    // Among directories of equal size the last one wins.
    if (!best || pixels >= best_pixels) {
      best = l;
      best_pixels = pixels;
    }
  }
  if (!best) return std::nullopt;
  const std::size_t need = std::size_t(best_pixels * 3);
  std::vector<std::uint8_t> pixels;
  pixels.reserve(need);
  // Strips are joined in order until there are enough bytes. A strip starting past the end of the
  // file gives up; one running over it is cut, and the total is checked afterwards.
  for (const auto& c : best->chunks(file.size())) {
    if (pixels.size() >= need) break;
    if (c.offset >= file.size()) return std::nullopt;
    const std::uint64_t end = std::min(add_sat(c.offset, c.byte_count), std::uint64_t(file.size()));
    pixels.insert(pixels.end(), file.begin() + std::ptrdiff_t(c.offset),
                  file.begin() + std::ptrdiff_t(end));
  }
  if (pixels.size() < need) return std::nullopt;
  // The last strip may hold more than the image needs, and the new strip must match width x height
  // x 3 exactly.
  pixels.resize(need);
  using tovira_tiff::TiffValue;
  tovira_tiff::writer::IfdBuilder ifd;
  ifd.set(256, TiffValue::Long{{best->width}})
      .set(257, TiffValue::Long{{best->height}})
      .set(258, TiffValue::Short{{8, 8, 8}})
      .set(277, TiffValue::Short{{3}})
      .set(262, TiffValue::Short{{2}})
      .set(259, TiffValue::Short{{1}})
      .set(284, TiffValue::Short{{1}});
  // One strip holds all rows, so rows per strip equals the height.
  ifd.image_data = tovira_tiff::writer::ImageData{
      tovira_tiff::writer::ImageData::Strips{best->height, {std::move(pixels)}}};
  auto written = tovira_tiff::writer::write_tiff({}, std::vector<tovira_tiff::writer::IfdBuilder>{ifd});
  if (!written) return std::nullopt;
  return EmbeddedPreview{std::move(*written)};
}

}  // namespace

// Eight steps per byte, but at least 1,048,576: a file of 100,000 bytes gets the minimum, one of
// 50,000,000 bytes gets 400,000,000.
std::uint64_t scan_budget(std::uint64_t file_length) {
  std::uint64_t b = 0;
  if (__builtin_mul_overflow(file_length, std::uint64_t{8}, &b)) b = kMax64;
  return std::max<std::uint64_t>(b, 1'048'576);
}

// Steps from marker to marker until a frame header gives the size; a budget, if passed, loses one
// step per marker. Width or height may be 0, so callers that need real dimensions test for that.
std::optional<FrameSize> jpeg_frame_size(Span p, std::uint64_t* budget) {
  if (p.size() < 4 || p[0] != 0xFF || p[1] != 0xD8) return std::nullopt;
  std::uint64_t off = 2;
  while (off + 4 <= p.size()) {
    if (budget) {
      if (*budget == 0) return std::nullopt;
      --*budget;
    }
    if (p[std::size_t(off)] != 0xFF) return std::nullopt;
    const std::uint8_t m = p[std::size_t(off + 1)];
    switch (m) {
      // Repeated FF bytes are padding before a marker, so one byte is passed.
      case 0xFF: off += 1; continue;
      case 0xC0: case 0xC1: case 0xC2:
        if (off + 9 >= p.size()) return std::nullopt;
        return FrameSize{be16_at(p, std::size_t(off + 7)), be16_at(p, std::size_t(off + 5)),
                         p[std::size_t(off + 9)]};
      // Other frame types are not accepted as previews, and a scan or end marker before any frame
      // header means that no size will follow.
      case 0xC3: case 0xC5: case 0xC6: case 0xC7: case 0xCB: case 0xCD: case 0xCE: case 0xCF:
      case 0xD9: case 0xDA:
        return std::nullopt;
      default:
        // The stored length includes its own two bytes but not the marker: length 16 moves 18
        // bytes on. Even length 0 moves 2, so the walk always advances.
        off += 2 + be16_at(p, std::size_t(off + 2));
    }
  }
  return std::nullopt;
}

Span trim_jpeg(Span p) {
  // Searches for the last end marker, because a thumbnail inside the JPEG has an end marker of its
  // own that would cut the picture short.
  for (std::size_t i = p.size(); i-- > 1;)
    if (p[i - 1] == 0xFF && p[i] == 0xD9) return p.first(i + 1);
  return p;
}

std::optional<Range> jpeg_at(Span file, std::uint64_t offset, std::uint64_t length,
                             std::uint64_t& budget) {
  if (offset > file.size()) return std::nullopt;
  // A range that fits is returned without a look at its bytes, so callers check the content
  // themselves. The walk below is for lengths running past the file, where the real end must be
  // found.
  if (add_sat(offset, length) <= file.size()) return Range{offset, length};
  const Span p = file.subspan(std::size_t(offset));
  if (p.size() < 2 || p[0] != 0xFF || p[1] != 0xD8) return std::nullopt;
  // An end marker counts only after a scan; one met earlier means there is no picture, and the
  // walk fails.
  bool scan_seen = false;
  std::size_t pos = 2;
  while (pos < p.size()) {
    if (budget == 0) return std::nullopt;
    --budget;
    if (p[pos] != 0xFF) {
      ++pos;
      continue;
    }
    if (pos + 1 >= p.size()) return std::nullopt;
    const std::uint8_t m = p[pos + 1];
    // A stuffed zero, a restart marker or marker 01 has no length field, so just its two bytes are
    // passed.
    if (m == 0x00 || m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
      pos += 2;
    } else if (m == 0xFF) {
      pos += 1;
    } else if (m == 0xD9) {
      if (!scan_seen) return std::nullopt;
      return Range{offset, pos + 2};
    } else {
      if (pos + 4 > p.size()) return std::nullopt;
      const std::size_t len = be16_at(p, pos + 2);
      if (len < 2 || pos + 2 + len > p.size()) return std::nullopt;
      if (m == 0xDA) scan_seen = true;
      pos += 2 + len;
    }
  }
  return std::nullopt;
}

void collect_ifd_previews(Span file, const tovira_tiff::Ifd& ifd, std::uint64_t base,
                          std::uint64_t& budget, std::vector<Range>& out) {
  for (const auto& e : ifd.entries) {
    // Large undefined-type entries may hold a whole JPEG. Since jpeg_at may not have looked at the
    // bytes, the start marker is tested before the range is added.
    if (!e.value.get<tovira_tiff::TiffValue::Undefined>() || e.count() <= 1024) continue;
    if (auto r = jpeg_at(file, e.offset, e.count(), budget)) {
      const Span p = slice(file, *r);
      if (p.size() > 1 && p[0] == 0xFF && p[1] == 0xD8) out.push_back(*r);
    }
  }
  const auto start = ifd.get_u64(513), length = ifd.get_u64(514);
  // This offset counts from base, which is 0 for the file's own directories and the note's base
  // for maker notes.
  if (start && length)
    if (auto r = jpeg_at(file, add_sat(*start, base), *length, budget)) out.push_back(*r);
  const std::uint16_t compression = ifd.get_u16(259).value_or(0);
  const std::uint16_t photometric = ifd.get_u16(262).value_or(0);
  const bool jpeg_chunk = compression == 6 || compression == 7 || compression == 34892;
  // JPEG XL is taken only as grey or RGB; with another photometric value it may be the raw image
  // itself.
  const bool jxl_chunk = compression == 52546 && (photometric == 1 || photometric == 2);
  if (!jpeg_chunk && !jxl_chunk) return;
  auto layout = tovira_tiff::image::ImageLayout::from_ifd(ifd);
  if (!layout) return;
  // Only an image stored as a single chunk is a complete picture that can be copied out as it
  // stands.
  const auto chunk = layout->single_chunk(file.size());
  if (!chunk || chunk->offset >= file.size()) return;
  const std::uint64_t end = std::min(add_sat(chunk->offset, chunk->byte_count), std::uint64_t(file.size()));
  const Range r{chunk->offset, end - chunk->offset};
  if (jpeg_chunk || jxl_signature(slice(file, r))) out.push_back(r);
}

std::optional<Range> smallest_sufficient(Span file, std::span<const Range> candidates,
                                         Range reference, std::uint32_t min_long_side) {
  const auto ref = jpeg_frame_size(slice(file, reference));
  if (!ref) return std::nullopt;
  const std::uint64_t rw = ref->width, rh = ref->height;
  std::optional<Range> pick;
  std::uint32_t pick_side = 0;
  for (const Range& c : candidates) {
    const Span p = slice(file, c);
    // A candidate without an end marker is probably cut off and would show an incomplete picture.
    if (!has_eoi(p)) continue;
    const auto f = jpeg_frame_size(p);
    if (!f || f->width == 0 || f->height == 0 || f->components != ref->components) continue;
    const std::uint32_t side = std::max(f->width, f->height);
    if (side < min_long_side) continue;
    const std::uint64_t a = rw * f->height, b = rh * f->width;
    const std::uint64_t diff = a > b ? a - b : b - a;
    // Compares the shapes by cross-multiplying, with 1% tolerance. Against 6000 x 4000, a 1616 x
    // 1080 picture gives 6,480,000 and 6,464,000 and passes; 160 x 120 gives 720,000 and 640,000
    // and is dropped.
    if (100 * diff > b) continue;
    if (!pick || side < pick_side) {
      pick = c;
      pick_side = side;
    }
  }
  return pick;
}

std::optional<Range> scan_for_jpeg(Span file) {
  const std::size_t n = file.size();
  if (n == 0) return std::nullopt;
  std::uint64_t budget = scan_budget(n);
  std::optional<Range> best;
  std::size_t p = 1;
  auto marker_ok = [](std::uint8_t m) {
    return (m >= 0xC0 && m <= 0xC4) || m == 0xDB || (m >= 0xE0 && m <= 0xEF) || m == 0xFE;
  };
  while (p < n) {
    // The byte before D8 should be FF but is not tested, as some files store another value there.
    // extract_raw_preview writes FF into its copy.
    if (!(file[p] == 0xD8 && p + 2 < n && file[p + 1] == 0xFF && marker_ok(file[p + 2]))) {
      ++p;
      continue;
    }
    const std::size_t start = p - 1;
    std::size_t pos = p + 1;
    bool complete = false, frame = false;
    std::uint8_t components = 0;
    for (int markers = 0; markers < 4096; ++markers) {
      if (pos >= n || file[pos] != 0xFF) break;
      while (pos < n && file[pos] == 0xFF) ++pos;
      if (pos >= n) break;
      const std::uint8_t m = file[pos++];
      if (m == 0x01 || (m >= 0xD0 && m <= 0xD8)) continue;
      if (m == 0xD9) {
        // An end marker before any frame header does not make a complete picture.
        complete = frame;
        break;
      }
      if (pos + 2 > n) break;
      const std::size_t len = be16_at(file, pos);
      if (len < 2 || pos + len > n) break;
      if (m >= 0xC0 && m <= 0xC2) {
        // pos is at the length field here, so height is at +3, width at +5 and the component count
        // at +7. A second frame header ends the attempt.
        if (frame || pos + 7 >= n) break;
        if (be16_at(file, pos + 3) == 0 || be16_at(file, pos + 5) == 0) break;
        frame = true;
        components = file[pos + 7];
      } else if (m == 0xC3 || (m >= 0xC5 && m <= 0xC7) || (m >= 0xC9 && m <= 0xCB) ||
                 (m >= 0xCD && m <= 0xCF)) {
        // Lossless and other unsupported frame types are given up, which also keeps raw data coded
        // as lossless JPEG from being chosen.
        break;
      }
      pos += len;
      if (m == 0xDA) {
        // Passes the coded data after a scan header. Stuffed zeros and restart markers belong to
        // it; any other marker stops the loop with pos on its FF, where the outer loop expects it.
        bool next_marker = false;
        while (pos < n) {
          if (file[pos] != 0xFF) {
            ++pos;
            continue;
          }
          if (pos + 1 >= n) {
            pos = n;
            break;
          }
          const std::uint8_t b = file[pos + 1];
          if (b == 0x00 || (b >= 0xD0 && b <= 0xD7)) pos += 2;
          else if (b == 0xFF) pos += 1;
          else {
            next_marker = true;
            break;
          }
        }
        if (!next_marker) break;
      }
    }
    // The bytes walked are charged before the candidate counts, so many false starts cannot make
    // the scan quadratic.
    const std::uint64_t charge = pos - start;
    if (charge >= budget) break;
    budget -= charge;
    if (complete && components == 3) {
      const Range r{start, pos - start};
      if (!best || r.length > best->length) best = r;
      // Continues behind a complete colour picture. Otherwise the search moves one byte, so a JPEG
      // within a broken one can still be found.
      p = pos;
      continue;
    }
    p = p + 1;
  }
  return best;
}

}  // namespace preview

std::optional<EmbeddedPreview> extract_raw_preview(std::span<const std::uint8_t> file,
                                                   PreviewMode mode, std::uint32_t min_long_side,
                                                   bool jpeg_only) {
  using preview::Range;
  const auto scanned = [&]() -> std::optional<EmbeddedPreview> {
    auto r = preview::scan_for_jpeg(file);
    if (!r) return std::nullopt;
    EmbeddedPreview out{std::vector<std::uint8_t>(file.begin() + std::ptrdiff_t(r->start),
                                                  file.begin() + std::ptrdiff_t(r->start + r->length))};
    out.bytes[0] = 0xFF;
    return out;
  };
  if (file.size() >= 15 && std::memcmp(file.data(), "FUJIFILMCCD-RAW", 15) == 0) {
    auto header = raf::parse_header(file);
    if (!header || !header->jpeg || header->jpeg->size() < 4 ||
        !preview::jpeg_frame_size(*header->jpeg))
      return std::nullopt;
    const auto kept = preview::trim_jpeg(*header->jpeg);
    return EmbeddedPreview{std::vector<std::uint8_t>(kept.begin(), kept.end())};
  }
  const std::optional<RawFormat> format = detect_raw_format(file);
  if (format == RawFormat::Cr3) return preview::cr3_preview(file, mode, min_long_side);
  // These formats are not read through TIFF directories here, so the bytes are scanned.
  if (format == RawFormat::Crw || format == RawFormat::Mrw || format == RawFormat::X3f)
    return scanned();

  auto tiff = tovira_tiff::parse_tiff(file, raw_tiff_limits());
  if (!tiff) return std::nullopt;
  // One budget serves all directories and maker notes together, so many bad entries cannot each
  // use a full one.
  std::uint64_t budget = preview::scan_budget(file.size());
  std::vector<Range> candidates;
  for (const tovira_tiff::Ifd* ifd : tiff->all_ifds())
    preview::collect_ifd_previews(file, *ifd, 0, budget, candidates);
  for (const tovira_tiff::Ifd* ifd : tiff->all_ifds()) {
    if (!ifd->exif) continue;
    if (const tovira_tiff::TiffEntry* entry = ifd->exif->entry(37500)) {
      std::uint64_t length = entry->count();
      if (entry->value.get<tovira_tiff::TiffValue::Ascii>()) ++length;
      if (auto note = tovira_tiff::parse_maker_note(file, entry->offset, length, tiff->big_endian)) {
        preview::collect_ifd_previews(file, note->ifd, note->base, budget, candidates);
        // Tag 17 is used as the offset of a further directory, counted from the note's base; a sum
        // that overflows is ignored.
        if (const auto v = note->ifd.get_u64(17)) {
          std::uint64_t at = 0;
          if (!__builtin_add_overflow(note->base, *v, &at)) {
            auto sub = tovira_tiff::parse_ifd_at(file, at, note->big_endian, note->base, false,
                                                 raw_tiff_limits());
            if (sub) preview::collect_ifd_previews(file, sub->ifd, note->base, budget, candidates);
          }
        }
      }
    }
    // Only the first directory with Exif data is used for the maker note.
    break;
  }
  if (auto note = orf::maker_note_ifd(file, *tiff)) {
    if (auto settings = orf::image_processing_ifd(file, *note, 0x2020)) {
      const auto start = settings->get_u64(257), length = settings->get_u64(258);
      std::uint64_t at = 0, end = 0;
      // The start must lie in the file, and the end is cut to it, so that the range can be sliced
      // below.
      if (start && length && !__builtin_add_overflow(note->base, *start, &at) &&
          !__builtin_add_overflow(at, *length, &end) && at <= file.size())
        candidates.push_back(Range{at, std::min<std::uint64_t>(end, file.size()) - at});
    }
  }

  preview::PreviewFilter filter = preview::PreviewFilter::for_file(file.size());
  std::vector<Range> kept;
  for (const Range& r : candidates)
    if (preview::keep_candidate(filter, r.start, preview::slice(file, r))) kept.push_back(r);
  std::optional<Range> chosen;
  for (const Range& r : kept) {
    if (jpeg_only && preview::jxl_signature(preview::slice(file, r))) continue;
    // Length in bytes decides, not pixel size, and among equal lengths the later candidate wins.
    if (!chosen || r.length >= chosen->length) chosen = r;
  }
  // If nothing smaller qualifies, or the chosen one is JPEG XL and gives no JPEG frame size, the
  // longest stays.
  if (chosen && mode == PreviewMode::SmallestSufficient)
    if (auto pick = preview::smallest_sufficient(file, kept, *chosen, min_long_side)) chosen = pick;
  if (chosen) return preview::copy_trimmed(file, *chosen);
  // The slow scan is a last resort for formats whose preview may not be listed in a directory.
  if (format == RawFormat::Orf || format == RawFormat::Erf || format == RawFormat::OtherTiff)
    if (auto s = scanned()) return s;
  if (format == RawFormat::CfaTiff) return preview::rgb_rewrap(file, *tiff);
  return std::nullopt;
}

}  // namespace tovira_raw
