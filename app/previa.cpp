/*
 * Renders a chosen look on one photo of a folder reading and packs the result for the page, either
 * as a record with a card for each look or as JSON for a single recipe. The folder path runs from
 * preview_task, which takes the lock, checks for an export and logs, into preview_job, which picks
 * the photo, fills the cache and builds the record. One photo is kept between calls with its
 * renders, so switching looks on it needs no new decoding. That cache has no lock of its own: code
 * that touches it must already hold preview_lock. The single-recipe path takes the same lock but
 * leaves the cache alone.
 */
#include "app/previa.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/main/log.h"
#include "engine/gpu/gpu.h"
#include "engine/looks/looks.h"
#include "engine/looks/preview.h"
#include "engine/pipeline/develop.h"

namespace app::previa {

namespace looks = engine::looks;

namespace {

// One rendered version of the kept photo.
struct PreviaLook {
  std::string image;
  std::string thumb;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The night flag belongs to the renders: a request with the other value replaces the whole set, so
// day and night versions are not kept side by side.
struct PreviaBuiltinSet {
  bool night = false;
  std::array<PreviaLook, 4> looks;
};

struct PreviaUserLook {
  std::string id;
  PreviaLook look;
};

// The last photo of the look preview; guarded by the preview lock.
struct PreviaCache {
  // Empty until a photo has been fully prepared. An empty optional compares unequal to any pair,
  // so the first request always misses.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> key;  // (reading generation, index)
  engine::PreviewPhoto photo;
  std::string original;
  std::uint32_t original_width = 0;
  std::uint32_t original_height = 0;
  // Set only once the whole set has rendered, so a present value is never half filled by a failed
  // render.
  std::optional<PreviaBuiltinSet> builtin;
  // Filled on demand, one entry for each user preset that has been shown on this photo.
  std::vector<PreviaUserLook> user;
  // The preset generation the user renders belong to, unrelated to the reading generation inside
  // the key.
  std::uint64_t generation = 0;
};

PreviaCache& kept_preview() {
  static PreviaCache cache;
  return cache;
}

// Drops the key together with the photo and the renders made from it, so no render can outlive its
// photo.
void forget_photo(PreviaCache& c) { c = PreviaCache{}; }

// Accepts 1 to 24 ASCII letters or digits: "p0" passes, while "", "a-b" and a 25-character id do
// not. The ranges are spelled out so the result does not depend on the locale.
bool preview_preset_id_ok(std::string_view id) {
  if (id.empty() || id.size() > 24) return false;
  for (char ch : id) {
    const bool alnum =
        (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
    if (!alnum) return false;
  }
  return true;
}

// Both pictures are stored as ready data URLs, so a cache hit needs no new encoding. The size kept
// is that of the large image, not of the thumbnail.
PreviaLook previa_look_of(const looks::LookRender& r) {
  return PreviaLook{records::jpeg_data_url(r.image.jpeg), records::jpeg_data_url(r.thumb.jpeg),
                    r.image.width, r.image.height};
}

}  // namespace

std::mutex& preview_lock() {
  static std::mutex lock;
  return lock;
}

// Takes the lock itself, and std::mutex is not recursive, so it must not be called by code that
// already holds preview_lock.
void clear_cache() {
  std::lock_guard hold(preview_lock());
  forget_photo(kept_preview());
}

std::expected<PreparedGpu, std::string> prepare_gpu(const GpuOpener& open_gpu,
                                                    const ProgressSink& progress) {
  progress(0.58f, "Preparando a placa de vídeo (na primeira vez pode demorar um pouco)…");
  // The opener reports text without a fraction, so its messages are all shown at 0.6. The lambda
  // refers to the caller's sink and must not be used after this function returns.
  const main::ProgressSink inner = [&progress](std::string_view text) { progress(0.6f, text); };
  auto engine = open_gpu(inner);
  if (!engine) return std::unexpected(std::move(engine.error()));
  engine::condition::EnsembleHandle models =
      engine::condition::models(engine::condition::Condition::Nublado);
  if (!models) return std::unexpected(std::string(kProfileMissing));
  return PreparedGpu{std::move(*engine), std::move(models)};
}

// The caller must hold preview_lock for the whole call. The look, folder and index are checked
// before the costly photo and GPU work, so a bad request leaves the cache as it was.
std::expected<records::PhotoPreview, std::string> preview_job(const PreviewRequest& request,
                                                              const pasta::FolderReading& reading,
                                                              const Callbacks& callbacks) {
  const ProgressSink& progress = callbacks.progress;

  // Stays null for a user preset; the code below uses that to decide whether presets have to be
  // loaded.
  const engine::LookSpec* builtin = nullptr;
  if (request.look.starts_with(kUserPrefix)) {
    if (!preview_preset_id_ok(std::string_view(request.look).substr(kUserPrefix.size()))) {
      return std::unexpected(std::string(kPresetGone));
    }
  } else {
    builtin = looks::find(request.look);
    if (builtin == nullptr) return std::unexpected(std::string(kLookUnknown));
  }

  const std::uint64_t count = reading.photos.size();
  if (count == 0)
    return std::unexpected(std::string(reading.raw_on ? kNoPhotosRaw : kNoPhotosJpeg));

  progress(0.08f, "Lendo as suas fotos…");

  std::uint64_t index = 0;
  if (request.index) {
    // Indexes count from 0: with 12 photos, 11 is accepted and 12 is refused.
    if (*request.index >= count) return std::unexpected(std::string(kNotFound));
    index = *request.index;
  } else {
    // The typical photos are worked out once per reading and remembered in it. If the list is
    // empty or its first entry is out of range, photo 0 is used.
    if (!reading.typical_set()) {
      progress(0.25f, "Escolhendo uma foto típica…");
      const std::vector<std::size_t> found = looks::typical_photos(reading.photos);
      reading.set_typical(std::vector<std::uint64_t>(found.begin(), found.end()));
    }
    const std::vector<std::uint64_t> typical = reading.typical();
    if (!typical.empty() && typical.front() < count) index = typical.front();
  }

  std::vector<UserPreset> presets;
  const UserPreset* chosen = nullptr;
  if (builtin == nullptr) {
    auto loaded = callbacks.load_presets();
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    presets = std::move(*loaded);
    const std::string_view id = std::string_view(request.look).substr(kUserPrefix.size());
    // The pointer refers into the local vector, so presets must not be changed or moved from here
    // on.
    for (const UserPreset& p : presets) {
      if (p.id == id) chosen = &p;
    }
    if (chosen == nullptr) return std::unexpected(std::string(kPresetGone));
  }
  const std::uint64_t generation = callbacks.generation ? callbacks.generation() : 0;

  PreviaCache& cache = kept_preview();
  const std::pair<std::uint64_t, std::uint64_t> key{reading.gen, index};
  // A change of reading or of photo empties the cache first, since its renders come from the old
  // picture. The key is set only after decoding and encoding succeed, so a failure leaves an empty
  // cache and the next request tries again.
  if (cache.key != key) {
    forget_photo(cache);
    progress(0.3f, "Preparando a prévia…");
    auto photo = looks::preview(reading.photos[index], kPreviewLongSide, "prévia");
    if (!photo) return std::unexpected(std::move(photo.error()));
    auto original = looks::encode_preview(*photo);
    if (!original) return std::unexpected(std::move(original.error()));
    cache.photo = std::move(*photo);
    cache.original = records::jpeg_data_url(original->jpeg);
    cache.original_width = original->width;
    cache.original_height = original->height;
    cache.key = key;
    cache.generation = generation;
  }
  // Same photo, but the presets have changed: user renders are dropped, while the photo and the
  // built-in renders do not depend on presets and stay.
  if (cache.generation != generation) {
    cache.user.clear();
    cache.generation = generation;
  }

  if (chosen != nullptr) {
    // Renders of presets no longer in the loaded list go, which keeps the cache no longer than
    // that list.
    std::erase_if(cache.user, [&](const PreviaUserLook& u) {
      return std::none_of(presets.begin(), presets.end(), [&](const UserPreset& p) { return p.id == u.id; });
    });
    // The match is by id alone; an edited preset under the same id is rendered again only because
    // the generation check above has emptied the list.
    const bool rendered = std::any_of(cache.user.begin(), cache.user.end(),
                                      [&](const PreviaUserLook& u) { return u.id == chosen->id; });
    if (!rendered) {
      auto gpu = prepare_gpu(callbacks.open_gpu, progress);
      if (!gpu) return std::unexpected(std::move(gpu.error()));
      const engine::pipeline::LookSource source = gpu->models;
      progress(0.7f, "Preparando a prévia…");
      auto render = looks::render_client_preview(*gpu->engine, source, cache.photo, chosen->recipe);
      if (!render) return std::unexpected(std::move(render.error()));
      cache.user.push_back({chosen->id, previa_look_of(*render)});
    }
  } else if (!cache.builtin || cache.builtin->night != request.night) {
    // The old set is dropped before rendering and the new one stored after the last look. If the
    // third render fails, nothing is kept and the next request starts again from the first.
    cache.builtin.reset();
    auto gpu = prepare_gpu(callbacks.open_gpu, progress);
    if (!gpu) return std::unexpected(std::move(gpu.error()));
    const engine::pipeline::LookSource source = gpu->models;
    PreviaBuiltinSet set;
    set.night = request.night;
    static constexpr std::array<float, 4> kSteps{0.62f, 0.71f, 0.80f, 0.89f};
    const auto rows = looks::table();
    for (std::size_t k = 0; k < set.looks.size() && k < rows.size(); ++k) {
      progress(kSteps[k], "Preparando a prévia…");
      auto render =
          looks::render_look_preview(*gpu->engine, source, cache.photo, rows[k], request.night);
      if (!render) return std::unexpected(std::move(render.error()));
      set.looks[k] = previa_look_of(*render);
    }
    cache.builtin = std::move(set);
  }

  progress(1.0f, "Pronto");

  records::PhotoPreview out;
  out.req = request.req;
  out.gen = reading.gen;
  out.file = cache.photo.name;
  out.index = index;
  out.total = count;
  out.focus = cache.photo.focus;
  out.src_long = cache.photo.source_long;
  out.raw = cache.photo.raw;
  out.iso = cache.photo.iso;
  out.mp = records::megapixels(cache.photo.source_width, cache.photo.source_height);
  out.original_image = cache.original;
  out.original_w = cache.original_width;
  out.original_h = cache.original_height;
  if (chosen != nullptr) {
    // Every preset gets a card, but only those already rendered on this photo carry a thumbnail:
    // with three presets and one rendered, the page receives three cards and one thumbnail.
    for (const UserPreset& p : presets) {
      records::LookEntry card{std::string(kUserPrefix) + p.id, p.name,
                              std::string(p.hdr ? kUserPresetHdrDesc : kUserPresetDesc), std::nullopt};
      for (const PreviaUserLook& u : cache.user) {
        if (u.id != p.id) continue;
        card.thumb = u.look.thumb;
        if (&p == chosen) {
          out.shown = card;
          out.shown.thumb.reset();
          out.shown_image = u.look.image;
          out.shown_w = u.look.width;
          out.shown_h = u.look.height;
        }
      }
      out.looks.push_back(std::move(card));
    }
    return out;
  }
  const auto rows = looks::table();
  // Reaching this point means a built-in look was asked for, so the branch above has either found
  // the set or just filled it and the optional can be dereferenced.
  for (std::size_t k = 0; k < rows.size() && k < cache.builtin->looks.size(); ++k) {
    const PreviaLook& render = cache.builtin->looks[k];
    records::LookEntry card{std::string(rows[k].id), std::string(rows[k].name),
                            std::string(rows[k].description), render.thumb};
    // Compared by address, which relies on find and table handing out the same objects. The shown
    // copy drops its thumbnail because the large image travels beside it.
    if (&rows[k] == builtin) {
      out.shown = card;
      out.shown.thumb.reset();
      out.shown_image = render.image;
      out.shown_w = render.width;
      out.shown_h = render.height;
    }
    out.looks.push_back(std::move(card));
  }
  return out;
}

std::expected<records::PhotoPreview, std::string> preview_task(const PreviewRequest& request,
                                                               const pasta::FolderReading& reading,
                                                               const Callbacks& callbacks) {
  // Taken before the lock, so the logged time includes waiting for another preview to finish.
  const auto start = std::chrono::steady_clock::now();
  std::expected<records::PhotoPreview, std::string> outcome;
  {
    std::lock_guard hold(preview_lock());
    // Asked under the lock, so the answer is still fresh after a long wait.
    if (callbacks.exporting()) {
      // A request without an index is treated as the calibration run: its stage is marked before
      // the work and cleared with the outcome, on success and on error alike.
      outcome = std::unexpected(std::string(kExporting));
    } else if (!request.index) {
      callbacks.mark_stage(fmt::format("calibração dos acabamentos (prévia{})",
                                       request.night ? ", fotos de noite" : ""));
      outcome = preview_job(request, reading, callbacks);
      callbacks.clear_stage(outcome ? std::string("calibração: ok")
                                    : fmt::format("calibração: erro | {}", outcome.error()));
    } else {
      outcome = preview_job(request, reading, callbacks);
    }
  }
  if (outcome) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    // User presets are logged under one fixed text instead of their id. The photo number is
    // shifted by one for the reader, so index 0 of 12 is logged as 1 of 12.
    const std::string look =
        outcome->shown.id.starts_with(kUserPrefix) ? std::string("meu preset") : outcome->shown.id;
    main::log_line(fmt::format("prévia: foto {} de {} ({}{}) em {} ms", outcome->index + 1,
                               outcome->total, look, request.night ? ", noite" : "", ms));
  } else {
    main::log_line(fmt::format("prévia: erro | {}", outcome.error()));
  }
  return outcome;
}

std::expected<std::string, std::string> preset_preview_task(const engine::Recipe& recipe,
                                                            std::string_view source,
                                                            std::optional<std::uint64_t> index, bool vireo,
                                                            bool raw_on, const std::function<bool()>& exporting,
                                                            const GpuOpener& open_gpu) {
  // Checked once to refuse without waiting, and again under the lock because an export may have
  // started during the wait.
  if (exporting()) return std::unexpected(std::string(kExporting));
  std::lock_guard hold(preview_lock());
  if (exporting()) return std::unexpected(std::string(kExporting));
  // Existing readings are tried first, the import slot before the preset slot; the folder is read
  // anew only when neither has one for this source and raw setting.
  pasta::Reading reading = pasta::lookup(pasta::import_slot(), source, raw_on);
  if (!reading) reading = pasta::lookup(pasta::preset_slot(), source, raw_on);
  if (!reading) reading = pasta::read(pasta::preset_slot(), source, raw_on);
  const std::uint64_t count = reading->photos.size();
  std::uint64_t chosen = 0;
  if (index) {
    // This also covers an empty folder, since even index 0 is not below a count of 0.
    if (*index >= count) return std::unexpected(std::string(kNotFound));
    chosen = *index;
  } else {
    if (count == 0) return std::unexpected(std::string(raw_on ? kNoPhotosRaw : kNoPhotosJpeg));
    if (!reading->typical_set()) {
      const std::vector<std::size_t> found = looks::typical_photos(reading->photos);
      reading->set_typical(std::vector<std::uint64_t>(found.begin(), found.end()));
    }
    const std::vector<std::uint64_t> typical = reading->typical();
    if (!typical.empty() && typical.front() < count) chosen = typical.front();
  }
  // The paths are copied so that this task's handle on the reading can be released before the long
  // GPU work; reading must not be used after the reset.
  const std::vector<std::filesystem::path> photos = reading->photos;
  reading.reset();
  auto gpu = open_gpu(main::ProgressSink());
  if (!gpu) return std::unexpected(std::move(gpu.error()));
  engine::condition::EnsembleHandle models = engine::condition::models(engine::condition::Condition::Nublado);
  if (!models) return std::unexpected(std::string(kProfileMissing));
  const engine::pipeline::LookSource look_source = models;
  // The recipe is passed as a span of one, so the first entry of the result is the one wanted.
  auto previews = looks::preview_client_presets(**gpu, look_source, photos, chosen, std::span(&recipe, 1),
                                                kPresetPreviewLongSide);
  if (!previews) return std::unexpected(std::move(previews.error()));
  if (previews->presets.empty()) return std::unexpected(std::string(kPresetPreviewEmpty));
  nlohmann::ordered_json out;
  out["file"] = previews->photo.name;
  out["original"] = records::jpeg_data_url(previews->before.jpeg);
  out["image"] = records::jpeg_data_url(previews->presets.front().jpeg);
  out["w"] = previews->presets.front().width;
  out["h"] = previews->presets.front().height;
  out["preset_vireo"] = vireo;
  // Writes compact JSON. File names may hold bytes that are not valid UTF-8; the replace handler
  // substitutes them, where the default handler would throw.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace app::previa
