// dravik_trainer: fits the colour model's two weight sets to the house look and reports their
// errors on held-out photos; with --auto-tone, fits the automatic tone's weights instead.
// See tools/README.md for the reproduction commands.
#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/gpu/gpu.h"
#include "engine/model.h"
#include "tools/autotone.h"
#include "tools/trainer.h"

namespace {

namespace fs = std::filesystem;

// The defaults a run gets when an option is left out. corpus and work have none, and parse refuses
// a command line without them. An empty out, tables or init means the option was not given, so run
// tests these paths with empty() instead of keeping extra flags.
struct Args {
  fs::path corpus;
  fs::path work;
  fs::path out;
  std::uint32_t steps = 2000;
  std::uint32_t threads = 3;
  std::uint32_t variants = 16;
  std::uint32_t side = 512;
  std::uint32_t batch = 8;
  std::string sets = "ab";
  bool evaluate_only = false;
  bool auto_tone = false;
  fs::path tables;
  std::uint32_t render = 256;
  std::uint32_t tone_steps = 8;
  fs::path init;  // warm start: the folder holding nublado_a.f32 and nublado_b.f32
  float rate = 1e-3f;
  std::uint32_t ramps = 0;
};

constexpr const char* kUsage =
    "usage: dravik_trainer --corpus LIST --work DIR [--out DIR] [--steps N] [--threads N]\n"
    "                      [--variants N] [--side N] [--batch N] [--sets ab] [--evaluate]\n"
    "                      [--init DIR] [--rate R] [--ramps N]\n"
    "       dravik_trainer --auto-tone --corpus LIST --work DIR [--tables DIR] [--variants N]\n"
    "                      [--side N] [--render N] [--tone-steps N]\n";

bool number(std::string_view s, std::uint32_t& out) {
  const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size() && out > 0;
}

// Accepts only values strictly between 0 and 1, so "1" and "0" are both refused. A NaN fails the
// comparisons and is refused as well.
bool positive(std::string_view s, float& out) {
  const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size() && out > 0 && out < 1;
}

// Same check as number, but zero passes, because a count of 0 is how the ramps are turned off.
bool count(std::string_view s, std::uint32_t& out) {
  const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Walks the arguments left to right and returns nothing at the first one it cannot use. A repeated
// option keeps its last value, and the order of options does not matter.
std::optional<Args> parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    const std::string_view k = argv[i];
    // These two are the only options without a value, so they must be handled before the next
    // argument is consumed below.
    if (k == "--evaluate" || k == "--auto-tone") {
      (k == "--evaluate" ? a.evaluate_only : a.auto_tone) = true;
      continue;
    }
    if (i + 1 >= argc) return std::nullopt;
    // The next argument is taken as the value whatever it looks like: in "--work --out x" the work
    // folder becomes "--out", and "x" is then read as an option.
    const std::string_view v = argv[++i];
    bool ok = true;
    // The side and render sizes carry a lower bound of 16 on top of number, so "--side 8" parses
    // but is still refused. An unknown option ends in the last branch and fails the same way.
    if (k == "--corpus") a.corpus = v;
    else if (k == "--work") a.work = v;
    else if (k == "--out") a.out = v;
    else if (k == "--sets") a.sets = v;
    else if (k == "--steps") ok = number(v, a.steps);
    else if (k == "--threads") ok = number(v, a.threads);
    else if (k == "--variants") ok = number(v, a.variants);
    else if (k == "--side") ok = number(v, a.side) && a.side >= 16;
    else if (k == "--batch") ok = number(v, a.batch);
    else if (k == "--tables") a.tables = v;
    else if (k == "--render") ok = number(v, a.render) && a.render >= 16;
    else if (k == "--tone-steps") ok = number(v, a.tone_steps);
    else if (k == "--init") a.init = v;
    else if (k == "--rate") ok = positive(v, a.rate);
    else if (k == "--ramps") ok = count(v, a.ramps);
    else ok = false;
    if (!ok) return std::nullopt;
  }
  if (a.corpus.empty() || a.work.empty()) return std::nullopt;
  // Later code picks a slot with set == 'a' ? 0 : 1, so any other letter would silently count as
  // set b if it got through here.
  for (char c : a.sets) {
    if (c != 'a' && c != 'b') return std::nullopt;
  }
  return a;
}

