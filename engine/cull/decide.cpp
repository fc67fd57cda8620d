/*
 * Turns the analysis facts into one code and one score from 0 to 100 per photo. Each burst is
 * handled on its own: its members are scored, rejected by rule, rescued if none survived,
 * overwritten by the user's marks, and searched for a best frame. The per-camera thinning then
 * runs across bursts, and the counts come last. The order matters, since each stage reads the
 * codes left by the one before. A photo listed in no burst keeps code 0 and score 0.
 */
#include "engine/cull/decide.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>

#include "engine/cull/fps.h"

namespace engine::cull::decide {

std::string_view label(std::uint8_t code) {
  switch (code) {
    case kBestOfBurst: return "Melhor da rajada";
    case kApprovedByYou: return "Aprovada por você";
    case kFpsLimit: return "Limite de FPS";
    case kBlurred: return "Desfocada";
    case kObstructed: return "Obstruída";
    case kEyesClosed: return "Olhos fechados";
    case kOffStyle: return "Fora do seu estilo";
    case kAccidental: return "Disparo acidental";
    case kDoesNotOpen: return "Não abre";
    case kRejectedByYou: return "Rejeitada por você";
    default: return "";
  }
}

namespace {

using analyze::CullFacts;

// Any of the four low flag bits bars a photo from setting the burst's sharpness reference, from
// being rescued and from serving as the open-eyed frame.
bool clean(const CullFacts& f) { return (f.flags & 0x0F) == 0; }

float clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }

}  // namespace

