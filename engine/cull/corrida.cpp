/*
 * Reads photos into small records and sorts those records into bursts with one suggested best
 * frame each. read_all runs read_photo on a limited set of threads; each photo is decoded once,
 * and its thumbnail, colour signature and sharpness all come from that one decode. analyze then
 * needs only the records, not the pixels, to group them and choose the best frames. burst_picks,
 * kept_set and layout work on the finished bursts and apply the user's overrides, which name a
 * burst by its position, so they hold only for the same burst list.
 */
#include "engine/cull/corrida.h"

#include <fmt/format.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <compare>
#include <map>
#include <new>
#include <numeric>

#include "engine/diag.h"
#include "engine/exif.h"
#include "engine/image.h"
#include "engine/jpeg/jpeg.h"
#include "engine/looks/looks.h"
#include "engine/pipeline/pipeline.h"
#include "engine/process.h"
#include "engine/raw_loader.h"

namespace engine::cull::corrida {

// Chooses by content, not by file name: a file starting with FF D8 is read as JPEG and anything
// else as raw. A raw that cannot be developed falls back to its preview, and only when that fails
// too is the preview's error returned.
std::expected<DecodedImage, std::string> decode(Bytes file) {
  DecodedImage out;
  if (file.size() >= 2 && file[0] == 0xFF && file[1] == 0xD8) {
    auto decoded = jpeg::decode_limited(file);
    if (!decoded) return std::unexpected(decoded.error());
    out.pixels = std::move(decoded->pixels);
    out.width = decoded->width;
    out.height = decoded->height;
    out.orientation = engine::exif::orientation(file);
    // An incomplete JPEG is still a success here; the caller must look at damaged before measuring
    // the pixels.
    out.damaged = std::move(decoded->incomplete);
    return out;
  }
  out.raw = true;
  if (auto raw = pipeline::decode_raw_rgba(file, 1500)) {
    out.width = raw->width;
    out.height = raw->height;
    out.pixels = image::rgba_to_rgb(std::move(raw->pixels));
    // Marks the developed pixels as needing no turn, whatever the file's own tag says. The preview
    // below carries the tag instead, so that make_thumbnail turns it.
    out.orientation = 1;
    return out;
  }
  auto preview = pipeline::decode_preview(file, 1500);
  if (!preview) return std::unexpected(preview.error());
  out.width = preview->width;
  out.height = preview->height;
  out.pixels = image::rgba_to_rgb(std::move(preview->pixels));
  out.orientation = engine::exif::orientation(file);
  return out;
}

// Shrinks first and turns afterwards, so the turn handles few pixels and the recorded width and
// height are those of the upright thumbnail. ISO and raw geometry are read from the original file
// bytes, which must therefore be those the image was decoded from.
std::expected<BurstThumb, std::string> make_thumbnail(const DecodedImage& image, Bytes file,
                                                      std::optional<std::int64_t> time) {
  // Held in 64 bits so that the products below do not overflow 32-bit sides.
  const std::uint64_t W = image.width, H = image.height;
  if (W == 0 || H == 0) return std::unexpected(std::string("a foto veio sem tamanho"));
  if (image.pixels.size() < W * H * 3) return std::unexpected(std::string("a foto veio sem tamanho"));
  BurstThumb thumb;
  if (image.raw) {
    // Failing to read the geometry is not an error; the full size just stays unset.
    if (auto dims = raw_loader::read_raw_geometry(file)) {
      if (dims->output_width <= UINT32_MAX && dims->output_height <= UINT32_MAX) {
        thumb.full_width = static_cast<std::uint32_t>(dims->output_width);
        thumb.full_height = static_cast<std::uint32_t>(dims->output_height);
      }
    }
  }
  std::uint64_t tw = W, th = H;
  const std::uint64_t L = std::max(W, H);
  if (L > 320) {
    auto side = [L](std::uint64_t s) {
      // At least 1, so that a very long, thin photo does not lose its short side. A 6000 by 4000
      // photo becomes 320 by 213.
      return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::round(320.0 / static_cast<double>(L) * static_cast<double>(s))));
    };
    if (W > H) {
      tw = 320;
      th = side(H);
    } else if (H > W) {
      th = 320;
      tw = side(W);
    } else {
      tw = th = side(W);
    }
  }
  std::vector<std::uint8_t> rgba(tw * th * 4);
  for (std::uint64_t y = 0; y < th; ++y) {
    const std::uint64_t r0 = y * H / th;
    // Each output row averages the source rows from r0 up to r1, and takes at least one even if
    // the division gives an empty range. The columns follow the same rule, so n below is never
    // zero.
    const std::uint64_t r1 = std::min(std::max(r0 + 1, (y + 1) * H / th), H);
    for (std::uint64_t x = 0; x < tw; ++x) {
      const std::uint64_t c0 = x * W / tw;
      const std::uint64_t c1 = std::min(std::max(c0 + 1, (x + 1) * W / tw), W);
      std::uint64_t sum[3] = {0, 0, 0};
      for (std::uint64_t r = r0; r < r1; ++r)
        for (std::uint64_t c = c0; c < c1; ++c)
          for (int k = 0; k < 3; ++k) sum[k] += image.pixels[(r * W + c) * 3 + k];
      const std::uint64_t n = (r1 - r0) * (c1 - c0);
      std::uint8_t* o = &rgba[(y * tw + x) * 4];
      // Adding half of n rounds to nearest: a sum of 7 over 2 pixels gives 4, not 3.
      for (int k = 0; k < 3; ++k) o[k] = static_cast<std::uint8_t>((sum[k] + n / 2) / n);
      o[3] = 255;
    }
  }
  auto upright = looks::orient(rgba, static_cast<std::uint32_t>(tw), static_cast<std::uint32_t>(th),
                               image.orientation);
  auto jpeg = jpeg::encode(upright.pixels, upright.width, upright.height, 80);
  if (!jpeg) return std::unexpected(jpeg.error());
  thumb.jpeg = std::move(*jpeg);
  thumb.iso = engine::exif::iso(file);
  thumb.time = time;
  thumb.width = upright.width;
  thumb.height = upright.height;
  thumb.raw = image.raw;
  return thumb;
}

