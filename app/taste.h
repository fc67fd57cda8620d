// The smart selection's learned taste: for each selection mode, running statistics of the main
// subject's framing in the photos the user kept (its size, where it stands across and down, its
// height and the lens's focal length), gathered over many folders and kept in one small JSON file
// in the data folder. Confirming a selection adds that analysis's photos (replacing what the same
// analysis added before); the weight of a mode never passes 2000, so old folders fade. The file is
// read leniently (any fault reads as no taste at all) and written whole under a temporary name.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace engine::cull::analyze {
struct CullAnalysis;
}  // namespace engine::cull::analyze

namespace app::taste {

inline constexpr std::string_view kTasteFile = "selecao-gosto.json";
inline constexpr std::string_view kTasteTempFile = "selecao-gosto.json.tmp";
// The most a mode's statistics weigh; adding beyond it scales everything down.
inline constexpr double kMaxWeight = 2000;

// Running statistics of one mode: weight, and per framing feature its sum and sum of squares.
struct Stats {
  double n = 0;
  std::array<double, 5> sum{};
  std::array<double, 5> sq{};

  // The statistics of the listed photos of an analysis: a photo counts when its index is valid,
  // it has a subject box and every feature is finite.
  static Stats collect(const engine::cull::analyze::CullAnalysis& analysis,
                       std::span<const std::uint32_t> photos);
  // Adds field by field, then caps the weight at kMaxWeight.
  void add(const Stats& other);
  // Subtracts field by field; a result that is no longer usable becomes all zero.
  void remove(const Stats& other);
  // n finite and not negative, every sum finite, every square sum finite and not negative.
  bool is_valid() const;
  // {"n":..,"sum":[5 numbers],"sq":[5 numbers]}; a number that is not finite as null.
  std::string serialize() const;

  friend bool operator==(const Stats&, const Stats&) = default;
};

// One statistics record per selection mode.
struct Taste {
  Stats fast;
  Stats padrao;
  friend bool operator==(const Taste&, const Taste&) = default;
};

bool is_valid(const Taste& taste);

// The taste file's text: {"fast":{..},"padrao":{..}} or an array of up to two records (each an
// object or an array of its three fields). None for anything unreadable or not valid.
std::optional<Taste> parse(std::string_view text);

// {"fast":..,"padrao":..}, compact.
std::string serialize(const Taste& taste);

// The data folder's taste; an empty taste when the file is missing, unreadable or not valid.
Taste load(const std::filesystem::path& data_dir);

// Writes the whole file under its temporary name and moves it over the old one, creating the data
// folder when missing; the system's error text on failure.
std::expected<void, std::string> save(const std::filesystem::path& data_dir, const Taste& taste);

// The nearest whole number to a weight, 0 when negative (or not a number).
std::uint64_t rounded_weight(double n);

// Photos the taste has seen, both modes together.
std::uint64_t learned(const Taste& taste);

}  // namespace app::taste
