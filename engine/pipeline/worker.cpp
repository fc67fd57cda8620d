#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <new>

#include <fmt/format.h>

#include "base/env.h"
#include "base/large_blocks.h"
#include "base/progress.h"
#include "engine/diag.h"
#include "engine/exif.h"
#include "engine/gpu/grid.h"
#include "engine/horizonte.h"
#include "engine/jpeg/jpeg.h"
#include "engine/pipeline/pipeline.h"
#include "engine/pipeline/run.h"
#include "engine/preset_dispatch.h"
#include "engine/process.h"
#include "engine/raw_loader.h"
#include "engine/resize.h"
#include "engine/text_util.h"
#include "engine/pipeline/times.h"
#include "base/saturate.h"

namespace engine::pipeline {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kGpuUnavailable = "Placa de vídeo indisponível: ";
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

using base::sat_mul;
using base::sat_add;

bool starts_soi(std::span<const std::uint8_t> file) {
  return file.size() >= 2 && file[0] == 0xFF && file[1] == 0xD8;
}

// The size the straightening addition is worked out on when the frame header gave none.
std::pair<std::uint64_t, std::uint64_t> working_size(std::span<const std::uint8_t> file,
                                                     std::uint32_t long_edge) {
  if (long_edge >= 1 && long_edge <= 3500) return {long_edge, long_edge};
  const auto dims = raw_loader::read_raw_geometry(file);
  if (dims && dims->output_width <= 0xFFFFFFFFu && dims->output_height <= 0xFFFFFFFFu) {
    return {dims->output_width, dims->output_height};
  }
  const auto [w, h] = guess_size_3x2(file.size());
  return {w, h};
}

std::string_view source_label(std::uint8_t source) {
  switch (source) {
    case horizonte::kSourceXmp: return "XMP";
    case horizonte::kSourceApple: return "Apple";
    case horizonte::kSourcePanasonic: return "Panasonic";
    default: return "imagem";
  }
}

// The orientation straightening reads: the raw decoder's when the file carries no EXIF of its
// own, else the file's EXIF.
std::uint16_t photo_orientation(bool no_exif, std::uint16_t exif_orientation,
                                const std::optional<RawTags>& raw) {
  if (raw && no_exif) {
    return std::clamp<std::uint16_t>(raw->orientation == 0 ? 1 : raw->orientation, 1, 8);
  }
  return exif_orientation;
}

std::uint16_t photo_orientation(std::span<const std::uint8_t> file,
                                const std::optional<RawTags>& raw) {
  return photo_orientation(jpeg::exif_blocks(file).empty(), exif::orientation(file), raw);
}

// What the export of a camera raw reads from its file besides the pixels, read before the develop
// so that the file's bytes can go once the raw load is done with them: held to the render's end
// they would sit beside its buffers at the develop's peak (46 MB of a 24 MP DNG beside about 640
// MB). The exported EXIF's fields are read now and the block built after the develop, when the
// ISO the raw decoder finds can stand in for one the file's EXIF lacks.
struct RawFileFacts {
  bool no_exif = true;
  std::uint16_t exif_orientation = 1;
  std::optional<std::uint32_t> iso;
  std::uint64_t metadata_overhead = 0;
  std::optional<jpeg::ExifFields> exif_fields;
};

RawFileFacts raw_file_facts(std::span<const std::uint8_t> file, bool capped) {
  RawFileFacts f;
  f.iso = exif::iso(file);
  f.no_exif = jpeg::exif_blocks(file).empty();
  f.exif_orientation = exif::orientation(file);
  if (capped) f.metadata_overhead = jpeg::metadata_overhead(file);
  f.exif_fields = jpeg::exif_fields_from_source(file);
  return f;
}

// exif_from_source's block from the fields read ahead.
std::optional<std::vector<std::uint8_t>> exif_block(RawFileFacts& facts,
                                                    std::optional<std::uint32_t> raw_iso) {
  if (!facts.exif_fields) return std::nullopt;
  if (!facts.exif_fields->iso) facts.exif_fields->iso = raw_iso;
  return jpeg::build_exif_block(*facts.exif_fields);
}

// Leaves the in-flight list however the photo ends.
struct InFlightEntry {
  InFlight& list;
  std::uint64_t index;
  InFlightEntry(InFlight& l, std::uint64_t i, std::string label) : list(l), index(i) {
    list.enter(index, std::move(label));
  }
  InFlightEntry(const InFlightEntry&) = delete;
  InFlightEntry& operator=(const InFlightEntry&) = delete;
  ~InFlightEntry() { list.leave(index); }
};

struct Photo {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

enum class Ended { sent, failed, dropped, writers_gone };

class Worker {
 public:
  explicit Worker(const WorkerContext& c) : c_(c), shared_(*c.shared) {}

