// The opened object detector in the form the smart selection's analysis calls it: each analysis
// image goes to the detector's shared session pool, the cover measure of the detector module
// judges obstruction, and the engine label goes along for the result's engine text. The adapted
// detector keeps the opened one alive for as long as any copy of it exists.
#pragma once

#include <memory>

#include "engine/cull/analyze.h"
#include "engine/cull/ia.h"

namespace engine::cull::detector_adapter {

// The analysis's detector over an opened one; `opened` must hold at least one session.
analyze::Detector adapt(std::shared_ptr<ia::Detector> opened);

}  // namespace engine::cull::detector_adapter
