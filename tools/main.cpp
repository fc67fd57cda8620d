// dravik_trainer: fits the colour model's two weight sets to the house look and reports their
// errors on held-out photos; with --auto-tone, fits the automatic tone's weights instead.
// See tools/README.md for the reproduction commands.
#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "engine/gpu/gpu.h"
#include "tools/autotone.h"
#include "tools/trainer.h"

namespace {

namespace fs = std::filesystem;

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
};

constexpr const char* kUsage =
    "usage: dravik_trainer --corpus LIST --work DIR [--out DIR] [--steps N] [--threads N]\n"
    "                      [--variants N] [--side N] [--batch N] [--sets ab] [--evaluate]\n"
    "       dravik_trainer --auto-tone --corpus LIST --work DIR [--tables DIR] [--variants N]\n"
    "                      [--side N] [--render N] [--tone-steps N]\n";

bool number(std::string_view s, std::uint32_t& out) {
  const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size() && out > 0;
}

std::optional<Args> parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    const std::string_view k = argv[i];
    if (k == "--evaluate" || k == "--auto-tone") {
      (k == "--evaluate" ? a.evaluate_only : a.auto_tone) = true;
      continue;
    }
    if (i + 1 >= argc) return std::nullopt;
    const std::string_view v = argv[++i];
    bool ok = true;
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
    else ok = false;
    if (!ok) return std::nullopt;
  }
  if (a.corpus.empty() || a.work.empty()) return std::nullopt;
  for (char c : a.sets) {
    if (c != 'a' && c != 'b') return std::nullopt;
  }
  return a;
}

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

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
  engine::gpu::LockedEngine locked;
  locked.engine = std::move(*opened);

  tools::PrepareOptions prep;
  prep.variants = a.variants;
  prep.long_side = a.side;
  prep.cache = a.work / "samples";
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
  auto samples = tools::prepare_samples(locked.engine, *corpus, prep, say);
  if (!samples) {
    say(samples.error());
    return 1;
  }
  const auto stats = tools::corpus_statistics(*samples);
  say(fmt::format("{} samples of {} photos; targets ready after {:.0f} s", samples->size(),
                  corpus->size(), std::chrono::duration<double>(clock::now() - start).count()));

  engine::model::Ensemble ensemble;
  for (const char set : a.sets) {
    tools::FitOptions o;
    o.set = set;
    o.seed = set == 'a' ? 1 : 2;
    o.steps = a.steps;
    o.batch = a.batch;
    o.threads = a.threads;
    o.checkpoint = a.work / fmt::format("checkpoint_{}.bin", set);
    std::expected<tools::FitState, std::string> st = std::unexpected(std::string());
    if (a.evaluate_only) {
      st = tools::load_state(o.checkpoint);
    } else {
      st = tools::fit(*samples, stats, o, say);
    }
    if (!st) {
      say(st.error());
      return 1;
    }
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
    auto model = engine::model::GridModel::from_bytes(
        std::as_bytes(std::span(st->set.data(), st->set.size())));
    if (!model) {
      say(model.error());
      return 1;
    }
    const auto split = tools::split_for(*samples, set);
    const auto train = tools::slice_errors({*model}, *samples, split.train);
    const auto held = tools::slice_errors({*model}, *samples, split.held);
    say(fmt::format("set {}: training {:.2f} levels (loss {:.6f}), held out {:.2f} levels "
                    "(loss {:.6f}; identity {:.2f}, change from the input {:.2f})",
                    set, train.model, train.loss, held.model, held.loss, held.identity,
                    held.change));
    ensemble.push_back(std::move(*model));
  }

  const auto held = tools::split_for(*samples, 'a').held;
  const auto e = tools::slice_errors(ensemble, *samples, held);
  say(fmt::format("ensemble, held out ({} samples), CPU slice: {:.2f} levels (identity {:.2f}, "
                  "change {:.2f}, loss {:.6f})",
                  e.samples, e.model, e.identity, e.change, e.loss));
  // The GPU develops of the unchanged held-out photos (variant 0).
  std::vector<std::uint32_t> plain;
  for (const auto i : held) {
    if ((*samples)[i].variant == 0) plain.push_back(i);
  }
  auto g = tools::gpu_errors(locked, ensemble, *samples, plain);
  if (!g) {
    say(g.error());
    return 1;
  }
  say(fmt::format("ensemble, held-out photos ({}), GPU: slice {:.2f} levels (identity {:.2f}, "
                  "change {:.2f}); \"padrao\" {:.2f} levels",
                  g->samples, g->slice, g->identity, g->change, g->padrao));
  say(fmt::format("done in {:.0f} s",
                  std::chrono::duration<double>(clock::now() - start).count()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = parse(argc, argv);
  if (!args) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  return run(*args);
}
