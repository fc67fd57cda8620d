// The pieces of raw mosaic denoising that deal with the Bayer layout: which cell of the 2 x 2
// pattern is red, how the four half-resolution colour planes are cut into overlapping tiles, and
// how one tile is read out of the mosaic.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace sandrel_denoise::bm3d {

// The column and row of the first red in a 2 x 2 cell given by its colour codes in row-major
// order (0 red, 1 green, 2 blue); none unless exactly two are green and the first red and the
// first blue stand on a diagonal.
std::optional<std::pair<std::uint64_t, std::uint64_t>> bayer_red_offset(
    const std::array<std::uint8_t, 4>& codes);

// The side of a colour plane along an axis of `length` mosaic samples whose red sample sits at
// `red` (0 or 1) inside the cell.
std::uint64_t plane_length(std::uint64_t length, std::uint64_t red);

// Tile starts along an axis: the first at 0, the last ending at the edge, neighbours overlapping
// by at least `overlap`. Empty when the axis would need more than 999,999 steps.
std::vector<std::uint64_t> plan_tiles(std::uint64_t length, std::uint64_t tile,
                                      std::uint64_t overlap);

// Index i mirrored into [0, n) about the first and last sample, which are not repeated.
std::uint64_t reflect(std::int64_t i, std::uint64_t n);

// The four planes (one after the other, each `side` x `side`, row-major) of the tile whose top
// left plane position is (x0, y0); positions beyond the mosaic are mirrored from inside it. None
// when an offset exceeds 1 or the mosaic's size disagrees with its slice.
std::optional<std::vector<float>> extract_tile(std::span<const float> mosaic, std::uint64_t width,
                                               std::uint64_t height, std::uint64_t red_x,
                                               std::uint64_t red_y, std::uint64_t x0,
                                               std::uint64_t y0, std::uint64_t side);
// The same into `out` (4 x side x side values, as laid out above); false, with `out` untouched,
// where extract_tile gives none or `out` has another size.
bool extract_tile_into(std::span<const float> mosaic, std::uint64_t width, std::uint64_t height,
                       std::uint64_t red_x, std::uint64_t red_y, std::uint64_t x0, std::uint64_t y0,
                       std::uint64_t side, std::span<float> out);

}  // namespace sandrel_denoise::bm3d