std::expected<BurstThumb, std::string> thumbnail(Bytes file) {
  auto decoded = decode(file);
  if (!decoded) return std::unexpected(decoded.error());
  return make_thumbnail(*decoded, file, engine::exif::capture_time(file).time);
}

// Takes the time as it stands, with no time zone applied. For -1 ms the floor gives second -1,
// which wraps to 86399 and prints 23:59:59.
std::string time_of_day(std::int64_t time_ms) {
  std::int64_t s = time_ms / 1000;
  if (time_ms % 1000 < 0) --s;  // floor for times before 1970
  s %= 86400;
  if (s < 0) s += 86400;
  return fmt::format("{:02}:{:02}:{:02}", s / 3600, (s / 60) % 60, s % 60);
}

std::string capture_day(std::int64_t time_ms) {
  std::int64_t days = time_ms / 86'400'000;
  if (time_ms % 86'400'000 < 0) --days;  // floor for times before 1970
  // Days since 1970-01-01 to a proleptic Gregorian date (eras of 400 years).
  days += 719'468;
  // Years are counted from March here, which puts the leap day at the end. Time 0 gives days
  // 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10, hence day 1 of month 1.
  const std::int64_t era = (days >= 0 ? days : days - 146'096) / 146'097;
  const std::int64_t doe = days - era * 146'097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, so they add one: 369 + 1600 + 1 is
  // 1970.
  const std::int64_t year = yoe + era * 400 + (month <= 2);
  return fmt::format("{:04}-{:02}-{:02}", year, month, day);
}

// Averages the photo over a grid of 32 by 32 cells, three bytes per cell, whatever its shape. Bad
// dimensions or a short buffer give all zeros instead of an error, and likeness sees those as a
// flat picture.
std::vector<std::uint8_t> signature(Bytes rgb, std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> sig(kSignatureBytes, 0);
  const std::uint64_t W = width, H = height;
  if (W == 0 || H == 0 || rgb.size() < W * H * 3) return sig;
  for (std::uint64_t r = 0; r < 32; ++r) {
    const std::uint64_t y0 = H * r / 32;
    // Below 32 pixels a side, neighbouring cells reuse the same pixels rather than being empty.
    const std::uint64_t y1 = std::min(std::max(y0 + 1, H * (r + 1) / 32), H);
    for (std::uint64_t c = 0; c < 32; ++c) {
      const std::uint64_t x0 = W * c / 32;
      const std::uint64_t x1 = std::min(std::max(x0 + 1, W * (c + 1) / 32), W);
      std::uint64_t sum[3] = {0, 0, 0}, n = 0;
      // Reading one pixel in three each way is enough for an average and costs about a ninth of
      // the work.
      for (std::uint64_t y = y0; y < y1; y += 3) {
        for (std::uint64_t x = x0; x < x1; x += 3) {
          for (int k = 0; k < 3; ++k) sum[k] += rgb[(y * W + x) * 3 + k];
          ++n;
        }
      }
      if (n == 0) continue;
      for (int k = 0; k < 3; ++k) sig[(r * 32 + c) * 3 + k] = static_cast<std::uint8_t>(sum[k] / n);
    }
  }
  return sig;
}

// Measures the squared brightness steps in tiles of 32 by 32 and returns the root of the mean over
// the strongest 8% of tiles, so a small sharp subject is not averaged away by a smooth background.
// A plain ramp rising by 1 per pixel has steps of 2 across two pixels, energy 4, and scores 2.
// Photos under 64 pixels on a side score 0.
float sharpness(Bytes luma, std::uint32_t width, std::uint32_t height) {
  const std::uint64_t W = width, H = height;
  if (W < 64 || H < 64 || luma.size() < W * H) return 0;
  const std::uint64_t across = W / 32, down = H / 32;
  std::vector<float> energy;
  energy.reserve(across * down);
  for (std::uint64_t m = 0; m < down; ++m) {
    for (std::uint64_t j = 0; j < across; ++j) {
      std::uint64_t sum = 0;
      // Each pixel is compared with its neighbours on both sides, so the outermost rows and
      // columns are left out. The unsigned bounds start at 1 to keep y - 1 and x - 1 from
      // wrapping.
      for (std::uint64_t y = std::max<std::uint64_t>(32 * m, 1); y < std::min(32 * m + 32, H - 1); ++y) {
        for (std::uint64_t x = std::max<std::uint64_t>(32 * j, 1); x < std::min(32 * j + 32, W - 1); ++x) {
          const int dx = int(luma[y * W + x + 1]) - int(luma[y * W + x - 1]);
          const int dy = int(luma[(y + 1) * W + x]) - int(luma[(y - 1) * W + x]);
          sum += static_cast<std::uint64_t>(dx * dx + dy * dy);
        }
      }
      energy.push_back(static_cast<float>(sum) * (1.0f / 1024.0f));
    }
  }
  const std::size_t tiles = energy.size();
  // At least one tile is used. A 1024 by 683 image has 32 times 21, or 672 tiles, and 8% rounds up
  // to 54.
  const std::size_t k = std::clamp<std::size_t>(
      static_cast<std::size_t>(std::ceil(0.08f * static_cast<float>(tiles))), 1, tiles);
  std::partial_sort(energy.begin(), energy.begin() + static_cast<std::ptrdiff_t>(k), energy.end(),
                    std::greater<>());
  double total = 0;
  for (std::size_t i = 0; i < k; ++i) total += energy[i];
  return static_cast<float>(std::sqrt(total / static_cast<double>(k)));
}

// Returns an error only when nothing could be decoded. A cut photo comes back as a record with its
// failure text and, if wanted, a thumbnail. A thumbnail that cannot be made does not fail the
// photo.
std::expected<ReadPhoto, std::string> read_photo(Bytes file, std::uint64_t index, bool want_thumb) {
  const auto stamp = engine::exif::capture_time(file);
  auto decoded = decode(file);
  if (!decoded) return std::unexpected(decoded.error());
  const DecodedImage& img = *decoded;
  if (!img.damaged.empty()) {
    // A cut photo is shown as it is but neither measured nor grouped: it does not open.
    ReadPhoto out;
    out.photo.index = index;
    out.photo.failure = img.damaged;
    if (want_thumb) {
      if (auto t = make_thumbnail(img, file, stamp.time)) out.thumb = std::move(*t);
    }
    return out;
  }
  const std::uint64_t W = img.width, H = img.height;
  std::vector<std::uint8_t> luma(W * H);
  for (std::uint64_t i = 0; i < W * H && 3 * i + 2 < img.pixels.size(); ++i) {
    const std::uint8_t* p = &img.pixels[3 * i];
    // The weights add up to 256, so the shift keeps white at 255 and the result fits a byte.
    luma[i] = static_cast<std::uint8_t>((77u * p[0] + 151u * p[1] + 28u * p[2]) >> 8);
  }
  ReadPhoto out;
  out.photo.signature = signature(img.pixels, img.width, img.height);
  if (want_thumb) {
    if (auto t = make_thumbnail(img, file, stamp.time)) out.thumb = std::move(*t);
  }
  out.photo.width = img.width;
  out.photo.height = img.height;
  // Orientations from 5 up include a quarter turn. decode marked this raw as needing none, so its
  // sides are exchanged to undo the turn in the recorded size; analyze compares these sizes
  // between frames.
  if (img.raw && img.orientation == 1 && engine::exif::orientation(file) >= 5)
    std::swap(out.photo.width, out.photo.height);
  const std::uint64_t L = std::max(W, H);
  // Sharpness is measured at no more than 1024 pixels on the long side, so the scores of large and
  // small decodes stay comparable. The factor rounds up: 1500 pixels give 2 and a side of 750.
  const std::uint64_t f = std::max<std::uint64_t>(1, (L + 1023) / 1024);
  if (f == 1) {
    out.photo.sharpness = sharpness(luma, img.width, img.height);
  } else {
    // Rows and columns left over after the division are dropped, so each block of f by f lies
    // inside the photo.
    const std::uint64_t rw = W / f, rh = H / f;
    std::vector<std::uint8_t> reduced(rw * rh);
    for (std::uint64_t y = 0; y < rh; ++y) {
      for (std::uint64_t x = 0; x < rw; ++x) {
        std::uint64_t sum = 0;
        for (std::uint64_t dy = 0; dy < f; ++dy)
          for (std::uint64_t dx = 0; dx < f; ++dx) sum += luma[(y * f + dy) * W + x * f + dx];
        reduced[y * rw + x] = static_cast<std::uint8_t>((sum + f * f / 2) / (f * f));
      }
    }
    out.photo.sharpness =
        sharpness(reduced, static_cast<std::uint32_t>(rw), static_cast<std::uint32_t>(rh));
  }
  out.photo.index = index;
  out.photo.state = stamp.time ? PhotoState::with_time : PhotoState::without_time;
  out.photo.time_ms = stamp.time.value_or(0);
  out.photo.serial = stamp.serial.value_or("");
  return out;
}

// A photo that fails keeps its place in the result with a failure text, so records[i] matches
// photos[i]. Only a cancelled run or a thread pool that does not start makes the whole call fail.
// The sink runs on the worker threads: calls can overlap and come in any order.
std::expected<std::vector<BurstPhoto>, std::string> read_all(
    std::span<const std::filesystem::path> photos, std::size_t workers,
    const std::atomic<bool>& cancel, std::atomic<std::uint64_t>& progress,
    const ThumbnailSink* sink, DecodeGate* gate) {
  std::vector<BurstPhoto> records(photos.size());
  auto one = [&](std::size_t i) {
    BurstPhoto& rec = records[i];
    rec.index = i;
    if (cancel.load()) return;
    if (gate) gate->acquire();
    // The slot goes back even when the photo's work throws.
    struct Slot {
      DecodeGate* gate;
      ~Slot() {
        if (gate) gate->release();
      }
    } slot{gate};
    // Cancelling is checked again because the wait for a slot may have been long.
    if (cancel.load()) {
      rec.failure = "Análise cancelada.";
    } else if (auto file = pipeline::read_photo_file(photos[i]); !file) {
      rec.failure = std::move(file.error());
    } else {
      std::expected<ReadPhoto, std::string> read = std::unexpected(std::string());
      try {
        read = read_photo(*file, i, sink != nullptr);
        // Asked after the decode, so that a result from a file that was lost meanwhile is thrown
        // away.
        if (file->lost()) read = std::unexpected(std::string(pipeline::kFileLost));
      } catch (const std::bad_alloc&) {
        // One photo too large for the memory left fails alone; the analysis goes on.
        read = std::unexpected(std::string(pipeline::kNoMemoryToDecode));
      }
      if (!read) {
        rec.failure = std::move(read.error());
      } else {
        // Replaces the whole record, including the index set above, which is why read_photo is
        // given i.
        rec = std::move(read->photo);
        if (read->thumb && !cancel.load()) (*sink)(i, std::move(*read->thumb));
      }
    }
    // Cleared before the release by hand, or the destructor would give the same slot back twice.
    // Releasing here lets another photo start before the log line is written.
    slot.gate = nullptr;
    if (gate) gate->release();
    progress.fetch_add(1);
    if (rec.state == PhotoState::failed && !cancel.load()) {
      const std::string plain = photos[i].filename().string();
      process::log_line(fmt::format("rajadas: não consegui analisar {}: {}",
                                    diag::anon_name(plain).value_or(plain), rec.failure));
    }
  };
  std::optional<tbb::task_arena> pool;
  try {
    pool.emplace(static_cast<int>(std::max<std::size_t>(workers, 1)));
    pool->initialize();
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("Não consegui iniciar a análise: {}", e.what()));
  }
  // Running inside the arena is what holds the loop to the requested number of workers.
  pool->execute([&] {
    tbb::parallel_for(std::size_t{0}, photos.size(), [&](std::size_t i) { one(i); });
  });
  if (cancel.load()) return std::unexpected(std::string("Análise cancelada."));
  return records;
}

