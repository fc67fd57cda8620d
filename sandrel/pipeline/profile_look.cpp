/*
 * Looks up the profile with the kernel form of the settings, then borrows the caller's record if
 * no look comes back, or owns a merged copy.
 */
#include "sandrel/pipeline/profile_look.h"

#include "sandrel/pipeline/kernel_settings.h"
#include "tovira/develop/profile.h"

namespace sandrel_pipeline {

PlanSettings apply_profile_look(const sandrel_develop::DevelopSettings& settings) {
  const auto look = tovira_develop::profile::apply_profile_look(kernel_settings(settings));
  if (!look) return PlanSettings::borrow(settings);
  return PlanSettings::own(with_look_sections(settings, *look));
}

}  // namespace sandrel_pipeline
