// The two halves of a profile as stage lists: device to PCS and PCS to device, for a rendering
// intent. A lookup-table tag is chosen for the intent (falling back to index 0, then to the
// matrix/TRC or gray-TRC model) and followed or preceded by the stage that turns the table's
// [0, 1] encoding into PCS values in real units (Lab with L 0..100, or XYZ relative to the D50
// PCS white).
#pragma once

#include <span>
#include <vector>

#include "tovira/cms/error.h"
#include "tovira/cms/pipeline.h"
#include "tovira/cms/profile.h"

namespace tovira_cms {

struct ProfileStages {
  std::vector<Stage> stages;
  bool pcs_is_lab = false;  // the PCS end is Lab, else XYZ
};

// Tag index of an intent: perceptual 0, both colorimetric intents 1, saturation 2.
std::size_t intent_tag_index(RenderingIntent intent);

CmsResult<ProfileStages> device_to_pcs_stages(const IccProfile& profile, RenderingIntent intent);
CmsResult<ProfileStages> pcs_to_device_stages(const IccProfile& profile, RenderingIntent intent);

// The luminance Y (D50-relative, clamped to 0..0.5) of a device colour through a
// device-to-PCS stage list.
CmsResult<double> pipeline_black_y(const IccProfile& profile, std::vector<Stage> stages,
                                   bool pcs_is_lab, std::span<const float> device);

CmsError singular_matrix_error();

}  // namespace tovira_cms