// Correlation of the two signatures' brightness, from -1 to 1. Subtracting the means and dividing
// by the spread cancels a change of exposure: 10, 20, 30 against 60, 80, 100 gives 1.
float likeness(const BurstPhoto& a, const BurstPhoto& b) {
  const std::size_t n = std::min(a.signature.size(), b.signature.size()) / 3;
  if (n == 0) return 0.0f;
  auto lum = [](const std::vector<std::uint8_t>& s, std::size_t i) {
    return static_cast<double>((77u * s[3 * i] + 151u * s[3 * i + 1] + 28u * s[3 * i + 2]) >> 8);
  };
  double ma = 0, mb = 0;
  for (std::size_t i = 0; i < n; ++i) {
    ma += lum(a.signature, i);
    mb += lum(b.signature, i);
  }
  ma /= static_cast<double>(n);
  mb /= static_cast<double>(n);
  double cov = 0, va = 0, vb = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double da = lum(a.signature, i) - ma, db = lum(b.signature, i) - mb;
    cov += da * db;
    va += da * da;
    vb += db * db;
  }
  // A flat signature has no spread to divide by. Two flat ones count as alike whatever their
  // brightness, and a flat one never matches a detailed one.
  const bool fa = va < 1e-6, fb = vb < 1e-6;
  if (fa && fb) return 1.0f;
  if (fa || fb) return 0.0f;
  return static_cast<float>(cov / std::sqrt(va * vb));
}

