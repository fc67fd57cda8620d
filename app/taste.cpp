/*
 * Keeps running sums of how the subjects of chosen photos are framed, in two separate sets, and
 * stores them as one small JSON file. Collecting turns photos into a weight, five sums and five
 * sums of squares; adding and removing merge such sets or take them out again, which works without
 * the photos because everything is additive. Reading accepts a file as a whole or not at all, and
 * loading falls back to empty sets. Saving goes through a temporary file, so the stored one is
 * replaced only by a complete text.
 */
#include "app/taste.h"

#include <cerrno>
#include <cmath>
#include <fstream>
#include <set>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "engine/cull/analyze.h"

namespace app::taste {

namespace fs = std::filesystem;
using nlohmann::json;

// Adds up five measures per photo: size, horizontal centre, vertical centre, height and focal
// length. Indices past the analysis and photos with an all-zero box are skipped and do not count
// in n.
Stats Stats::collect(const engine::cull::analyze::CullAnalysis& analysis,
                     std::span<const std::uint32_t> photos) {
  Stats out;
  for (std::uint32_t i : photos) {
    if (i >= analysis.facts.size()) continue;
    const engine::cull::analyze::CullFacts& f = analysis.facts[i];
    const auto& b = f.box;
    if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) continue;
    // Sizes and centres in single precision, as the analysis measures them.
    const float x0 = b[0], y0 = b[1], x1 = b[2], y1 = b[3];
    // Box edges are in thousandths of the frame. Edges 200, 100, 600, 500 give w = h = 0.4, size
    // 0.4, centre 0.4 across and 0.3 down. Clamping at zero keeps the square root away from
    // negative areas.
    const float w = std::max(0.0f, x1 - x0) / 1000.0f;
    const float h = std::max(0.0f, y1 - y0) / 1000.0f;
    const float size = std::sqrt(w * h);
    const float across = (x0 + x1) / 2000.0f;
    const float down = (y0 + y1) / 2000.0f;
    const float height = (y1 - y0) / 1000.0f;
    // A logarithm makes doubling and halving equal steps: 100 gives about 0.69, 25 about -0.69. An
    // unknown focal length counts as 0, the same as 50.
    const float focal = f.focal_mm > 0 ? std::log(f.focal_mm / 50.0f) : 0.0f;
    const std::array<double, 5> v = {size, across, down, height, focal};
    // One value that is not finite drops the whole photo: it would spoil the sums for good, and
    // all five measures must share the same n.
    if (!std::isfinite(v[0]) || !std::isfinite(v[1]) || !std::isfinite(v[2]) ||
        !std::isfinite(v[3]) || !std::isfinite(v[4])) {
      continue;
    }
    out.n += 1;
    for (std::size_t k = 0; k < 5; ++k) {
      out.sum[k] += v[k];
      out.sq[k] += v[k] * v[k];
    }
  }
  return out;
}

// Past the maximum weight, n, sums and squares shrink by one factor, so averages stay as they are
// while later additions keep a noticeable share.
void Stats::add(const Stats& other) {
  n += other.n;
  for (std::size_t k = 0; k < 5; ++k) {
    sum[k] += other.sum[k];
    sq[k] += other.sq[k];
  }
  if (n > kMaxWeight) {
    const double f = kMaxWeight / n;
    for (std::size_t k = 0; k < 5; ++k) {
      sum[k] *= f;
      sq[k] *= f;
    }
    n = kMaxWeight;
  }
}

// Undoes an add. After add has scaled the totals down, subtracting the full amounts can take out
// more than is left, so the result is checked and reset to empty when it makes no sense.
void Stats::remove(const Stats& other) {
  n -= other.n;
  for (std::size_t k = 0; k < 5; ++k) {
    sum[k] -= other.sum[k];
    sq[k] -= other.sq[k];
  }
  // Less than half a photo of weight counts as nothing left: 10 minus 10 resets the set, along
  // with any rounding residue in its sums.
  bool usable = std::isfinite(n) && n >= 0.5;
  for (std::size_t k = 0; k < 5 && usable; ++k) {
    usable = std::isfinite(sum[k]) && std::isfinite(sq[k]) && sq[k] >= 0;
  }
  if (!usable) *this = Stats{};
}

// A weight of zero is valid, and sums may be negative since the focal logarithm can be; squares
// may not.
bool Stats::is_valid() const {
  if (!std::isfinite(n) || n < 0) return false;
  for (std::size_t k = 0; k < 5; ++k) {
    if (!std::isfinite(sum[k]) || !std::isfinite(sq[k]) || sq[k] < 0) return false;
  }
  return true;
}

namespace {

// The shortest text that reads back to the same double; null for one that is not finite.
std::string taste_number(double v) { return std::isfinite(v) ? json(v).dump() : "null"; }

std::string taste_numbers(const std::array<double, 5>& values) {
  std::string out = "[";
  for (std::size_t k = 0; k < values.size(); ++k) {
    if (k) out += ',';
    out += taste_number(values[k]);
  }
  return out + "]";
}

// Needs exactly five numbers; integers are accepted and converted.
std::optional<std::array<double, 5>> taste_five_numbers(const json& v) {
  if (!v.is_array() || v.size() != 5) return std::nullopt;
  std::array<double, 5> out{};
  for (std::size_t k = 0; k < 5; ++k) {
    if (!v[k].is_number()) return std::nullopt;
    out[k] = v[k].get<double>();
  }
  return out;
}

// Accepts an object with n, sum and sq, where other keys are ignored, or an array of those three
// in that order.
std::optional<Stats> taste_stats_from(const json& v) {
  const json* n = nullptr;
  const json* sum = nullptr;
  const json* sq = nullptr;
  if (v.is_object()) {
    const auto find = [&](const char* key) -> const json* {
      const auto it = v.find(key);
      return it == v.end() ? nullptr : &*it;
    };
    n = find("n");
    sum = find("sum");
    sq = find("sq");
  } else if (v.is_array() && v.size() == 3) {
    n = &v[0];
    sum = &v[1];
    sq = &v[2];
  }
  if (n == nullptr || sum == nullptr || sq == nullptr || !n->is_number()) return std::nullopt;
  auto sums = taste_five_numbers(*sum);
  auto squares = taste_five_numbers(*sq);
  if (!sums || !squares) return std::nullopt;
  return Stats{n->get<double>(), *sums, *squares};
}

bool taste_member_key(std::string_view k) { return k == "fast" || k == "padrao"; }
bool taste_stats_key(std::string_view k) { return k == "n" || k == "sum" || k == "sq"; }

}  // namespace

