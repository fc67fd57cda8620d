#include "sandrel/raw/develop.h"

#include <utility>

namespace sandrel_raw {
namespace {

// Moves the sample buffer back into the record when it leaves scope, however it leaves.
class SamplesLoan {
 public:
  SamplesLoan(OpenedRaw& owner, tovira_raw::RawImage& borrower) : owner_(owner), borrower_(borrower) {
    borrower_.samples = std::exchange(owner_.samples, RawSamples::zeros_u16(0));
  }
  ~SamplesLoan() { owner_.samples = std::exchange(borrower_.samples, RawSamples::zeros_u16(0)); }
  SamplesLoan(const SamplesLoan&) = delete;
  SamplesLoan& operator=(const SamplesLoan&) = delete;

 private:
  OpenedRaw& owner_;
  tovira_raw::RawImage& borrower_;
};

}  // namespace

std::expected<tovira_develop::sensor::SensorOutput, RawError> develop_full(
    OpenedRaw& raw, tovira_develop::sensor::DemosaicMethod method, const std::array<float, 3>& wb,
    float clip, SampleBuffer samples) {
  // The pipeline reads neither the colour data nor the camera's identity; the record's small lists
  // are copied, its samples lent.
  tovira_raw::RawImage image;
  image.sony_lens = raw.lens_correction;
  image.black = raw.black;
  image.white = raw.white;
  image.opcode_list_1 = raw.opcode_list_1;
  image.opcode_list_2 = raw.opcode_list_2;
  image.opcode_list_3 = raw.opcode_list_3;
  image.cfa = raw.cfa;
  image.as_shot_wb = raw.as_shot_wb;
  image.width = raw.width;
  image.height = raw.height;
  image.samples_per_pixel = raw.samples_per_pixel;
  image.active_area = raw.active_area;
  image.crop = raw.crop;
  image.bits_per_sample = raw.bit_depth;
  image.pixel_aspect = raw.pixel_aspect;
  image.linearized = raw.skip_linearization;
  if (!raw.linearization.empty()) image.linearization = raw.linearization;
  image.orientation = 0;
  image.format = raw.format;
  const SamplesLoan loan(raw, image);
  if (samples == SampleBuffer::HandedOver)
    return tovira_develop::sensor::develop(std::move(image), method, wb, clip);
  return tovira_develop::sensor::develop(image, method, wb, clip);
}

}  // namespace sandrel_raw
