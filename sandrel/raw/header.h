// sandrel/raw/header.h -- an opened raw without its pixel data: everything the loaders need to
// plan sizes, colour and geometry once the samples have been handed on or were never needed.
// Made by OpenedRaw::header (a deep copy) or OpenedRaw::into_header (a move that frees the
// samples and the level lists).
#pragma once

#include "sandrel/raw/record.h"

namespace sandrel_raw {

struct RawHeader {
  RawColorData color;
  SourceMetadata metadata;
  std::optional<LensCorrection> lens_correction;
  std::vector<DngOpcode> opcode_list_1;
  std::vector<DngOpcode> opcode_list_2;
  std::vector<DngOpcode> opcode_list_3;
  std::optional<CfaPattern> cfa;
  std::optional<AsShotWb> as_shot_wb;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint64_t samples_per_pixel = 1;
  RawRect active_area;
  RawRect crop;
  std::uint32_t bit_depth = 16;
  float pixel_aspect = 1.0f;
  std::uint8_t orientation = 0;
  RawFormat format = RawFormat::Dng;

  friend bool operator==(const RawHeader&, const RawHeader&) = default;
};

}  // namespace sandrel_raw
