#include "engine/raw_loader.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "tovira/tiff/tiff.h"

namespace engine::raw_loader {
namespace {

using Bytes = std::span<const std::uint8_t>;

bool bytes_at(Bytes b, std::size_t at, std::string_view s) {
  return at <= b.size() && b.size() - at >= s.size() && std::memcmp(b.data() + at, s.data(), s.size()) == 0;
}

// The raw formats told by fixed bytes at the start of the file.
bool raw_by_magic(Bytes b) {
  using namespace std::string_view_literals;
  if (bytes_at(b, 4, "ftypcrx "sv)) return true;       // CR3
  if (bytes_at(b, 0, "FUJIFILMCCD-RAW"sv)) return true;  // RAF
  if (bytes_at(b, 0, "IIRO"sv) || bytes_at(b, 0, "IIRS"sv) || bytes_at(b, 0, "MMOR"sv)) return true;
  if (bytes_at(b, 0, "IIU\0"sv)) return true;   // RW2
  if (bytes_at(b, 0, "\0MRM"sv)) return true;   // MRW
  if (bytes_at(b, 0, "FOVb"sv)) return true;    // X3F
  if ((bytes_at(b, 0, "II"sv) || bytes_at(b, 0, "MM"sv)) && bytes_at(b, 6, "HEAPCCDR"sv)) {
    return true;  // CRW
  }
  return b.size() >= 10 && bytes_at(b, 0, "II*\0"sv) && bytes_at(b, 8, "CR"sv);  // CR2
}

std::string upper_text(const tovira_tiff::TiffEntry* entry) {
  if (entry == nullptr) return {};
  const auto bytes = entry->as_bytes();
  if (!bytes) return {};
  std::string out(bytes->begin(), std::find(bytes->begin(), bytes->end(), 0));
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool has_raw_ifd(const tovira_tiff::Tiff& tiff) {
  for (const tovira_tiff::Ifd* ifd : tiff.all_ifds()) {
    if (ifd->get_u64(262) == 32803) return true;
    if (const auto c = ifd->get_u16(259)) {
      if (*c == 32767 || *c == 32769 || *c == 32770 || *c == 99 || *c == 34713 || *c == 65535) {
        return true;
      }
    }
    if (ifd->contains(28688) || ifd->contains(33421) || ifd->contains(33422)) return true;
  }
  return false;
}

bool any_ifd(const tovira_tiff::Tiff& tiff, bool (*test)(const tovira_tiff::Ifd&)) {
  const auto all = tiff.all_ifds();
  return std::any_of(all.begin(), all.end(), [&](const tovira_tiff::Ifd* ifd) { return test(*ifd); });
}

bool pentax_maker_note(const tovira_tiff::Tiff& tiff, Bytes b) {
  const tovira_tiff::Ifd* exif = tiff.exif_ifd();
  const tovira_tiff::TiffEntry* note = exif ? exif->entry(37500) : nullptr;
  if (note == nullptr || note->offset > b.size()) return false;
  using namespace std::string_view_literals;
  const std::size_t at = static_cast<std::size_t>(note->offset);
  return bytes_at(b, at, "AOC\0"sv) || bytes_at(b, at, "PENTAX \0"sv);
}

// The camera raw files whose TIFF structure tells them apart from a plain TIFF: a DNG, a
// directory of sensor data, or a camera maker's layout. The makers' probes that need their
// format's own reader (Epson, Mamiya, Kodak, CFA TIFF, private raw data) wait for the raw
// decoders.
bool raw_by_structure(Bytes b) {
  tovira_tiff::TiffLimits limits;
  limits.max_ifds = 256;
  limits.max_depth = 10;
  limits.max_entries_per_ifd = 8192;
  limits.max_entries = 65536;
  auto parsed = tovira_tiff::parse_tiff(b, limits);
  if (!parsed || parsed->ifds.empty()) return false;
  const tovira_tiff::Tiff& tiff = *parsed;
  const tovira_tiff::Ifd& ifd0 = tiff.ifds.front();
  if (ifd0.contains(50706)) return true;  // DNG
  const std::string make = upper_text(tiff.find_entry(271));
  std::string model = upper_text(tiff.find_entry(272));
  while (!model.empty() && model.back() == ' ') model.pop_back();
  while (!model.empty() && model.front() == ' ') model.erase(model.begin());
  const bool raw = has_raw_ifd(tiff);
  const tovira_tiff::Ifd* exif = tiff.exif_ifd();
  const bool exif_cfa = raw || (exif != nullptr && exif->contains(41730));
  const bool maker_compression = raw || any_ifd(tiff, [](const tovira_tiff::Ifd& ifd) {
    const auto c = ifd.get_u16(259);
    return c && *c >= 32769 && *c <= 32773;
  });
  const auto bits = ifd0.get_u64_vec(258);
  const bool sony_ok =
      raw || (bits && std::any_of(bits->begin(), bits->end(),
                                  [](std::uint64_t v) { return v == 12 || v == 14; })) ||
      (model == "DSLR-A100" && ifd0.get_u64(259) == 6 && ifd0.contains(330));
  const auto maker = [&](std::string_view name) { return make.starts_with(name); };
  if (maker("CANON") && tiff.ifds.size() >= 4 && tiff.ifds[3].get_u64(259) == 6) return true;
  if (maker("NIKON") && raw) return true;
  if (maker("SONY") && sony_ok) return true;
  if (maker("HASSELBLAD") && any_ifd(tiff, [](const tovira_tiff::Ifd& ifd) {
        return ifd.get_u64(259) == 32767 || ifd.contains(28688);
      })) {
    return true;
  }
  if ((maker("PENTAX") || maker("RICOH")) && exif_cfa) return true;
  if (maker("SAMSUNG") && exif_cfa && pentax_maker_note(tiff, b)) return true;
  if (maker("SAMSUNG") && maker_compression) return true;
  if (raw) return true;
  // A first directory without a size of its own that points at previews or sub-images.
  if (!ifd0.contains(256) && !ifd0.contains(257) && (ifd0.contains(513) || ifd0.contains(330))) {
    return true;
  }
  // A Leaf block.
  if (ifd0.contains(34310)) {
    const auto spp = ifd0.get_u64(277);
    if (!spp || *spp == 1) return true;
  }
  return false;
}

}  // namespace

bool recognised_raw(std::span<const std::uint8_t> file) {
  return raw_by_magic(file) || raw_by_structure(file);
}

std::expected<DevelopedRaw, std::string> develop_raw_photo(std::span<const std::uint8_t> file,
                                                           const RawDevelopRequest&) {
  if (!recognised_raw(file)) return std::unexpected(std::string(kNotRaw));
  return std::unexpected(std::string(kNoRawLoader));
}

std::optional<Rgba8Image> load_camera_preview(std::span<const std::uint8_t>, std::uint32_t) {
  return std::nullopt;
}

std::optional<RawDims> read_raw_geometry(std::span<const std::uint8_t>) { return std::nullopt; }

}  // namespace engine::raw_loader
