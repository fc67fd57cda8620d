// Full-resolution development of an opened raw through the sensor pipeline: camera-space linear
// RGB of the default crop in stored orientation, with the optional clip mask. The record lends its
// sample buffer for the call and has it back afterwards, also when the pipeline fails or throws;
// or, handed over, the buffer goes once the levels step has read it and the record is left
// without samples.
#pragma once

#include <array>

#include "sandrel/raw/record.h"
#include "tovira/develop/sensor/pipeline.h"

namespace sandrel_raw {

enum class SampleBuffer : bool { Lent, HandedOver };

// method, wb and clip go to the pipeline unchanged; its result or its error is returned as is.
std::expected<tovira_develop::sensor::SensorOutput, RawError> develop_full(
    OpenedRaw& raw, tovira_develop::sensor::DemosaicMethod method, const std::array<float, 3>& wb,
    float clip, SampleBuffer samples = SampleBuffer::Lent);

}  // namespace sandrel_raw