// Flushes after each line so that progress shows at once even when stdout is a pipe or a file. It
// is also passed as the log callback to the long-running steps.
void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Returns the process exit code: 0 when everything was reported, 1 after the first failure, whose
// message has been printed by then.
int run(const Args& a) {
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  auto corpus = tools::read_corpus(a.corpus);
  if (!corpus) {
    say(corpus.error());
    return 1;
  }
  std::error_code ec;
  fs::create_directories(a.work, ec);
  auto opened = engine::gpu::open_mode(engine::gpu::gpu_adapter_options().back(), 3.0f, 12.0f);
  if (!opened) {
    say("software GPU: " + opened.error());
    return 1;
  }
  // The engine is moved into the wrapper because the grey and GPU error helpers take the wrapper,
  // while sample preparation and the tone fit take the engine inside it.
  engine::gpu::LockedEngine locked;
  locked.engine = std::move(*opened);

  tools::PrepareOptions prep;
  prep.variants = a.variants;
  prep.long_side = a.side;
  prep.cache = a.work / "samples";
  // The tone fit leaves here, before any colour samples are prepared, so --sets, --steps, --init,
  // --rate, --ramps and --out have no effect together with --auto-tone.
  if (a.auto_tone) {
    tools::tone::RunOptions o;
    o.variants = a.variants;
    o.side = a.side;
    o.render = a.render;
    o.steps = a.tone_steps;
    o.work = a.work;
    o.tables = a.tables;
    auto w = tools::tone::run(locked.engine, *corpus, o, say);
    if (!w) {
      say(w.error());
      return 1;
    }
    say(fmt::format("auto tone done in {:.0f} s",
                    std::chrono::duration<double>(clock::now() - start).count()));
    return 0;
  }
  prep.ramps = a.ramps;
  auto samples = tools::prepare_samples(locked.engine, *corpus, prep, say);
  if (!samples) {
    say(samples.error());
    return 1;
  }

  // A warm start begins at the sets in --init and keeps their statistics.
  std::array<std::vector<float>, 2> init;
  if (!a.init.empty()) {
    // Only the sets named in --sets are read, so the folder need not hold the other one. Slot 0 is
    // set a and slot 1 is set b, whatever their order in --sets.
    for (const char set : a.sets) {
      auto read = tools::read_set(a.init / fmt::format("nublado_{}.f32", set));
      if (!read) {
        say(read.error());
        return 1;
      }
      init[set == 'a' ? 0 : 1] = std::move(*read);
    }
  }
  // One set of statistics serves every fit of the run. It comes from the first letter of --sets:
  // "ba" takes it from slot 1. Without --init that slot is empty and the statistics are computed
  // from the samples.
  const auto& first_init = init[a.sets[0] == 'a' ? 0 : 1];
  const auto stats =
      first_init.empty() ? tools::corpus_statistics(*samples) : tools::set_statistics(first_init);
  say(fmt::format("{} samples of {} photos{}; targets ready after {:.0f} s", samples->size(),
                  corpus->size(),
                  a.ramps > 0 ? fmt::format(" and {} neutral ramps", a.ramps) : std::string(),
                  std::chrono::duration<double>(clock::now() - start).count()));

  // The held-out samples of the corpus photos and of the ramps are reported apart, so that the
  // photos' figure stays comparable with a fit without ramps.
  auto photos_of = [&](const std::vector<std::uint32_t>& which, bool ramps) {
    std::vector<std::uint32_t> out;
    // The results stay indices into samples, in their original order, so they can go straight to
    // slice_errors.
    for (const auto i : which) {
      if ((*samples)[i].ramp == ramps) out.push_back(i);
    }
    return out;
  };
  auto ramp_part = [&](const engine::model::Ensemble& e, const std::vector<std::uint32_t>& which,
                       const char* what = "neutral ramps") {
    const auto ramps = photos_of(which, true);
    // An empty string lets callers append the result unconditionally; without ramps the report
    // line simply ends earlier.
    if (ramps.empty()) return std::string();
    const auto r = tools::slice_errors(e, *samples, ramps);
    return fmt::format("; {} ({} samples) {:.2f} levels, colour spread {:.2f} (target 0; "
                       "identity {:.2f})",
                       what, r.samples, r.model, r.spread, r.identity);
  };
  auto report_set = [&](char set, const std::vector<float>& values, const char* when)
      -> std::optional<engine::model::GridModel> {
    // The floats are viewed as raw bytes, so the report goes through the same decoding as a stored
    // set. On failure the error has already been printed, and the caller only has to stop.
    auto model = engine::model::GridModel::from_bytes(
        std::as_bytes(std::span(values.data(), values.size())));
    if (!model) {
      say(model.error());
      return std::nullopt;
    }
    const auto split = tools::split_for(*samples, set);
    // The braces build an ensemble of one, so these figures are for this set alone, not for the
    // averaged or combined result.
    const auto train = tools::slice_errors({*model}, *samples, photos_of(split.train, false));
    const auto held = tools::slice_errors({*model}, *samples, photos_of(split.held, false));
    say(fmt::format("set {}{}: training {:.2f} levels (loss {:.6f}), held out {:.2f} levels "
                    "(loss {:.6f}; identity {:.2f}, change from the input {:.2f}){}{}",
                    set, when, train.model, train.loss, held.model, held.loss, held.identity,
                    held.change, ramp_part({*model}, split.train, "training ramps"),
                    ramp_part({*model}, split.held, "held-out ramps")));
    return std::move(*model);
  };
  // The ensemble is measured on the held-out list of split 'a' whichever sets were chosen, which
  // keeps its sample list the same between runs on the same samples.
  const auto held = tools::split_for(*samples, 'a').held;
  // Flat greys 0.02 and 0.18 through every built-in look with the given sets, added to `greys`.
  auto add_look_greys = [&](const engine::model::Ensemble& sets, std::string& greys) -> bool {
    for (const char* look : {"padrao", "claro", "vivo", "dramatico"}) {
      for (const float level : {0.02f, 0.18f}) {
        auto rgb = tools::grey_through_look(locked, sets, look, level);
        if (!rgb) {
          say(rgb.error());
          return false;
        }
        greys += fmt::format("{}{} {:.2f} ({:.1f}, {:.1f}, {:.1f})", greys.empty() ? "" : "; ",
                             look, level, (*rgb)[0], (*rgb)[1], (*rgb)[2]);
      }
    }
    return true;
  };
  auto report_ensemble = [&](const engine::model::Ensemble& ensemble, const char* when) -> bool {
    const auto photos = photos_of(held, false);
    const auto e = tools::slice_errors(ensemble, *samples, photos);
    say(fmt::format("ensemble{}, held out ({} samples), CPU slice: {:.2f} levels (identity {:.2f}, "
                    "change {:.2f}, loss {:.6f}){}",
                    when, e.samples, e.model, e.identity, e.change, e.loss,
                    ramp_part(ensemble, held)));
    // The GPU develops of the unchanged held-out photos (variant 0).
    std::vector<std::uint32_t> plain;
    for (const auto i : photos) {
      if ((*samples)[i].variant == 0) plain.push_back(i);
    }
    auto g = tools::gpu_errors(locked, ensemble, *samples, plain);
    if (!g) {
      say(g.error());
      return false;
    }
    say(fmt::format("ensemble{}, held-out photos ({}), GPU: slice {:.2f} levels (identity {:.2f}, "
                    "change {:.2f}); \"padrao\" {:.2f} levels",
                    when, g->samples, g->slice, g->identity, g->change, g->padrao));
    // Flat neutral greys through the grid alone and through every built-in look; then the looks
    // alone, with the identity grid (a set of zeros), which is what each look's own recipe does.
    std::string greys;
    for (const float level : {0.02f, 0.18f}) {
      auto rgb = tools::grey_through_grid(locked, ensemble, level);
      if (!rgb) {
        say(rgb.error());
        return false;
      }
      greys += fmt::format("{}grid {:.2f} ({:.1f}, {:.1f}, {:.1f})", greys.empty() ? "" : "; ",
                           level, (*rgb)[0], (*rgb)[1], (*rgb)[2]);
    }
    // Appends to the grid values already in greys, so both end up on one report line, separated by
    // "; ".
    if (!add_look_greys(ensemble, greys)) return false;
    say(fmt::format("ensemble{}, neutral greys through the looks: {}", when, greys));
    return true;
  };
  auto report_looks_alone = [&]() -> bool {
    // Every value is zero, which gives the identity grid; the greys then show the looks without
    // any learned change, as a baseline for the ensemble lines.
    const std::vector<float> zeros(engine::model::kBaseValues, 0.0f);
    auto identity = engine::model::GridModel::from_bytes(std::as_bytes(std::span(zeros)));
    if (!identity) {
      say(identity.error());
      return false;
    }
    const engine::model::Ensemble plain{*identity};
    std::string greys;
    if (!add_look_greys(plain, greys)) return false;
    say(fmt::format("the looks alone (identity grid), neutral greys: {}", greys));
    return true;
  };
  // Runs before any fitting, so a failure in the develop path ends the program before the training
  // time is spent.
  if (!report_looks_alone()) return 1;

  // Measures the starting sets with the same reports as the finished ones, so the " before" lines
  // compare directly. With --evaluate nothing is fitted from them, so this is skipped.
  if (!a.init.empty() && !a.evaluate_only) {
    engine::model::Ensemble before;
    for (const char set : a.sets) {
      auto model = report_set(set, init[set == 'a' ? 0 : 1], " before");
      if (!model) return 1;
      before.push_back(std::move(*model));
    }
    if (!report_ensemble(before, " before")) return 1;
  }

  engine::model::Ensemble ensemble;
  for (const char set : a.sets) {
    tools::FitOptions o;
    o.set = set;
    // Fixed seeds, different for each set, so the two fits do not draw the same random sequence
    // while each run repeats its own.
    o.seed = set == 'a' ? 1 : 2;
    o.steps = a.steps;
    o.batch = a.batch;
    o.threads = a.threads;
    o.rate = a.rate;
    // Empty without --init, which leaves the fit without a warm start.
    o.init = init[set == 'a' ? 0 : 1];
    o.checkpoint = a.work / fmt::format("checkpoint_{}.bin", set);
    // A placeholder error, replaced in both branches below before it is read.
    std::expected<tools::FitState, std::string> st = std::unexpected(std::string());
    if (a.evaluate_only) {
      // Evaluation reads the checkpoint from the work folder, so it needs the --work of an earlier
      // fit of the same set.
      st = tools::load_state(o.checkpoint);
    } else {
      st = tools::fit(*samples, stats, o, say);
    }
    if (!st) {
      say(st.error());
      return 1;
    }
    // The name matches what --init reads, so the work folder of one run can be the --init of the
    // next. The file is written in evaluation too, from the loaded state.
    const fs::path blob = a.work / fmt::format("nublado_{}.f32", set);
    if (auto w = tools::write_set(st->set, blob); !w) {
      say(w.error());
      return 1;
    }
    if (!a.out.empty()) {
      fs::create_directories(a.out, ec);
      if (auto w = tools::write_set(st->set, a.out / fmt::format("nublado_{}.f32", set)); !w) {
        say(w.error());
        return 1;
      }
    }
    auto model = report_set(set, st->set, "");
    if (!model) return 1;
    // Added only after its own report succeeded; the ensemble therefore holds one model per letter
    // of --sets, in that order.
    ensemble.push_back(std::move(*model));
  }
  if (!report_ensemble(ensemble, "")) return 1;
  say(fmt::format("done in {:.0f} s",
                  std::chrono::duration<double>(clock::now() - start).count()));
  return 0;
}

}  // namespace

// Exit code 2 means the command line was refused and nothing was started; 1 and 0 come from run.
int main(int argc, char** argv) {
  const auto args = parse(argc, argv);
  if (!args) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  return run(*args);
}
