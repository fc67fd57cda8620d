// tovira/raw/arw_wb.h -- the as-shot white balance of a Sony raw file from the first of its
// four sources that gives a plausible value: raw-directory tag 0x7313, SR2 tag 0x7313, the
// enciphered maker-note tag 0x2010 (at a per-body offset) and SR2 tag 0x7303.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "tovira/raw/record.h"
#include "tovira/raw/sr2.h"
#include "tovira/tiff/tiff.h"

namespace tovira_raw::arw {

struct Tag2010Group {
  std::uint32_t offset;
  std::span<const std::string_view> models;
};

// The byte offset of the white-balance levels inside tag 0x2010, per group of bodies.
extern const std::array<Tag2010Group, 8> TAG2010_WB_GROUPS;

// The offset of the body's group: its name, or its name without a final "V".
std::optional<std::uint32_t> tag2010_offset(std::string_view model);

// Where the SR2 data comes from, read on first need.
struct Sr2Access {
  Sr2Cell* cell;
  std::span<const std::uint8_t> file;
  const tovira_tiff::Ifd* ifd0;
  bool big_endian;
  const Sr2Private* get() const { return sr2_private_ifd(*cell, file, *ifd0, big_endian); }
};

// Each keeps an earlier result, else tries its own source.
std::optional<AsShotWb> sr2_as_shot_wb(std::optional<AsShotWb> earlier, const Sr2Access& sr2);
std::optional<AsShotWb> tag2010_as_shot_wb(std::optional<AsShotWb> earlier, const tovira_tiff::Ifd* maker_note,
                                           bool maker_note_big_endian, std::string_view model);
std::optional<AsShotWb> sr2_grbg_as_shot_wb(std::optional<AsShotWb> earlier, const Sr2Access& sr2);

// The four sources in order.
std::optional<AsShotWb> sony_as_shot_wb(const tovira_tiff::Ifd& raw_ifd, const Sr2Access& sr2,
                                        const tovira_tiff::Ifd* maker_note, bool maker_note_big_endian,
                                        std::string_view model);

}  // namespace tovira_raw::arw