// Treats scores within 2% of the top as equal and takes the one nearest the middle of the burst,
// the earlier on a tie. For 10, 9.9, 9, 9.85, 5 the threshold is 9.8 and position 1 wins over 0
// and 3. Returns 0 for an empty list, so the caller must check for that first.
std::size_t pick_best(std::span<const float> sharp) {
  float top = 0;
  for (float v : sharp)
    if (!std::isnan(v) && v > top) top = v;
  const float threshold = 0.98f * top;
  const float middle = static_cast<float>(sharp.size() - (sharp.empty() ? 0 : 1)) * 0.5f;
  std::optional<std::size_t> best;
  float best_d = 0;
  for (std::size_t p = 0; p < sharp.size(); ++p) {
    // Written as a negated comparison so that NaN is skipped as well.
    if (!(sharp[p] >= threshold)) continue;
    const float d = std::fabs(static_cast<float>(p) - middle);
    if (!best || d < best_d) {
      best = p;
      best_d = d;
    }
  }
  return best.value_or(0);
}

// Photos without a time, and failed ones, each become a burst of one. The others are split by
// camera serial, sorted by time and cut wherever a frame does not fit. frames and best hold photo
// indexes, and sharp runs parallel to frames.
std::vector<Burst> analyze(std::span<const BurstPhoto> records, const Limits& limits) {
  struct Closing {
    std::optional<std::int64_t> time;
    Burst burst;
  };
  std::vector<Closing> out;
  std::map<std::string, std::vector<const BurstPhoto*>> gatherings;
  for (const BurstPhoto& r : records) {
    if (r.state != PhotoState::with_time) {
      const std::uint32_t idx = static_cast<std::uint32_t>(r.index);
      out.push_back({std::nullopt,
                     {{idx}, {r.state == PhotoState::failed ? 0.0f : r.sharpness}, idx}});
    } else {
      gatherings[r.serial].push_back(&r);
    }
  }
  auto close = [&](std::vector<const BurstPhoto*>& cur) {
    if (cur.empty()) return;
    Burst b;
    for (const auto* p : cur) {
      b.frames.push_back(static_cast<std::uint32_t>(p->index));
      b.sharp.push_back(p->sharpness);
    }
    b.best = b.frames[pick_best(b.sharp)];
    out.push_back({cur.front()->time_ms, std::move(b)});
    cur.clear();
  };
  for (auto& [serial, list] : gatherings) {
    std::stable_sort(list.begin(), list.end(), [](const BurstPhoto* a, const BurstPhoto* b) {
      if (a->time_ms != b->time_ms) return a->time_ms < b->time_ms;
      return a->index < b->index;
    });
    std::vector<const BurstPhoto*> cur;
    for (const BurstPhoto* e : list) {
      if (!cur.empty()) {
        const BurstPhoto* p = cur.back();
        const BurstPhoto* q = cur.front();
        // Comparing with the first frame as well as the previous one stops a slow pan from
        // drifting into one endless burst. The likeness tests come last because they cost most and
        // are skipped once a cheaper test fails.
        const bool joins = e->time_ms - p->time_ms <= limits.gap_ms &&
                           e->time_ms - q->time_ms <= limits.span_ms &&
                           cur.size() < limits.frame_limit && e->width == p->width &&
                           e->height == p->height && likeness(*e, *p) >= limits.like_previous &&
                           likeness(*e, *q) >= limits.like_first;
        if (!joins) close(cur);
      }
      cur.push_back(e);
    }
    close(cur);
  }
  // Reading the front of frames is valid because close never stores an empty burst.
  std::stable_sort(out.begin(), out.end(), [](const Closing& a, const Closing& b) {
    if (a.time.has_value() != b.time.has_value()) return a.time.has_value();
    if (a.time && *a.time != *b.time) return *a.time < *b.time;
    return a.burst.frames.front() < b.burst.frames.front();
  });
  std::vector<Burst> bursts;
  bursts.reserve(out.size());
  for (auto& c : out) bursts.push_back(std::move(c.burst));
  return bursts;
}

