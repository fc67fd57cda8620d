// The smart selection's decisions, asked again every time the user changes the frames-per-second
// limit or marks a photo: from the analysis held in memory (no photo is reopened), each photo
// gets a score within its burst and a state code -- kept (below 10) or the reason it leaves --
// after the rejection rules, the rescue of a burst that lost every photo, the user's marks, the
// best photo of each burst and the frames-per-second thinning per camera.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/cull/analyze.h"

namespace engine::cull::decide {

enum Code : std::uint8_t {
  kApproved = 0,
  kBestOfBurst = 1,
  kApprovedByYou = 2,
  kFpsLimit = 10,
  kBlurred = 11,
  kObstructed = 12,
  kEyesClosed = 13,  // kept in the table; no eye measure exists here, so never given
  kOffStyle = 14,
  kAccidental = 15,
  kDoesNotOpen = 16,
  kRejectedByYou = 17,
};

// The page's text for a code; empty for 0 and unknown codes.
std::string_view label(std::uint8_t code);

struct CullThresholds {
  float relative_sharpness = 0.4f;
  float obstruction = 0.4f;
  float eyes_closed = 0.14f;
  float eyes_open = 0.18f;
  float style_weight = 0.35f;
};

struct Mark {
  std::uint32_t index = 0;
  bool approve = false;
};

struct Counts {
  std::uint32_t total = 0, approved = 0, fps = 0, blur = 0, occluded = 0, eyes = 0, style = 0,
                accident = 0, critical = 0, critical_bursts = 0, manual = 0;
};

struct CullReview {
  std::vector<std::uint8_t> codes;
  std::vector<std::uint8_t> scores;
  std::vector<std::uint32_t> critical;  // burst ordinals
  Counts counts;
};

CullReview decide(const analyze::CullAnalysis& analysis, std::uint32_t fps_limit,
                  std::span<const Mark> marks, const CullThresholds& thresholds = {});

}  // namespace engine::cull::decide