  // One photo past steps 3 to 18; the channel end is the worker's own.
  Ended treat(PhotoInput input, OutputSender& output);

 private:
  // `line` goes to the log, `reason` beside the name in the batch's result.
  Ended fail(const std::string& file_name, const std::string& line, const std::string& reason) {
    process::log_line(line);
    record_failure(shared_.failed, file_name, reason);
    return Ended::failed;
  }

  // A photo the destination stop reached on its way: nothing more is done for it, and it is
  // listed as not written.
  Ended not_written(std::uint64_t index) {
    shared_.not_written(index);
    return Ended::dropped;
  }

  const WorkerContext& c_;
  RunShared& shared_;
};

Ended Worker::treat(PhotoInput input, OutputSender& output) {
  const std::span<const std::uint8_t> file = input.bytes;
  const std::uint64_t index = input.index;
  const std::string file_name = photo_file_name(input.path);
  const std::string log_name = photo_log_name(file_name);
  std::string out_name;
  if (c_.names != nullptr && *c_.names && index < (*c_.names)->size()) {
    out_name = (**c_.names)[index];
  } else {
    out_name = default_output_name(sat_add(c_.numbering_start, index));
  }
  const auto frame = jpeg::frame_size(file);

  const std::uint64_t estimate =
      photo_memory_estimate(file, c_.long_edge, c_.straighten, c_.uses_engine, c_.mask_count);
  const auto gate_start = Clock::now();
  // A raw photo waits for its decode's turn before it is counted in flight at the gate.
  std::optional<RawTurn> turn;
  if (c_.raw_turns != nullptr && !frame && !starts_soi(file)) {
    turn = c_.raw_turns->enter(*c_.cancel);
    if (!turn) return Ended::dropped;
  }
  std::optional<PorteiroPass> pass = c_.gate->enter(estimate, *c_.cancel);
  if (!pass) return Ended::dropped;
  shared_.times.add(RunTimes::Gate, since_ns(gate_start));
  if (shared_.destination_stopped()) return not_written(index);

  // The page shows the photo's own name; whoever writes the label down anonymises it there.
  const InFlightEntry entry(shared_.in_flight, index,
                            frame ? fmt::format("{} {}x{}", file_name, frame->first, frame->second)
                                  : file_name);

  // A raw photo's develop ends with its image-sized buffers freed, and the GPU develop after it
  // makes photo-sized resources, whose memory can be those buffers' blocks (already mapped
  // instead of fresh): the develop keeps its blocks for it rather than unmapping them, until the
  // GPU develop has run (or the next photo's decode, waiting, takes them).
  std::optional<base::LargeBlockHandOver> gpu_blocks;
  if (turn) gpu_blocks.emplace();

  // Decode. A raw's file is freed once the raw load has read it (the straightening reads the
  // file itself, so it keeps it); `file` is not read after the decode then.
  const auto decode_start = Clock::now();
  std::optional<RawFileFacts> facts;
  if (!frame && !starts_soi(file) && !c_.straighten) {
    facts = raw_file_facts(file, c_.max_bytes != 0);
  }
  std::function<void()> bytes_read;
  bool lost_before_freed = false;
  if (facts) {
    bytes_read = [&input, &lost_before_freed] {
      lost_before_freed = input.bytes.lost();
      input.bytes = PhotoFile();
    };
  }
  // The imaging libraries' own words go to the log; the photographer reads them in Portuguese.
  const bool jpeg_file = is_jpeg(file);
  // A raw developed small keeps a rounding of its own shape; a preset's corrections are shaped
  // and chosen for the photo itself, whose size the raw's header tells before its bytes go.
  std::optional<raw_loader::RawDims> raw_dims;
  if (c_.preset != nullptr && !jpeg_file) raw_dims = raw_loader::read_raw_geometry(file);
  bool decoder_words = true;
  std::expected<DecodedPhoto, std::string> decoded = std::unexpected(std::string());
  try {
    decoded = decode_photo(file, c_.long_edge, std::move(bytes_read));
  } catch (const std::bad_alloc&) {
    decoded = std::unexpected(std::string(kNoMemoryToDecode));
    decoder_words = false;
  } catch (...) {
    decoded = std::unexpected(std::string("erro interno ao ler a foto"));
    decoder_words = false;
  }
  shared_.times.add(RunTimes::Decode, since_ns(decode_start));
  // What was made of a file that changed under its reader is not the photo.
  const auto file_lost = [&] { return lost_before_freed || input.bytes.lost(); };
  const auto fail_lost = [&] {
    const std::string reason = fmt::format("não consegui ler o arquivo: {}", kFileLost);
    return fail(file_name, fmt::format("foto {}: {}", log_name, reason), reason);
  };
  if (!decoded && file_lost()) return fail_lost();
  if (!decoded) {
    return fail(file_name,
                fmt::format("foto {}: erro ao decodificar o JPEG: {}", log_name, decoded.error()),
                decoder_words ? decode_failure_reason(jpeg_file, decoded.error()) : decoded.error());
  }
  turn.reset();
  if (shared_.destination_stopped()) return not_written(index);
  const auto decode_end = Clock::now();
  const std::optional<RawTags> raw = std::move(decoded->raw);
  Photo photo{std::move(decoded->image.pixels), decoded->image.width, decoded->image.height};
  decoded = std::unexpected(std::string());
  // The photo's own size as stored: the straightening's crop below keeps its shape.
  std::uint64_t own_width = photo.width, own_height = photo.height;
  if (raw_dims && raw_dims->output_width != 0 && raw_dims->output_height != 0) {
    own_width = raw_dims->output_width;
    own_height = raw_dims->output_height;
  }

  std::uint32_t export_edge = c_.long_edge;

  // Straighten; whatever goes wrong leaves the photo as it was.
  if (c_.straighten) {
    try {
      const auto decision = horizonte::straighten(file, photo.pixels, photo.width, photo.height,
                                                  photo_orientation(file, raw));
      if (decision.rotate) {
        const double longer = std::max(photo.width, photo.height);
        const double shorter = std::max<std::uint32_t>(std::min(photo.width, photo.height), 1);
        const double angle = decision.angle * 0.017453292519943295;
        const bool keeps_enough =
            1.0 / ((longer / shorter) * std::sin(std::abs(angle)) + std::cos(angle)) >= 0.8;
        if (longer <= 3.0 * shorter && keeps_enough) {
          auto rotated =
              horizonte::rotate_crop(photo.pixels, photo.width, photo.height, decision.angle);
          if (rotated) {
            if (decision.source == horizonte::kSourceImage) {
              shared_.straightened_by_image.fetch_add(1);
            } else {
              shared_.straightened_by_metadata.fetch_add(1);
            }
            process::log_line(fmt::format("foto {}: horizonte endireitado {:+.2f}° ({}), {}x{} -> {}x{}",
                                          log_name, decision.angle, source_label(decision.source),
                                          photo.width, photo.height, rotated->width,
                                          rotated->height));
            const std::uint32_t old_long = std::max(photo.width, photo.height);
            const std::uint32_t new_long = std::max(rotated->width, rotated->height);
            // A photo that was big enough for the export size but no longer is after the crop
            // keeps its own size rather than being enlarged back.
            if (export_edge != 0 && old_long >= export_edge && new_long < export_edge) {
              export_edge = 0;
            }
            photo = Photo{std::move(rotated->pixels), rotated->width, rotated->height};
          }
        }
      }
    } catch (...) {
    }
  }

  // ISO adaptation.
  std::optional<std::uint32_t> iso = facts ? facts->iso : exif::iso(file);
  if (!iso && raw) iso = raw->iso;
  const LookSpec look = adapt_to_iso(c_.look, iso);

  // Reduce before developing.
  const bool plain_house = c_.preset != nullptr
                               ? c_.preset_vireo
                               : look.id == "padrao" && look.denoise <= 0 && look.color_denoise <= 0;
  if (c_.reduce_before && plain_house && export_edge != 0) {
    const auto target = size_at_long_edge(photo.width, photo.height, export_edge);
    if (target && std::max(target->first, target->second) < std::max(photo.width, photo.height)) {
      auto resized = resize::resize_export(std::move(photo.pixels), photo.width, photo.height,
                                           target->first, target->second);
      if (!resized) {
        shared_.times.add(RunTimes::Resize, since_ns(decode_end));
        return fail(file_name, fmt::format("foto {}: erro ao redimensionar antes de tratar ({}): {}",
                                           log_name, long_edge_label(export_edge),
                                           resized.error()),
                    fmt::format("erro ao reduzir a foto: {}", resized.error()));
      }
      photo = Photo{std::move(*resized), target->first, target->second};
    }
  }
  const auto develop_start = Clock::now();
  shared_.times.add(RunTimes::Resize, since_ns(decode_end));
  // Of the blocks the develop kept, only those the GPU develop's resources will take stay (none
  // for a preset's render, whose resources are other): the rest would sit beside the memory the
  // develop's smaller buffers take first. Where the next photo's decode has started or waits, it
  // takes them.
  if (gpu_blocks && c_.raw_turns->taken() == 0 && c_.raw_turns->waiting() == 0) {
    const std::vector<std::size_t> sizes =
        c_.preset == nullptr ? gpu::grid_block_sizes(c_.engine->engine, photo.width, photo.height)
                             : std::vector<std::size_t>{};
    base::keep_blocks_for(sizes);
  }

  // Develop.
  std::expected<std::vector<std::uint8_t>, std::string> developed = std::unexpected(std::string());
  try {
    if (c_.preset != nullptr) {
      const std::uint16_t orientation =
          facts ? photo_orientation(facts->no_exif, facts->exif_orientation, raw)
                : photo_orientation(file, raw);
      auto rendered = preset_norvel::render_recipe_ex(
          *c_.engine, *c_.source, photo.pixels, photo.width, photo.height, orientation, *c_.preset, export_edge,
          preset_norvel::upright_aspect(own_width, own_height, orientation));
      if (rendered) {
        photo.width = rendered->width;
        photo.height = rendered->height;
        developed = std::move(rendered->rgba);
      } else {
        developed = std::unexpected(std::move(rendered.error()));
      }
    } else {
      developed =
          develop_look(*c_.engine, *c_.source, std::move(photo.pixels), photo.width, photo.height,
                       look, export_edge);
    }
  } catch (...) {
    developed = std::unexpected(fmt::format("{}erro interno ao tratar a foto", kGpuUnavailable));
  }
  shared_.times.add(RunTimes::Develop, since_ns(develop_start));
  gpu_blocks.reset();
  if (shared_.destination_stopped()) return not_written(index);
  if (!developed) {
    const std::string& text = developed.error();
    if (text.starts_with(kGpuUnavailable)) {
      process::log_line(fmt::format("foto {}: {}", log_name, text));
      if (!shared_.set_fatal(text) && shared_.destination_stopped()) return not_written(index);
      return Ended::dropped;
    }
    return fail(file_name, fmt::format("foto {}: erro GPU: {}", log_name, text),
                fmt::format("erro ao tratar a foto: {}", text));
  }
  photo.pixels = std::move(*developed);

  // Export size and light gains.
  const auto resize_start = Clock::now();
  if (const auto target = size_at_long_edge(photo.width, photo.height, export_edge);
      target && *target != Size{photo.width, photo.height}) {
    auto resized = resize::resize_export(std::move(photo.pixels), photo.width, photo.height,
                                         target->first, target->second);
    if (!resized) {
      shared_.times.add(RunTimes::Resize, since_ns(resize_start));
      return fail(file_name, fmt::format("foto {}: erro ao redimensionar ({}): {}", log_name,
                                         long_edge_label(export_edge), resized.error()),
                  fmt::format("erro ao redimensionar: {}", resized.error()));
    }
    photo = Photo{std::move(*resized), target->first, target->second};
  }
  if (index < c_.gains.size()) {
    const luz::LightGain& gain = c_.gains[index];
    const auto off = [](float g) { return std::abs(g - 1.0f) >= 0.0001f; };
    if (gain.applies && (off(gain.red) || off(gain.green) || off(gain.blue))) {
      const luz::GainTable table = luz::gain_lut(gain.red, gain.green, gain.blue);
      for (std::size_t i = 0; i + 3 < photo.pixels.size(); i += 4) {
        photo.pixels[i] = table[photo.pixels[i]];
        photo.pixels[i + 1] = table[256 + photo.pixels[i + 1]];
        photo.pixels[i + 2] = table[512 + photo.pixels[i + 2]];
      }
    }
  }
  shared_.times.add(RunTimes::Resize, since_ns(resize_start));

  // Encode and metadata.
  const auto encode_start = Clock::now();
  std::vector<std::uint8_t> encoded;
  if (c_.max_bytes != 0) {
    const std::uint64_t overhead =
        facts ? facts->metadata_overhead : jpeg::metadata_overhead(file);
    const std::uint64_t budget = c_.max_bytes > overhead ? c_.max_bytes - overhead : 0;
    // An encoder fault here is not the photo's: it ends the thread and the batch says so.
    encoded = jpeg::encode_capped(photo.pixels, photo.width, photo.height, c_.quality, budget).bytes;
  } else {
    auto plain = jpeg::encode(photo.pixels, photo.width, photo.height, c_.quality, false, false);
    if (!plain) {
      shared_.times.add(RunTimes::Encode, since_ns(encode_start));
      return fail(file_name, fmt::format("foto {}: erro JPEG: {}", log_name, plain.error()),
                  fmt::format("erro ao gravar o JPEG: {}", plain.error()));
    }
    encoded = std::move(*plain);
  }
  photo = Photo{};
  std::vector<std::uint8_t> finished;
  if (!facts && starts_soi(file)) {
    std::vector<std::string> left_behind;
    finished = jpeg::with_metadata(file, std::move(encoded), &left_behind);
    for (const std::string& line : left_behind) {
      process::log_line(fmt::format("foto {}: {}", log_name, line));
    }
  } else {
    const std::optional<std::uint32_t> raw_iso = raw ? raw->iso : std::nullopt;
    std::optional<std::vector<std::uint8_t>> block =
        facts ? exif_block(*facts, raw_iso) : jpeg::exif_from_source(file, raw_iso);
    if (!block && raw) block = jpeg::exif_for_raw(raw->make, raw->model, raw->orientation, raw->iso);
    finished = block ? jpeg::with_metadata(*block, std::move(encoded))
                     : jpeg::with_metadata(jpeg::empty_source(), std::move(encoded));
  }
  shared_.times.add(RunTimes::Encode, since_ns(encode_start));
  if (file_lost()) return fail_lost();
  shared_.times.add(RunTimes::Photos, 1);
  shared_.treated.fetch_add(1);

  // The photo no longer counts against the memory budget while it waits for the writers.
  pass.reset();

  std::uint8_t folder = 0;
  if (c_.split != nullptr && *c_.split && index < (*c_.split)->choices.size()) {
    folder = (*c_.split)->choices[index];
  }
  const auto send_start = Clock::now();
  auto sent = output.send(
      PhotoOutput{std::move(out_name), std::move(finished), index, folder, file_name});
  shared_.times.add(RunTimes::WriteQueue, since_ns(send_start));
  if (!sent) return Ended::writers_gone;
  if (c_.pace != nullptr) c_.pace->wait(Clock::now() - decode_start, *c_.cancel);
  return Ended::sent;
}

}  // namespace

std::uint64_t photo_memory_estimate(std::span<const std::uint8_t> file, std::uint32_t long_edge,
                                    bool straighten, bool uses_engine, std::size_t mask_count) {
  const auto frame = jpeg::frame_size(file);
  std::uint64_t bytes = 0;
  if (frame) {
    bytes = sat_mul(sat_mul(14, frame->first), frame->second);
  } else if (starts_soi(file)) {
    bytes = sat_mul(24, file.size());
  } else {
    bytes = raw_memory_estimate(file, long_edge);
  }
  if (!uses_engine && !straighten) return bytes;
  const auto [w, h] = frame ? std::pair<std::uint64_t, std::uint64_t>{frame->first, frame->second}
                            : working_size(file, long_edge);
  if (uses_engine) {
    // The faithful render works on the photo brought to the export size.
    std::uint64_t ow = w, oh = h;
    const std::uint64_t longer = std::max(w, h);
    if (long_edge != 0 && long_edge < longer) {
      const std::uint64_t shorter = std::min(w, h);
      const auto scaled = static_cast<std::uint64_t>(
          std::max(std::round(double(shorter) * double(long_edge) / double(longer)), 1.0));
      ow = w >= h ? long_edge : scaled;
      oh = w >= h ? scaled : long_edge;
    }
    const std::uint64_t out = sat_mul(ow, oh);
    bytes = sat_add(bytes, sat_add(sat_mul(180, out), sat_mul(sat_mul(32, w), h)));
    if (mask_count >= 3) bytes = sat_add(bytes, sat_mul(sat_add(sat_mul(4, mask_count), 20), out));
  }
  if (straighten) bytes = sat_add(bytes, sat_add(sat_mul(sat_mul(4, w), h), 67'108'864));
  return bytes;
}

std::string long_edge_label(std::uint32_t long_edge) {
  if (long_edge == 0) return "tamanho original";
  return fmt::format("lado maior {} px", long_edge);
}

bool reduce_before() {
  const auto value = base::env::get("DRAVIK_REDUZIR_ANTES");
  return value && text::trim(*value) == "1";
}

LookSpec adapt_to_iso(LookSpec look, std::optional<std::uint32_t> iso) {
  if (v2_detail()) return look;
  if (!(look.denoise > 0 || look.color_denoise > 0)) return look;
  if (!iso || *iso == 0) return look;
  const float s =
      std::max(0.3f, std::log2(static_cast<float>(*iso) / 400.0f) / 3.0f * 0.7f + 0.3f);
  if (s < 1.0f) {
    look.denoise *= s;
    look.color_denoise *= s;
    const float model = (1.0f - 0.3f * s) / 0.7f;
    look.detail *= model;
    look.local_contrast *= model;
  }
  return look;
}

void photo_worker(WorkerContext context) {
  const LiveGuard live(context.shared->live);
  const base::progress::Watched watched(&context.shared->progress);
  // Declared after the guard so both channel ends are dropped before the thread counts as ended.
  const std::shared_ptr<InputReceiver> input = std::move(context.input);
  OutputSender output = std::move(context.output);
  Worker worker(context);
  for (;;) {
    auto item = input->recv();
    if (!item) break;
    if (context.cancel->load() || context.shared->has_fatal()) {
      if (context.shared->destination_stopped()) context.shared->not_written(item->index);
      continue;
    }
    if (worker.treat(std::move(*item), output) == Ended::writers_gone) break;
  }
}

}  // namespace engine::pipeline