CullReview decide(const analyze::CullAnalysis& analysis, std::uint32_t fps_limit,
                  std::span<const Mark> marks, const CullThresholds& th) {
  const auto& facts = analysis.facts;
  const std::size_t n = facts.size();
  CullReview review;
  review.codes.assign(n, 0);
  std::vector<float> base(n, 0), final_score(n, 0);
  std::vector<bool> best_of(n, false);
  // Empty means unmarked. For repeated marks on one photo the last wins, and an index past the end
  // is dropped.
  std::vector<std::optional<bool>> mark(n);
  for (const Mark& m : marks)
    if (m.index < n) mark[m.index] = m.approve;

  for (std::size_t b = 0; b < analysis.bursts.size(); ++b) {
    std::vector<std::uint32_t> members;
    for (std::uint32_t i : analysis.bursts[b])
      if (i < n) members.push_back(i);
    // Stays 0 when no clean frame has a sharpness above 0; the sharpness share is then 0 for the
    // whole burst.
    float best = 0;
    for (std::uint32_t i : members)
      if (clean(facts[i]) && facts[i].sharpness > best) best = facts[i].sharpness;

    // The shares add up to 1. Sharpness 80 against a best of 100, no eye measure, no touched edge
    // and obstruction 0.2 give 0.48 + 0.105 + 0.10 + 0.12 = 0.805.
    for (std::uint32_t i : members) {
      const CullFacts& f = facts[i];
      // A missing measure (NaN) earns nothing rather than poisoning the order of the burst.
      const float sharp =
          best > 0 && !std::isnan(f.sharpness) ? clamp01(f.sharpness / best) * 0.6f : 0.0f;
      const float eye =
          std::isnan(f.eyes_open) ? 0.105f : clamp01((f.eyes_open - 0.1f) / 0.18f) * 0.15f;
      const float frame = (f.flags & analyze::kTouchesEdge) ? 0.06f : 0.10f;
      const float clear = std::isnan(f.obstruction) ? 0.0f : (1 - clamp01(f.obstruction)) * 0.15f;
      base[i] = sharp + eye + frame + clear;
      // The rescue below ranks by `base`; the best frame, the thinning and the shown score use
      // this one. With weight 0.35 and style 0.6, 0.805 becomes 0.733.
      final_score[i] = base[i];
      if (analysis.has_style && !std::isnan(f.style) && th.style_weight > 0)
        final_score[i] = base[i] * (1 - th.style_weight) + clamp01(f.style) * th.style_weight;
    }

    // Written as negated "less than" so that a missing sharpness (NaN) passes instead of being
    // called blurred.
    auto sharp_enough = [&](const CullFacts& f) {
      return !(f.sharpness < analysis.sharp_ref) && !(f.sharpness < th.relative_sharpness * best);
    };
    // The first matching rule gives the code, so a blurred and obstructed photo is reported as
    // blurred.
    for (std::uint32_t i : members) {
      const CullFacts& f = facts[i];
      std::uint8_t code = kApproved;
      if (f.flags & analyze::kFailed) {
        code = kDoesNotOpen;
      } else if (f.flags & analyze::kAccidental) {
        code = kAccidental;
      } else if (!sharp_enough(f)) {
        code = kBlurred;
      } else if (f.obstruction >= th.obstruction) {
        code = kObstructed;
      } else if (!std::isnan(f.eyes_open) && f.eyes_open < th.eyes_closed &&
                 std::any_of(members.begin(), members.end(), [&](std::uint32_t j) {
                   // Closed eyes reject a photo only when another usable frame of the burst shows
                   // them open; a lone frame stays.
                   const CullFacts& o = facts[j];
                   return j != i && clean(o) && sharp_enough(o) && o.eyes_open >= th.eyes_open;
                 })) {
        code = kEyesClosed;
      } else if (analysis.has_style && !std::isnan(f.style) && f.style < analysis.style_threshold) {
        code = kOffStyle;
      }
      review.codes[i] = code;
    }

    const bool any_kept = std::any_of(members.begin(), members.end(),
                                      [&](std::uint32_t i) { return review.codes[i] < 10; });
    if (!any_kept) {
      // The rescue drops the relative sharpness, obstruction, eye and style rules, keeping only
      // the flags and the absolute sharpness floor.
      std::vector<std::uint32_t> cand;
      for (std::uint32_t i : members)
        if (clean(facts[i]) && !(facts[i].sharpness < analysis.sharp_ref)) cand.push_back(i);
      if (cand.empty()) {
        review.critical.push_back(static_cast<std::uint32_t>(b));
        review.counts.critical += static_cast<std::uint32_t>(members.size());
      } else {
        std::stable_sort(cand.begin(), cand.end(), [&](std::uint32_t a, std::uint32_t c) {
          if (base[a] != base[c]) return base[a] > base[c];
          return a < c;
        });
        review.codes[cand[0]] = kBestOfBurst;
        // With three candidates, a burst of 6 gets two photos back and a burst of 5 gets one.
        if (members.size() > 5 && cand.size() > 1) review.codes[cand[1]] = kBestOfBurst;
      }
    }

    // Marks override every earlier code, even a rescue. `critical` is already filled, so an
    // approval here does not take the burst out of it.
    for (std::uint32_t i : members)
      if (mark[i]) review.codes[i] = *mark[i] ? kApprovedByYou : kRejectedByYou;

    std::optional<std::uint32_t> top;
    for (std::uint32_t i : members) {
      // Photos the user approved do not compete here; the thinning protects them separately.
      if (review.codes[i] > kBestOfBurst) continue;
      if (!top || final_score[i] > final_score[*top] ||
          (final_score[i] == final_score[*top] && i < *top))
        top = i;
    }
    if (top) best_of[*top] = true;
  }

  if (fps_limit != 0) {
    std::map<std::uint16_t, std::vector<std::uint32_t>> by_camera;
    // Photos without a capture time cannot be placed in a window, so the limit never removes them.
    for (std::uint32_t i = 0; i < n; ++i)
      if (review.codes[i] < 10 && facts[i].time_ms != analyze::kNoTime)
        by_camera[facts[i].camera].push_back(i);
    for (const auto& [camera, photos] : by_camera) {
      std::vector<fps::Item> items;
      for (std::uint32_t i : photos)
        items.push_back({facts[i].time_ms, final_score[i],
                         best_of[i] || review.codes[i] == kApprovedByYou});
      const auto keep = fps::thin(items, fps_limit);
      for (std::size_t k = 0; k < photos.size(); ++k)
        if (!keep[k]) review.codes[photos[k]] = kFpsLimit;
    }
  }

  Counts& c = review.counts;
  c.total = static_cast<std::uint32_t>(n);
  c.critical_bursts = static_cast<std::uint32_t>(review.critical.size());
  review.scores.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t code = review.codes[i];
    if (code < 10) ++c.approved;
    switch (code) {
      case kFpsLimit: ++c.fps; break;
      case kBlurred: ++c.blur; break;
      case kObstructed: ++c.occluded; break;
      case kEyesClosed: ++c.eyes; break;
      case kOffStyle: ++c.style; break;
      case kAccidental:
      case kDoesNotOpen: ++c.accident; break;
      default: break;
    }
    if (mark[i]) ++c.manual;
    review.scores[i] = static_cast<std::uint8_t>(std::lround(clamp01(final_score[i]) * 100));
  }
  return review;
}

}  // namespace engine::cull::decide