// The latest override wins, but one whose photo is not in the burst is passed over. With (2, 7)
// and then (2, 9), a burst 2 that holds 7 but not 9 gives 7.
std::optional<std::uint32_t> override_for(std::span<const Override> overrides, std::size_t number,
                                          const Burst& burst) {
  for (auto it = overrides.rbegin(); it != overrides.rend(); ++it) {
    if (it->first != number) continue;
    if (std::find(burst.frames.begin(), burst.frames.end(), it->second) != burst.frames.end())
      return it->second;
  }
  return std::nullopt;
}

// Returns one to three photos in burst order, never more than a third of the burst rounded up: 4
// frames allow 2 even when k is 3. The override is always among them, or else the best frame; the
// rest are the sharpest that stand far enough apart.
std::vector<std::uint32_t> burst_picks(const Burst& burst, std::uint32_t k,
                                       std::optional<std::uint32_t> override_photo) {
  const std::size_t n = burst.frames.size();
  if (n == 0) return {};
  const std::size_t want = std::min<std::size_t>(std::clamp<std::uint32_t>(k, 1, 3), (n + 2) / 3);
  const std::size_t count = std::max<std::size_t>(want, 1);
  auto position_of = [&](std::uint32_t photo) -> std::optional<std::size_t> {
    auto it = std::find(burst.frames.begin(), burst.frames.end(), photo);
    if (it == burst.frames.end()) return std::nullopt;
    return static_cast<std::size_t>(it - burst.frames.begin());
  };
  std::size_t first = 0;
  if (override_photo && position_of(*override_photo)) first = *position_of(*override_photo);
  else if (auto p = position_of(burst.best)) first = *p;
  const float middle = static_cast<float>(n - 1) * 0.5f;
  auto sharp_at = [&](std::size_t p) { return p < burst.sharp.size() ? burst.sharp[p] : 0.0f; };
  std::vector<std::size_t> cand;
  for (std::size_t p = 0; p < n; ++p)
    if (p != first) cand.push_back(p);
  std::sort(cand.begin(), cand.end(), [&](std::size_t a, std::size_t b) {
    // std::sort needs a consistent order, and strong_order gives one for all floats, NaN included,
    // where a plain less-than would not.
    const auto o = std::strong_order(sharp_at(b), sharp_at(a));
    if (o != 0) return o < 0;
    const float da = std::fabs(static_cast<float>(a) - middle);
    const float db = std::fabs(static_cast<float>(b) - middle);
    if (da != db) return da < db;
    return a < b;
  });
  // With 9 frames and 3 picks, the picks should lie 3 positions apart. If positions 2 and 7 are
  // taken, no frame is 3 away from both, and the sharpest one left is used so that the count is
  // still reached.
  const std::size_t sep = std::max<std::size_t>(1, n / count);
  std::vector<std::size_t> picked = {first};
  while (picked.size() < count && !cand.empty()) {
    auto far = std::find_if(cand.begin(), cand.end(), [&](std::size_t c) {
      return std::all_of(picked.begin(), picked.end(), [&](std::size_t p) {
        return (c > p ? c - p : p - c) >= sep;
      });
    });
    if (far == cand.end()) far = cand.begin();
    picked.push_back(*far);
    cand.erase(far);
  }
  std::sort(picked.begin(), picked.end());
  std::vector<std::uint32_t> out;
  for (std::size_t p : picked) out.push_back(burst.frames[p]);
  return out;
}