// A number that is not finite is written as null, which the reader then refuses.
std::string Stats::serialize() const {
  return fmt::format("{{\"n\":{},\"sum\":{},\"sq\":{}}}", taste_number(n), taste_numbers(sum),
                     taste_numbers(sq));
}

bool is_valid(const Taste& taste) { return taste.fast.is_valid() && taste.padrao.is_valid(); }

// Reads the whole record or returns nothing. A missing set stays empty, but one that is present
// and malformed rejects the file, so half of a damaged record is not used.
std::optional<Taste> parse(std::string_view text) {
  // The reader keeps the last of two equal keys without a word; a repeated key of the record
  // makes the file unreadable, so the keys are watched on the way through.
  struct Frame {
    bool object = false;
    std::set<std::string> keys;
    std::string key;
  };
  std::vector<Frame> frames;
  bool repeated = false;
  auto watch = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start: frames.push_back({true, {}, {}}); break;
      case json::parse_event_t::array_start: frames.push_back({false, {}, {}}); break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        if (!frames.empty()) frames.pop_back();
        break;
      case json::parse_event_t::key: {
        if (frames.empty()) break;
        std::string k = parsed.get<std::string>();
        Frame& top = frames.back();
        if (!top.keys.insert(k).second) {
          if (frames.size() == 1 && top.object && taste_member_key(k)) repeated = true;
          // At depth two a repeat matters only inside a known set: "n" twice under "fast" rejects
          // the file, twice under an unknown key does not. When the outer value is an array, its
          // elements are the sets themselves.
          if (frames.size() == 2 && taste_stats_key(k)) {
            const Frame& outer = frames.front();
            if (!outer.object || taste_member_key(outer.key)) repeated = true;
          }
        }
        // Stored after the check, for use when the value that follows opens its own frame.
        top.key = std::move(k);
        break;
      }
      case json::parse_event_t::value: break;
    }
    return true;
  };
  const json doc = json::parse(text.begin(), text.end(), watch, false);
  if (doc.is_discarded() || repeated) return std::nullopt;

  Taste taste;
  if (doc.is_object()) {
    for (const auto& [key, member] : {std::pair{"fast", &taste.fast}, std::pair{"padrao", &taste.padrao}}) {
      const auto it = doc.find(key);
      if (it == doc.end()) continue;
      auto stats = taste_stats_from(*it);
      if (!stats) return std::nullopt;
      *member = *stats;
    }
  } else if (doc.is_array() && doc.size() <= 2) {
    Stats* members[] = {&taste.fast, &taste.padrao};
    // By position, fast first: an empty array gives two empty sets, and one element fills just the
    // first.
    for (std::size_t i = 0; i < doc.size(); ++i) {
      auto stats = taste_stats_from(doc[i]);
      if (!stats) return std::nullopt;
      *members[i] = *stats;
    }
  } else {
    return std::nullopt;
  }
  // Well-formed numbers can still be impossible, such as a negative weight or a negative sum of
  // squares.
  if (!is_valid(taste)) return std::nullopt;
  return taste;
}

std::string serialize(const Taste& taste) {
  return fmt::format("{{\"fast\":{},\"padrao\":{}}}", taste.fast.serialize(), taste.padrao.serialize());
}

// A missing, unreadable or rejected file all give an empty taste, with no word of which it was.
Taste load(const fs::path& data_dir) {
  const auto text = base::file::read_text(data_dir / kTasteFile);
  if (!text) return {};
  return parse(*text).value_or(Taste{});
}

// Writes beside the target and renames at the end, so an error before the rename leaves the
// previous file untouched.
std::expected<void, std::string> save(const fs::path& data_dir, const Taste& taste) {
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) return std::unexpected(ec.message());
  const fs::path temp = data_dir / kTasteTempFile;
  const std::string text = serialize(taste);
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (out) out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closing flushes the buffer, so a full disk may show up only here; the stream is therefore
    // tested once more afterwards.
    if (out) out.close();
    if (!out) {
      // Taken before other calls can change it; when it holds nothing, a general input/output
      // error is reported.
      const int err = errno;
      return std::unexpected(std::error_code(err != 0 ? err : EIO, std::generic_category()).message());
    }
  }
  fs::rename(temp, data_dir / kTasteFile, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

std::uint64_t rounded_weight(double n) {
  // Written as a negation so that NaN gives 0 too, as comparisons with it are false.
  if (!(n > 0)) return 0;
  // Close to the top of the 64-bit range, beyond which converting a double is undefined.
  if (n >= 1.8e19) return UINT64_MAX;
  return static_cast<std::uint64_t>(std::round(n));
}

std::uint64_t learned(const Taste& taste) {
  // Each set is rounded by itself: 0.5 and 0.5 give 1 + 1 = 2, not 1.
  return rounded_weight(taste.fast.n) + rounded_weight(taste.padrao.n);
}

}  // namespace app::taste
