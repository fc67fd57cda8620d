// The profile look overlay every render plan starts with: the settings' camera or creative
// profile rewrites the tonal and colour sections, everything else stays as the user set it.
#pragma once

#include <optional>
#include <utility>

#include "sandrel/develop/settings.h"

namespace sandrel_pipeline {

// The settings a render works with: the caller's record itself, or an adjusted copy.
class PlanSettings {
 public:
  // The caller's record, which must outlive this value.
  static PlanSettings borrow(const sandrel_develop::DevelopSettings& settings) {
    PlanSettings p;
    p.borrowed_ = &settings;
    return p;
  }
  static PlanSettings own(sandrel_develop::DevelopSettings settings) {
    PlanSettings p;
    p.owned_ = std::move(settings);
    return p;
  }

  const sandrel_develop::DevelopSettings& get() const { return owned_ ? *owned_ : *borrowed_; }
  bool is_copy() const { return owned_.has_value(); }

 private:
  PlanSettings() = default;
  const sandrel_develop::DevelopSettings* borrowed_ = nullptr;
  std::optional<sandrel_develop::DevelopSettings> owned_;
};

// The caller's settings as they are when their profile has no look (an empty id, "sd.color",
// an amount of 0, an unknown id); otherwise a copy whose treatment, light, curve, colour, mixer,
// black-and-white mix, grading, effects, detail and calibration sections are the look's.
PlanSettings apply_profile_look(const sandrel_develop::DevelopSettings& settings);

}  // namespace sandrel_pipeline
