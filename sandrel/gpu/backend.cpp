/*
 * Turns environment variables into the choices needed to open a GPU: whether to use one, which
 * backends, which adapter and which limits. The on/off switch and the backend choice are read once
 * and cached, while the other settings are read again on each call. An adapter wish is folded to
 * lower case, matched against the adapter names, and gives way to the system's own
 * high-performance pick when nothing fits. Values that name no known backend or adapter lead to a
 * warning and a default, not to a failure.
 */
#include "sandrel/gpu/backend.h"

#include <algorithm>
#include <cwctype>
#include <locale>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "base/env.h"
#include "base/text.h"
#include "base/utf8.h"

namespace sandrel_gpu::backend {

namespace {

constexpr std::string_view kBackendVariable = "SANDREL_GPU_BACKEND";

std::string lowered_trim(std::string_view s) { return base::text::ascii_lower(base::text::trim(s)); }

struct Switches {
  BackendChoice choice;
  bool disabled = false;
};

void warn_unknown(std::string_view name, std::string_view value) {
  base::log::warning(kTarget, "gpu: {}={} names no known backend; ignored", name, value);
}

BackendChoice read_choice() {
  if (auto v = base::env::get(kBackendVariable)) {
    // An unknown word here is not final: after the warning the second variable is still consulted.
    // An unknown word there ends in the default choice.
    if (auto c = parse_backend_word(*v)) return *c;
    warn_unknown(kBackendVariable, *v);
  }
  if (auto v = base::env::get(gpu::kBackendVariable)) {
    auto c = parse_backend_word(*v);
    if (!c) {
      warn_unknown(gpu::kBackendVariable, *v);
      return {};
    }
    // Only SANDREL_GPU_BACKEND may turn the GPU off; the other variable can pick a backend, but an
    // off word in it is dropped with a warning.
    if (c->kind == BackendChoice::Kind::Off) {
      base::log::warning(kTarget, "gpu: {}={} ignored (use SANDREL_GPU_BACKEND=off)",
                         gpu::kBackendVariable, *v);
      return {};
    }
    return *c;
  }
  return {};
}

const Switches& switches() {
  // Runs on first use only; C++ makes other threads wait until it is done. Later changes to the
  // environment have no effect on these two values.
  static const Switches s = [] {
    Switches out;
    out.choice = read_choice();
    bool by_gpu = false;
    if (auto v = base::env::get("SANDREL_GPU")) {
      auto t = base::text::trim(*v);
      by_gpu = t == "0" || t == "no" || t == "off" || t == "false";
    }
    out.disabled = by_gpu || out.choice.kind == BackendChoice::Kind::Off;
    return out;
  }();
  return s;
}

// Only name is folded here, so wish must already be lower-case.
bool name_contains(std::string_view name, std::string_view wish) {
  return unicode_lower(name).find(wish) != std::string::npos;
}

std::string join_names(const std::vector<std::string>& names) { return fmt::format("{}", fmt::join(names, ", ")); }

}  // namespace

std::optional<BackendChoice> parse_backend_word(std::string_view text) {
  std::string w = lowered_trim(text);
  if (w == "0" || w == "no" || w == "off" || w == "cpu" || w == "none" || w == "false") {
    return BackendChoice{BackendChoice::Kind::Off, {}};
  }
  if (w == "auto" || w == "glow" || w == "default") return BackendChoice{};
  if (w.empty()) return std::nullopt;
  // Words not handled above go to the library's parser in lower case; an empty set means it
  // recognised none.
  gpu::Backends set = gpu::parse_backends(w);
  if (set.empty()) return std::nullopt;
  return BackendChoice{BackendChoice::Kind::Explicit, set};
}

const BackendChoice& backend_choice() { return switches().choice; }

bool gpu_disabled() { return switches().disabled; }

// Looks at the backend choice alone: SANDREL_GPU=0 makes gpu_disabled() true but leaves this
// false, and instance_backends() then still returns a set.
bool disabled_by_backend() { return switches().choice.kind == BackendChoice::Kind::Off; }

bool profile_enabled() { return base::env::profile_requested(); }

std::optional<gpu::Backends> instance_backends() {
  const BackendChoice& c = backend_choice();
  switch (c.kind) {
    case BackendChoice::Kind::Off:
      return std::nullopt;
    case BackendChoice::Kind::Default:
      return kDefault;
    case BackendChoice::Kind::Explicit:
      break;
  }
  // An explicit choice may name backends that this build lacks. Those are removed, and the default
  // steps in only if nothing remains.
  gpu::Backends set = c.set & kBuiltIn;
  if (set.empty()) {
    base::log::warning(kTarget, "gpu: backend {} is not in this build ({}); using {}",
                       gpu::to_string(c.set), gpu::to_string(kBuiltIn), gpu::to_string(kDefault));
    return kDefault;
  }
  return set;
}

std::string unicode_lower(std::string_view text) {
  // Created once and kept until the process ends. The constructor throws when the system lacks
  // this locale; the null pointer then limits folding to ASCII letters.
  static const std::locale* utf8 = [] () -> const std::locale* {
    try {
      return new std::locale("C.UTF-8");
    } catch (const std::exception&) {
      return nullptr;
    }
  }();
  // The loop below reads continuation bytes without checking the end of the text, so invalid UTF-8
  // has to leave here.
  if (!base::utf8::valid(text)) return base::text::ascii_lower(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length and the first bits. For the bytes C3 84, n is 2, C3 & 1F is
    // 3, and 3 << 6 | 4 is 196 (U+00C4), which lower-cases to U+00E4.
    int n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += static_cast<std::size_t>(n);
    if (c < 0x80) {
      c = (c >= 'A' && c <= 'Z') ? c + 32 : c;
    } else if (utf8 != nullptr) {
      c = static_cast<char32_t>(
          std::use_facet<std::ctype<wchar_t>>(*utf8).tolower(static_cast<wchar_t>(c)));
    }
    base::utf8::append(out, c);
  }
  return out;
}

std::optional<std::string> adapter_wish() {
  auto v = base::env::get("SANDREL_GPU_ADAPTER");
  if (!v) return std::nullopt;
  std::string w = unicode_lower(base::text::trim(*v));
  // An empty wish would be contained in every adapter name, so it counts as no wish.
  if (w.empty()) return std::nullopt;
  return w;
}

gpu::BackendOptions backend_options() {
  gpu::BackendOptions out;
  if (auto v = base::env::get(gpu::kDx12CompilerVariable)) {
    auto c = gpu::parse_dx12_compiler(*v);
    if (c) {
      out.dx12_shader_compiler = *c;
    } else {
      base::log::warning(kTarget, "gpu: {}={} ignored: {}", gpu::kDx12CompilerVariable, *v,
                         c.error());
    }
  }
  return out;
}

gpu::InstanceFlags instance_flags() {
  gpu::InstanceFlags f;
  auto v = base::env::get(gpu::kIndirectValidationVariable);
  // Any value other than exactly 0 turns validation on, even "false"; unset leaves it off.
  f.validate_indirect_calls = v.has_value() && *v != "0";
  return f;
}

bool allow_software() {
  auto v = base::env::get("SANDREL_GPU_ALLOW_SOFTWARE");
  if (!v) return false;
  std::string w = lowered_trim(*v);
  return w == "1" || w == "on" || w == "yes" || w == "true";
}

std::optional<LimitsRequest> parse_limits(std::string_view text) {
  constexpr std::uint64_t kMiB = 1'048'576;
  std::string w = lowered_trim(text);
  if (w == "downlevel" || w == "default" || w == "webgpu") {
    return LimitsRequest{128 * kMiB, 256 * kMiB};
  }
  std::string_view s = w;
  while (s.ends_with("mib")) s.remove_suffix(3);
  while (s.ends_with("mb")) s.remove_suffix(2);
  s = base::text::trim(s);
  // "512 MiB" arrives here as "512" and yields limits of 536870912 and 1073741824 bytes. Zero is
  // raised to 1 MiB below.
  auto n = base::env::whole_number(s);
  if (!n) return std::nullopt;
  std::uint64_t mib = *n == 0 ? 1 : *n;
  // 2^43 MiB is 2^63 bytes, and the second limit doubles that to 2^64, just past the 64-bit range.
  // Every smaller count fits.
  if (mib >= (std::uint64_t{1} << 43)) return std::nullopt;
  return LimitsRequest{mib * kMiB, 2 * mib * kMiB};
}

std::optional<LimitsRequest> limits_request() {
  auto v = base::env::get("SANDREL_GPU_LIMITS");
  if (!v) return std::nullopt;
  return parse_limits(*v);
}

int kind_rank(gpu::DeviceType t) {
  switch (t) {
    case gpu::DeviceType::DiscreteGpu:
      return 0;
    case gpu::DeviceType::IntegratedGpu:
      return 1;
    case gpu::DeviceType::VirtualGpu:
      return 2;
    case gpu::DeviceType::Other:
      return 3;
    case gpu::DeviceType::Cpu:
      return 4;
  }
  // Reached only for a value outside the enumerators, which then ranks like Other.
  return 3;
}

WishOutcome match_wish(std::span<const gpu::AdapterInfo> adapters, std::string_view wish) {
  std::vector<std::size_t> candidates;
  std::vector<std::string> software;
  std::vector<std::string> all;
  for (std::size_t i = 0; i < adapters.size(); ++i) {
    const auto& a = adapters[i];
    all.push_back(a.name);
    if (!name_contains(a.name, wish)) continue;
    // Software renderers are kept apart so that they can never be chosen, yet can still be named
    // in the warning.
    if (a.device_type == gpu::DeviceType::Cpu) {
      software.push_back(a.name);
    } else {
      candidates.push_back(i);
    }
  }
  WishOutcome out;
  if (!candidates.empty()) {
    // Whole-name match first, then kind, then position. For the wish "card a", an integrated "Card
    // A" at index 1 has key (0, 1, 1) and beats a discrete "Card A Pro" at index 0 with (1, 0, 0).
    auto key = [&](std::size_t i) {
      bool exact = unicode_lower(base::text::trim(adapters[i].name)) == wish;
      return std::tuple{exact ? 0 : 1, kind_rank(adapters[i].device_type), i};
    };
    std::stable_sort(candidates.begin(), candidates.end(),
                     [&](std::size_t a, std::size_t b) { return key(a) < key(b); });
    out.chosen = candidates.front();
    const std::string& name = adapters[candidates.front()].name;
    if (candidates.size() == 1) {
      out.message = fmt::format("gpu: SANDREL_GPU_ADAPTER={}: using {}", wish, name);
    } else {
      std::vector<std::string> names;
      for (auto i : candidates) names.push_back(adapters[i].name);
      out.message = fmt::format(
          "gpu: SANDREL_GPU_ADAPTER={} matches {} graphics cards ({}): using {} (a card's whole "
          "name first, then dedicated before built-in cards, then the system's order); give "
          "more of the name to pick another",
          wish, candidates.size(), join_names(names), name);
    }
    return out;
  }
  // From here on chosen stays empty, which sends pick_adapter on to the default request.
  out.level = base::log::Level::Warning;
  if (!software.empty()) {
    out.message = fmt::format(
        "gpu: SANDREL_GPU_ADAPTER={} names only a software renderer ({}), never used: the "
        "processor is faster; using the default choice",
        wish, join_names(software));
  } else {
    out.message = fmt::format(
        "gpu: SANDREL_GPU_ADAPTER={} names none of the graphics cards ({}); using the default "
        "choice",
        wish, join_names(all));
  }
  return out;
}

std::expected<gpu::Adapter, std::string> pick_adapter(const gpu::Instance& instance,
                                                      gpu::Backends backends,
                                                      const std::optional<std::string>& wish) {
  if (wish) {
    std::vector<gpu::Adapter> adapters = instance.enumerate_adapters(backends);
    std::vector<gpu::AdapterInfo> infos;
    infos.reserve(adapters.size());
    for (const auto& a : adapters) infos.push_back(a.info());
    WishOutcome o = match_wish(infos, *wish);
    log_once(o.level, o.message);
    // infos was filled in the order of adapters, so the chosen index is valid for both.
    if (o.chosen) return adapters[*o.chosen];
  }
  gpu::RequestAdapterOptions opts;
  opts.power_preference = gpu::PowerPreference::HighPerformance;
  opts.force_fallback_adapter = false;
  auto a = instance.request_adapter(opts);
  if (!a) return std::unexpected(fmt::format("no GPU adapter among {} ({})", gpu::to_string(backends), a.error()));
  return *a;
}

void log_once(base::log::Level level, std::string_view text) {
  static std::mutex mutex;
  static std::vector<std::string> seen;
  {
    std::lock_guard lock(mutex);
    if (std::find(seen.begin(), seen.end(), text) != seen.end()) return;
    // Beyond 64 texts nothing more is remembered, which bounds the list; a new text is then logged
    // on each call.
    if (seen.size() < 64) seen.emplace_back(text);
  }
  // Written after the lock is released, so slow logging does not hold up other callers.
  base::log::write(level, kTarget, text);
}

}  // namespace sandrel_gpu::backend