// The loop position serves as the burst number for the overrides, so bursts must be the complete
// list in its original order.
std::set<std::uint32_t> kept_set(std::span<const Burst> bursts, std::uint32_t k,
                                 std::span<const Override> overrides) {
  std::set<std::uint32_t> kept;
  for (std::size_t b = 0; b < bursts.size(); ++b) {
    const auto picks = burst_picks(bursts[b], k, override_for(overrides, b, bursts[b]));
    kept.insert(picks.begin(), picks.end());
  }
  return kept;
}

// Prepares one burst for display. number must be the burst's position in the full list, as in
// kept_set, and times is indexed by photo, not by place in the burst.
BurstLayout layout(const Burst& burst, std::size_t number, std::uint32_t k,
                   std::span<const Override> overrides,
                   std::span<const std::optional<std::int64_t>> times) {
  BurstLayout out;
  out.n = number;
  out.frames = burst.frames;
  out.best = burst.best;
  float top = 0;
  for (float v : burst.sharp)
    if (v > top) top = v;
  // The floor avoids dividing by zero when no frame has a score. Scores are relative to the
  // burst's sharpest frame: 12 and 9 become 1 and 0.75.
  const float scale = std::max(0.0001f, top);
  for (float v : burst.sharp) {
    const float c = std::isnan(v) ? 0.0f : std::clamp(v / scale, 0.0f, 1.0f);
    out.sharp.push_back(std::round(c * 1000.0f) / 1000.0f);
  }
  out.forced = override_for(overrides, number, burst);
  out.picks = burst_picks(burst, k, out.forced);
  auto time_of = [&](std::uint32_t photo) -> std::optional<std::int64_t> {
    return photo < times.size() ? times[photo] : std::nullopt;
  };
  if (!burst.frames.empty()) {
    const auto t_first = time_of(burst.frames.front());
    const auto t_last = time_of(burst.frames.back());
    if (t_first) {
      out.t0 = time_of_day(*t_first);
      out.d0 = capture_day(*t_first);
    }
    if (t_first && t_last) {
      const std::int64_t diff = *t_last - *t_first;
      // Equal or reversed times give 0 instead of a negative span; 2350 ms gives 2.35.
      out.span_s = diff < 1 ? 0.0 : static_cast<double>(diff) / 1000.0;
    }
  }
  return out;
}

}  // namespace engine::cull::corrida
