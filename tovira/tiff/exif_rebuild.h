// tovira/tiff/exif_rebuild.h -- joins the separate TIFF blocks a CR3 file carries its EXIF data
// in (CMT1 the main directory, CMT2 the Exif directory, CMT4 the GPS directory) into one
// ordinary classic EXIF TIFF block, so every later reader handles a CR3 like any file with a
// single EXIF block. Tags and values only: no image data, thumbnail, maker note, SubIFDs or
// Interoperability directory. Works on the blocks' bytes; the CR3 box walk (tovira/metadata)
// finds them and passes them in.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tovira/tiff/tiff.h"
#include "tovira/tiff/writer.h"

namespace tovira_tiff::exif {

// The payloads of CMT1..CMT4 (index 0..3), each absent or the block's bytes.
using CmtBlocks = std::array<std::optional<Bytes>, 4>;

// A classic TIFF stream ("II"/"MM" header, no "Exif" prefix) in CMT1's byte order, or none when
// CMT1 is absent, does not parse, or cannot be written. CMT3 is never read.
std::optional<std::vector<std::uint8_t>> rebuild_exif(const CmtBlocks& blocks);

// The first directory of block n (1 for CMT2, 3 for CMT4, CMT1 being 0), or none when the block
// is absent, does not parse, or has no directory.
std::optional<Ifd> cmt_first_ifd(const CmtBlocks& blocks, std::size_t n);

// A builder holding every entry except the offset-bearing and maker-note tags (273, 279, 330,
// 513, 514, 34665, 34853, 37500, 40965); no image data, SubIFDs or children.
writer::IfdBuilder copy_entries(std::span<const TiffEntry> entries);

}  // namespace tovira_tiff::exif
