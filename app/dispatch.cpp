/*
 * Turns a command name and a JSON argument text sent by the page into a call, runs it and answers
 * with a value, a refusal sentence or an argument error. dispatch looks the name up in a constant
 * table, which gives the body and says whether it runs at once on the calling thread or as a task
 * on the host's runtime. A body reads its arguments in order, makes the checks it needs, then
 * answers directly or sends the slow part to the blocking pool and answers from the completion.
 * One shared Call carries the arguments and the responder through these hops, and guarded wraps
 * each hop so that an escaping exception is logged and, if no answer has gone out yet, answered.
 */
#include "app/dispatch.h"

#include <array>
#include <atomic>
#include <exception>
#include <fstream>
#include <memory>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <sys/stat.h>

#include "app/cull_cmd.h"
#include "app/main/batch_launcher.h"
#include "app/corrida_cmd.h"
#include "app/exportador/safe.h"
#include "app/main/given_folders.h"
#include "app/main/gpu_probe.h"
#include "app/main/log.h"
#include "app/miniaturas.h"
#include "app/main/opener.h"
#include "app/main/panic.h"
#include "app/pasta.h"
#include "app/preset_cmd.h"
#include "app/presets.h"
#include "app/previa.h"
#include "app/suporte/suporte.h"
#include "app/suporte/cmd.h"
#include "app/suporte/upload.h"
#include "app/service_settings.h"
#include "app/taste.h"
#include "app/update.h"
#include "base/env.h"
#include "base/os_error.h"
#include "engine/ajuste.h"
#include "engine/cull/decide.h"
#include "engine/pipeline/pipeline.h"
#include "engine/pipeline/names.h"
#include "engine/process.h"
#include "engine/text_util.h"
#include "engine/xmp/xmp.h"

namespace app::dispatch {

namespace fs = std::filesystem;
using nlohmann::json;
using records::Args;
using records::ArgError;

namespace {

// One command on its way: where it runs, its arguments and its one answer.
struct Call {
  // Not owned. Tasks, pool work and completions use it long after dispatch has returned, so the
  // Host must live until the last call has finished.
  Host* host = nullptr;
  std::string command;
  Args args;
  Responder respond;

  // Set with the first answer, so that a failure after it does not answer a second time.
  std::atomic<bool> answered{false};

  // The value, refusal and argument-error helpers all pass through here, which keeps the flag true
  // to what was sent. It goes up before the responder runs, so a responder that throws midway
  // counts as having answered.
  void answer(Answer a) {
    answered.store(true);
    respond(std::move(a));
  }
  // Takes finished JSON, not plain text: a path or a sentence has to go through json_text first,
  // or the page would get something it cannot parse.
  void value(std::string json_text) { answer(Answer{Answer::Kind::Value, std::move(json_text), {}}); }
  void null() { value("null"); }
  // The sentence goes out as plain text and is copied here, so a caller may pass a view of an
  // error string that dies when its body returns.
  void refuse(std::string_view sentence) {
    answer(Answer{Answer::Kind::Refusal, std::string(sentence), {}});
  }
  // The key tells the page which argument was at fault, and the detail says why. cmd_cull_start
  // builds such an error by hand for a mode it does not know.
  void argument_error(const ArgError& e) {
    answer(Answer{Answer::Kind::ArgumentError, e.detail, e.key});
  }
  // A snapshot only: a batch can start right after it. Work that takes long is therefore also
  // given the shared flag itself, as in cmd_photo_thumbs and preview_callbacks.
  bool exporting() const { return host->state->exporting->load(); }
};

using CallPtr = std::shared_ptr<Call>;
using Body = void (*)(CallPtr);

// An exception_ptr cannot be asked for its message directly, so it is thrown again and caught by
// type. Something that is not a std::exception gets a fixed text.
std::string escaped_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& failure) {
    return failure.what();
  } catch (...) {
    return "exceção sem descrição";
  }
}

// Runs a command's body or the completion of its pool work. The page waits for an answer to
// every call, so whatever escapes is logged and, unless the command answered already, answered
// with the internal-failure sentence.
template <class Step>
void guarded(const CallPtr& c, Step&& step) noexcept {
  // Because the function is noexcept, nothing a step throws travels on into the runtime or the
  // shell. The responder called in the handler may throw as well, hence the second try inside.
  try {
    std::forward<Step>(step)();
  } catch (...) {
    const std::string what = escaped_text(std::current_exception());
    main::log_line(fmt::format("comando {}: erro interno | {}", c->command, what));
    // The exchange tests and claims the answer in one step. A call already answered gives true and
    // the failure stays in the log; otherwise the flag is now set, which is why the responder is
    // called directly below.
    if (c->answered.exchange(true)) return;
    try {
      c->respond(Answer{Answer::Kind::Refusal, std::string(kInternalFailure), {}});
    } catch (...) {
      main::log_line(fmt::format("comando {}: a resposta de erro não chegou à tela", c->command));
    }
  }
}

// Reads one argument into `var`, or answers the argument error and leaves the body.
#define ARG(var, expr)                    \
  auto var##_read = (expr);               \
  if (!var##_read) {                      \
    c->argument_error(var##_read.error()); \
    return;                               \
  }                                       \
  auto var = std::move(*var##_read)

// Gives a quoted and escaped JSON string on one line, with letters outside ASCII left as they are.
// The replace handler matters because POSIX paths are plain bytes: the default handler throws on
// bytes that are not UTF-8.
std::string json_text(std::string_view s) {
  return json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace);
}

// Text with anything that is not UTF-8 replaced by U+FFFD.
std::string valid_text(std::string_view s) {
  // The dump replaces the bad bytes and the parse takes quotes and escapes off again, so text that
  // was UTF-8 already comes back unchanged.
  return json::parse(json_text(s)).get<std::string>();
}

// Commands that read a folder ask this before they touch the disk, because `source` is just text
// from the page. Membership in the list filled by cmd_pick_folder is what counts, not whether the
// path exists.
bool given(std::string_view path) {
  return main::is_given_folder(main::given_folders(), fs::path(std::string(path)));
}

// The heavy part of a task on the blocking pool; `then` gets its outcome as a task again.
template <class Work, class Then>
void on_pool(const CallPtr& c, Work work, Then then) {
  // The completion holds its own copy of the call, so the arguments and the responder outlive the
  // body. It needs a guarded of its own, as the one around the body ended when the body returned.
  // Work that was lost arrives as an empty `joined`, so `then` has to test that before it looks at
  // a result.
  c->host->runtime->blocking_then(std::move(work), [c, t = std::move(then)](auto joined) mutable {
    guarded(c, [&] { t(c, std::move(joined)); });
  });
}

// ---------------------------------------------------------------------------------------------
// Folder and photos

void cmd_pick_folder(CallPtr c) {
  // The dialog is opened by the body, but the wait for the person's choice takes place on the
  // pool, so no task is held up while the window stays open.
  ARG(title, records::text(c->args, "title"));
  ARG(start, records::opt_path_text(c->args, "start"));
  platform_shell::DialogOptions options;
  options.title = title;
  if (start) options.start_folder = dialog_start_folder(*start).string();
  // A host without a folder dialog answers like a cancelled one.
  if (!c->host->pick_folder) return c->null();
  platform_shell::DialogAnswer answer = c->host->pick_folder(std::move(options));
  on_pool(
      c, [a = std::move(answer)]() mutable { return a.wait(); },
      [](CallPtr c, platform_shell::runtime::Joined<std::optional<std::string>> chosen) {
        // The outer test is for lost work, the inner one for a dialog closed without a choice; the
        // page sees null for both.
        if (!chosen || !*chosen) return c->null();
        const std::string path = valid_text(**chosen);
        // This has to come before the answer, since the page may send the path back at once as
        // `source` and given() would refuse it. The cleaned text is the one remembered because it
        // is the one the page will send.
        main::remember_given_folder(main::given_folders(), fs::path(path));
        c->value(json_text(path));
      });
}

// Has no refusal: a folder that was not handed out counts 0 inside count_photos, and lost work is
// answered with 0 too.
void cmd_count_photos(CallPtr c) {
  ARG(source, records::path_text(c->args, "source"));
  on_pool(
      c, [source] { return count_photos(source); },
      [](CallPtr c, platform_shell::runtime::Joined<std::uint64_t> n) {
        c->value(std::to_string(n ? *n : 0));
      });
}

// Asks for no `gen`, because its answer is what tells the page the current one, which the later
// commands then send back. A running batch does not stop it.
void cmd_folder_info(CallPtr c) {
  ARG(source, records::path_text(c->args, "source"));
  if (!given(source)) return c->refuse(kNotChosen);
  on_pool(
      c, [source] { return folder_info_blocking(source); },
      [](CallPtr c, platform_shell::runtime::Joined<records::FolderInfo> info) {
        if (!info) return c->refuse(kFolderReadFailed);
        c->value(records::folder_info_json(*info));
      });
}

// The preview task's view of the program: the exporting flag, the GPU opener, the `calib` events
// of request `req` and the crash marker.
previa::Callbacks preview_callbacks(Host* host, std::uint64_t req) {
  previa::Callbacks cb;
  // The flag and the preview generation are read afresh at each call, so a preview already under
  // way notices an export or a newer request that came after its start.
  cb.exporting = [flag = host->state->exporting] { return flag->load(); };
  cb.open_gpu = [](const main::ProgressSink& progress) { return main::probe_gpu(progress); };
  cb.progress = [host, req](float fraction, std::string_view text) {
    if (!host->emit) return;
    try {
      host->emit("calib", records::calib_json(req, fraction, text));
    } catch (const std::exception&) {
      // An event the page cannot get is dropped; the preview goes on.
    }
  };
  cb.mark_stage = [](std::string_view stage) { main::mark_stage(stage); };
  cb.clear_stage = [](std::string_view line) { main::clear_stage(line); };
  cb.load_presets = [data_dir = host->data_dir]() -> std::expected<std::vector<previa::UserPreset>, std::string> {
    const std::vector<presets::SavedPreset> index = presets::load_index(data_dir);
    std::vector<previa::UserPreset> out;
    for (const presets::SavedPreset& e : index) {
      auto recipe = presets::read_preset_xmp(data_dir, e.id);
      if (!recipe) continue;
      const bool hdr = recipe->hdr_edit;
      out.push_back({e.id, e.name, hdr, std::move(*recipe)});
    }
    // Unreadable presets are skipped in the loop and noticed here by count: with 5 in the index
    // and 4 read, the whole load fails instead of passing off a shorter list as complete.
    if (out.size() < index.size()) return std::unexpected(std::string(previa::kPresetUnreadable));
    return out;
  };
  cb.generation = [state = host->state] { return state->preview_generation.load(); };
  return cb;
}

// The indexes have a meaning only within the reading they were taken from, so `gen` travels with
// them and the listing is fetched for exactly that reading before the work is queued.
void cmd_photo_thumbs(CallPtr c) {
  ARG(source, records::path_text(c->args, "source"));
  ARG(gen, records::unsigned_int(c->args, "gen"));
  ARG(idxs, records::unsigned_array(c->args, "idxs"));
  if (!given(source)) return c->refuse(kNotChosen);
  if (c->exporting()) return c->refuse(kExportingWait);
  auto reading = pasta::current_listing(source, gen, raw_on());
  if (!reading) return c->refuse(reading.error());
  using Outcome = std::expected<std::vector<records::ThumbInfo>, std::string>;
  on_pool(
      c,
      [r = std::move(*reading), idxs = std::move(idxs), flag = c->host->state->exporting] {
        // The shared exporting flag goes along so that the work can see a batch that starts while
        // thumbnails are being made.
        return miniaturas::photo_thumbs_blocking(idxs, *r, *flag);
      },
      [](CallPtr c, platform_shell::runtime::Joined<Outcome> out) {
        // The first test is for work that ended without a result, the second for a refusal the
        // work itself returned. Other completions follow the same two steps, and looking inside
        // before the first test would be an error.
        if (!out) return c->refuse(miniaturas::kTaskLost);
        if (!*out) return c->refuse(out->error());
        c->value(records::thumbs_json(**out));
      });
}

void cmd_reveal_folder(CallPtr c) {
  // Two facts must hold: the path is a directory right now, and the program handed it out, as an
  // import or as an export folder. stat follows symbolic links, so a link to a directory passes
  // the first test.
  ARG(path, records::path_text(c->args, "path"));
  struct stat facts {};
  const bool folder = ::stat(path.c_str(), &facts) == 0 && S_ISDIR(facts.st_mode);
  const fs::path p(path);
  const bool handed_out = main::is_given_folder(main::given_folders(), p) ||
                          main::is_given_folder(main::export_folders(), p);
  if (folder && handed_out) {
    if (auto opened = main::open_in_file_manager(p); !opened) return c->refuse(opened.error());
  } else {
    // A path that was never handed out is logged and then answered with null, as a success would
    // be; just the handed-out folder that has gone gets a sentence.
    main::log_line("abrir pasta recusado: não é uma pasta que o programa devolveu à tela");
    // A folder the program handed out that has gone since (removed, renamed, a card taken out).
    if (handed_out) return c->refuse(fmt::format(fmt::runtime(kFolderGone), path));
  }
  c->null();
}

void cmd_reveal_log(CallPtr c) {
  // No check is needed for this path, which comes from the host and not from the page.
  if (auto opened = main::open_in_file_manager(c->host->data_dir); !opened) return c->refuse(opened.error());
  c->null();
}

// ---------------------------------------------------------------------------------------------
// Burst analysis

// The folder must be one handed to the page, and no batch may be exporting.
bool burst_folder_ok(const CallPtr& c, std::string_view source) {
  // False means the refusal has already been sent, so the body must return at once without
  // answering again; true means nothing has been sent yet.
  if (!given(source)) {
    c->refuse(kNotChosen);
    return false;
  }
  if (c->exporting()) {
    c->refuse(kExportingWait);
    return false;
  }
  return true;
}

// The page's event bus as the burst analysis and the batch speak to it.
corrida_cmd::EmitFn burst_events(const CallPtr& c) {
  // A host without an event bus gives an empty function, which the receiver can test for.
  return c->host->emit ? corrida_cmd::EmitFn(c->host->emit) : corrida_cmd::EmitFn();
}

// A JSON value or a refusal, from a body that gives one or the other.
void answer_with(const CallPtr& c, const std::expected<std::string, std::string>& out) {
  if (!out) return c->refuse(out.error());
  c->value(*out);
}

// The event function is copied into the work, so events can leave from the pool thread before the
// answer does.
void cmd_corrida_analyze(CallPtr c) {
  ARG(source, records::path_text(c->args, "source"));
  if (!burst_folder_ok(c, source)) return;
  on_pool(
      c, [emit = burst_events(c), source] { return corrida_cmd::analyze_blocking(emit, source, raw_on()); },
      [](CallPtr c, platform_shell::runtime::Joined<std::expected<std::string, std::string>> out) {
        if (!out) return c->refuse(corrida_cmd::kCouldNotStart);
        answer_with(c, *out);
      });
}

// Leaves out the folder and export checks: it hands over whatever state is kept under that path,
// or null, and so goes on answering during a batch.
void cmd_corrida_status(CallPtr c) {
  ARG(source, records::path_text(c->args, "source"));
  const auto state = corrida_cmd::status(source);
  c->value(state ? *state : "null");
}

void cmd_corrida_layout(CallPtr c) {
  ARG(source, records::path_text(c->args, "source"));
  ARG(gen, records::unsigned_int(c->args, "gen"));
  ARG(keep, records::opt_unsigned(c->args, "keep"));
  if (!burst_folder_ok(c, source)) return;
  // The reading is fixed here and moved into the work, so the layout is made from the listing the
  // page named, even if the folder is read again in the meantime.
  auto reading = pasta::current_listing(source, gen, raw_on());
  if (!reading) return c->refuse(reading.error());
  on_pool(
      c, [r = std::move(*reading), keep] { return corrida_cmd::layout_blocking(r, keep); },
      [](CallPtr c, platform_shell::runtime::Joined<std::expected<std::string, std::string>> out) {
        if (!out) return c->refuse(corrida_cmd::kLayoutFailed);
        answer_with(c, *out);
      });
}

// Runs on the calling thread without a pool hop. A missing `gen` is not an argument error; it is
// passed on as absent.
void cmd_corrida_override(CallPtr c) {
  ARG(source, records::path_text(c->args, "source"));
  ARG(burst, records::unsigned_int(c->args, "burst"));
  ARG(frame, records::unsigned_int(c->args, "frame"));
  ARG(gen, records::opt_unsigned(c->args, "gen"));
  if (!burst_folder_ok(c, source)) return;
  answer_with(c, corrida_cmd::override_set(source, burst, frame, gen, raw_on()));
}

void cmd_corrida_override_remove(CallPtr c) {
  ARG(source, records::path_text(c->args, "source"));
  ARG(burst, records::unsigned_int(c->args, "burst"));
  ARG(gen, records::opt_unsigned(c->args, "gen"));
  if (!burst_folder_ok(c, source)) return;
  answer_with(c, corrida_cmd::override_remove(source, burst, gen, raw_on()));
}

void cmd_corrida_override_clear(CallPtr c) {
  ARG(source, records::path_text(c->args, "source"));
  ARG(gen, records::opt_unsigned(c->args, "gen"));
  if (!burst_folder_ok(c, source)) return;
  auto out = corrida_cmd::override_clear(source, gen, raw_on());
  if (!out) return c->refuse(out.error());
  // Two levels again: the outer one was the refusal above, the inner one says whether a state is
  // left to show, and none becomes null.
  c->value(*out ? **out : "null");
}

void cmd_light_pick_reference(CallPtr c) {
  if (!c->host->pick_file) return c->null();
  platform_shell::DialogOptions options;
  options.title = "Escolha a foto de referência (a luz dela será o modelo)";
  // Both spellings are listed because a file filter may tell upper from lower case.
  options.filters.push_back({"Foto JPEG", {"jpg", "jpeg", "JPG", "JPEG"}});
  platform_shell::DialogAnswer answer = c->host->pick_file(std::move(options));
  on_pool(
      c, [a = std::move(answer)]() mutable { return a.wait(); },
      [](CallPtr c, platform_shell::runtime::Joined<std::optional<std::string>> chosen) {
        // An empty path counts as no choice, so it is never remembered as the reference.
        if (!chosen || !*chosen || (*chosen)->empty()) return c->null();
        const std::string path = valid_text(**chosen);
        // Remembered before the answer, so the program knows the path by the time the page can
        // send it back.
        corrida_cmd::remember_reference(fs::path(path));
        c->value(json_text(path));
      });
}

// ---------------------------------------------------------------------------------------------
// Smart selection

// The selection guard of the folder-bound selection commands; answers its refusal when it fails.
bool selection_guard(const CallPtr& c, std::string_view source, std::uint64_t gen) {
  // Keeps the verdict and drops the reading, since the functions called afterwards find their
  // stored state by `source` and `gen`. cmd_cull_prepare needs the reading itself and so calls
  // check_folder directly.
  auto reading = cull_cmd::check_folder(*c->host->state, source, gen);
  if (!reading) {
    c->refuse(reading.error());
    return false;
  }
  return true;
}

void cmd_cull_prepare(CallPtr c) {
  ARG(source, records::path_text(c->args, "source"));
  ARG(gen, records::unsigned_int(c->args, "gen"));
  auto reading = cull_cmd::check_folder(*c->host->state, source, gen);
  if (!reading) return c->refuse(reading.error());
  on_pool(
      c, [r = std::move(*reading)] { return cull_cmd::prepare_blocking(r); },
      [](CallPtr c, platform_shell::runtime::Joined<std::expected<records::CullPrepareInfo, std::string>> info) {
        if (!info) return c->refuse(cull_cmd::kPrepareFailed);
        if (!*info) return c->refuse(info->error());
        records::CullPrepareInfo out = std::move(**info);
        // prepare_blocking leaves this count at 0, so it is filled in here from the taste file. A
        // missing file gives an empty taste and does not spoil the preparation.
        out.learned = taste::learned(cull_cmd::load_taste(c->host->data_dir));
        c->value(records::cull_prepare_json(out));
      });
}

void cmd_cull_start(CallPtr c) {
  ARG(source, records::path_text(c->args, "source"));
  ARG(gen, records::unsigned_int(c->args, "gen"));
  ARG(mode, records::text(c->args, "mode"));
  // Checked before the two lists are read, so a wrong mode is the error reported even when a list
  // is malformed too. The comparison is exact: `Fast` is refused.
  if (mode != "fast" && mode != "padrao") {
    return c->argument_error(
        {"mode", fmt::format("unknown variant `{}`, expected `fast` or `padrao`", mode)});
  }
  ARG(liked, records::opt_unsigned_array(c->args, "liked"));
  ARG(shown, records::opt_unsigned_array(c->args, "shown"));
  const auto chosen = mode == "padrao" ? records::CullMode::Padrao : records::CullMode::Fast;
  // Absent lists become empty ones. start gets spans over temporaries that end with this
  // statement, so what the worker needs must be in the vectors of its own package by the time
  // start returns.
  auto status = cull_cmd::start(*c->host->state, c->host->data_dir, source, gen, chosen,
                                liked.value_or(std::vector<std::uint64_t>{}),
                                shown.value_or(std::vector<std::uint64_t>{}));
  if (!status) return c->refuse(status.error());
  c->value(records::cull_status_json(*status));
}

// Also the body of `cull_cancel`, which first asks a loading or running analysis to stop.
void cmd_cull_status(CallPtr c) {
  ARG(source, records::path_text(c->args, "source"));
  // One body serves two rows of the table and tells them apart by the command text. Renaming
  // `cull_cancel` in the table alone would turn it into a plain status query.
  const auto status = c->command == "cull_cancel" ? cull_cmd::cancel_for(source) : cull_cmd::status_for(source);
  if (!status) return c->null();
  c->value(records::cull_status_json(*status));
}

void cmd_cull_layout(CallPtr c) {
  ARG(source, records::path_text(c->args, "source"));
  ARG(gen, records::unsigned_int(c->args, "gen"));
  // The guard comes before the lookup, so a stored analysis is not shown for a reading that is no
  // longer current.
  if (!selection_guard(c, source, gen)) return;
  auto layout = cull_cmd::layout(source, gen);
  if (!layout) return c->refuse(layout.error());
  c->value(records::cull_layout_json(*layout));
}

// The arguments of the commands that decide on the stored analysis.
struct DecisionArgs {
  // Owns its text and marks, so the span that decisions and selection take over `manual` stays
  // valid for the whole body.
  std::string source;
  std::uint64_t gen = 0;
  std::uint64_t fps = 0;
  std::vector<std::pair<std::uint64_t, bool>> manual;  // empty when not given
};

// Reads them in order and passes the selection guard; answers the argument error or the refusal
// and gives nothing when either fails.
std::optional<DecisionArgs> decision_args(const CallPtr& c) {
  // ARG leaves with a bare return and cannot be used in a function that gives a value; this helper
  // does the same job by sending the error and giving the empty result.
  const auto refused = [&c](const ArgError& e) -> std::optional<DecisionArgs> {
    c->argument_error(e);
    return std::nullopt;
  };
  auto source = records::path_text(c->args, "source");
  if (!source) return refused(source.error());
  const auto gen = records::unsigned_int(c->args, "gen");
  if (!gen) return refused(gen.error());
  const auto fps = records::unsigned_int(c->args, "fps");
  if (!fps) return refused(fps.error());
  auto manual = records::opt_index_flags(c->args, "manual");
  if (!manual) return refused(manual.error());
  // The guard needs `source` and so has to run before the return moves it out. Putting it last
  // also means that a malformed argument is reported before the state of the folder is looked at.
  if (!selection_guard(c, *source, *gen)) return std::nullopt;
  return DecisionArgs{std::move(*source), *gen, *fps,
                      std::move(*manual).value_or(std::vector<std::pair<std::uint64_t, bool>>{})};
}

void cmd_cull_review(CallPtr c) {
  // An empty result means that an answer has already gone out, so the body has nothing more to
  // send.
  const auto a = decision_args(c);
  if (!a) return;
  auto review = cull_cmd::decisions(a->source, a->gen, a->fps, a->manual);
  if (!review) return c->refuse(review.error());
  c->value(records::cull_review_json(*review));
}

// Takes the same arguments as the review, so the page can confirm with the limit and marks it last
// showed. The data folder goes along because confirming also teaches the taste.
void cmd_cull_selection(CallPtr c) {
  const auto a = decision_args(c);
  if (!a) return;
  auto paths = cull_cmd::selection(a->source, a->gen, a->fps, a->manual, c->host->data_dir);
  if (!paths) return c->refuse(paths.error());
  c->value(records::cull_selection_json(*paths));
}

void cmd_cull_photo(CallPtr c) {
  ARG(source, records::path_text(c->args, "source"));
  ARG(gen, records::unsigned_int(c->args, "gen"));
  ARG(idx, records::unsigned_int(c->args, "idx"));
  ARG(zoom, records::opt_bool(c->args, "zoom"));
  ARG(w, records::opt_unsigned(c->args, "w"));
  ARG(h, records::opt_unsigned(c->args, "h"));
  if (!selection_guard(c, source, gen)) return;
  // Limits instead of cutting: 4294967296 cast straight to 32 bits would turn into 0, while here
  // it becomes 4294967295. The fallback serves just the absent value; a 0 that was sent stays 0.
  const auto side = [](std::optional<std::uint64_t> v, std::uint32_t absent) {
    return v ? static_cast<std::uint32_t>(std::min<std::uint64_t>(*v, UINT32_MAX)) : absent;
  };
  on_pool(
      c,
      [source, gen, idx, zoom = zoom.value_or(false), w = side(w, 1600), h = side(h, 1100)] {
        // Several of these can be waiting at once. photo_blocking carries out only the newest
        // waiting request, so an overtaken call ends in one of the refusals below.
        return cull_cmd::photo_blocking(source, gen, idx, zoom, w, h);
      },
      [](CallPtr c, platform_shell::runtime::Joined<std::expected<records::CullPhoto, std::string>> photo) {
        if (!photo) return c->refuse(cull_cmd::kPhotoFailed);
        if (!*photo) return c->refuse(photo->error());
        c->value(records::cull_photo_json(**photo));
      });
}

void cmd_cull_taste_reset(CallPtr c) {
  auto forgotten = cull_cmd::forget_taste(c->host->data_dir);
  if (!forgotten) return c->refuse(forgotten.error());
  c->value("0");
}

// ---------------------------------------------------------------------------------------------
// Preview and user presets

void cmd_preview_photo(CallPtr c) {
  ARG(source, records::path_text(c->args, "source"));
  ARG(gen, records::unsigned_int(c->args, "gen"));
  ARG(req, records::unsigned_int(c->args, "req"));
  ARG(index, records::opt_unsigned(c->args, "index"));
  ARG(look, records::text(c->args, "look"));
  ARG(night, records::opt_bool(c->args, "night"));
  if (!given(source)) return c->refuse(kNotChosen);
  if (c->exporting()) return c->refuse(kExportingPreview);
  auto reading = pasta::current_listing(source, gen, raw_on());
  if (!reading) return c->refuse(reading.error());
  // A request without an index is the first preview. The fact is kept apart because the request is
  // moved into the work, while the completion still has to know it.
  const bool first_preview = !index;
  previa::PreviewRequest request{index, std::move(look), req, night.value_or(false)};
  using Outcome = std::expected<records::PhotoPreview, std::string>;
  on_pool(
      c,
      [r = std::move(*reading), request = std::move(request), cb = preview_callbacks(c->host, req)] {
        return previa::preview_task(request, *r, cb);
      },
      [first_preview](CallPtr c, platform_shell::runtime::Joined<Outcome> out) {
        const fs::path& data_dir = c->host->data_dir;
        if (out && *out) return c->value(records::photo_preview_json(**out));
        if (out) {
          const std::string& sentence = out->error();
          // The wording of the refusal decides: a sentence that names the video card also files a
          // report. Changing such a sentence changes which failures are reported.
          if (sentence.find("placa de vídeo") != std::string::npos) {
            (void)suporte_cmd::create_report(
                data_dir, "gpu", "calibracao", sentence, "", json::object(),
                "A placa de vídeo não respondeu ao preparar as versões das suas fotos.");
          }
          return c->refuse(sentence);
        }
        const std::string& failure = out.error().message;
        // Reached when the work threw instead of returning. For the first preview the line goes
        // through clear_stage, so that a stage marked during the work is not left standing; other
        // previews just log it.
        if (first_preview) {
          main::clear_stage(fmt::format("calibração: interrompida por erro interno | {}", failure));
        } else {
          main::log_line(fmt::format("prévia: interrompida por erro interno | {}", failure));
        }
        // A recorded panic gives a description and a backtrace. Without one, the text of the
        // caught exception serves and the backtrace stays empty.
        const std::optional<main::LastPanic> last = main::last_panic();
        (void)suporte_cmd::create_report(
            data_dir, "panic", "calibracao",
            fmt::format("Erro interno ao preparar as versões: {}", last ? last->description : failure),
            last ? last->backtrace : std::string(), json::object(),
            "O Dravik encontrou um erro interno ao preparar as versões das suas fotos.");
        c->refuse(previa::kInternalFailure);
      });
}

// Answers a preset list, with the store's notice to the page when it has one.
void preset_list_answer(const CallPtr& c, std::string list) {
  // The bus is tested before the notice is taken, so a notice is not used up when there is nowhere
  // to send it. The event goes out ahead of the list.
  if (c->host->emit) {
    if (auto notice = presets::take_notice()) {
      c->host->emit("notice", json{{"kind", "info"}, {"msg", *notice}}.dump());
    }
  }
  c->value(std::move(list));
}

void cmd_presets_list(CallPtr c) { preset_list_answer(c, preset_cmd::list(c->host->data_dir)); }

void cmd_preset_open(CallPtr c) {
  // The limit is tested before the dialog opens, so that nobody picks a file for which there is no
  // room left.
  if (presets::load_index(c->host->data_dir).size() >= presets::kMaxPresets) {
    return c->refuse(preset_cmd::kFullForOpen);
  }
  if (!c->host->pick_file) return c->null();
  platform_shell::DialogOptions options;
  options.title = std::string(preset_cmd::kOpenTitle);
  options.filters.push_back({std::string(preset_cmd::kOpenFilter), {"xmp"}});
  platform_shell::DialogAnswer answer = c->host->pick_file(std::move(options));
  using Opened = std::optional<std::expected<std::string, std::string>>;
  on_pool(
      c,
      [a = std::move(answer)]() mutable -> Opened {
        // Waiting and reading the file share one piece of pool work. No value stands for no
        // choice, while an error inside the value stands for a file that could not be opened as a
        // preset.
        const std::optional<std::string> chosen = a.wait();
        if (!chosen || chosen->empty()) return std::nullopt;
        return preset_cmd::open_file(fs::path(*chosen));
      },
      [](CallPtr c, platform_shell::runtime::Joined<Opened> opened) {
        // Lost work is answered like a cancelled dialog; a file that was refused gets its sentence
        // below.
        if (!opened || !*opened) return c->null();
        const std::expected<std::string, std::string>& editor = **opened;
        if (!editor) return c->refuse(editor.error());
        c->value(*editor);
      });
}

void cmd_preset_edit(CallPtr c) {
  ARG(id, records::text(c->args, "id"));
  auto editor = preset_cmd::edit(c->host->data_dir, id);
  if (!editor) return c->refuse(editor.error());
  c->value(std::move(*editor));
}

void cmd_preset_preview(CallPtr c) {
  ARG(id, records::opt_text(c->args, "id"));
  ARG(adjust, records::adjust(c->args, "adjust"));
  ARG(source, records::path_text(c->args, "source"));
  ARG(index, records::opt_unsigned(c->args, "index"));
  if (!given(source)) return c->refuse(kNotChosen);
  if (c->exporting()) return c->refuse(kExportingPreview);
  auto stored = main::edited_preset(c->host->data_dir, id);
  if (!stored) return c->refuse(stored.error());
  // The adjustments are combined with the stored XMP first, and the recipe is then parsed from the
  // resulting text. A failure in either lookup or adjustment is refused before anything is queued.
  auto text = engine::ajuste::parse(stored->xmp, adjust);
  if (!text) return c->refuse(text.error());
  engine::Recipe recipe = engine::xmp::parse_recipe(*text);
  // A name made of blanks counts as no name and takes the stored one.
  if (engine::text::trim(recipe.name).empty()) recipe.name = stored->name;
  // Worked out here because the capture list below moves the recipe away.
  const bool vireo = recipe.matches_vireo();
  using Outcome = std::expected<std::string, std::string>;
  on_pool(
      c,
      [recipe = std::move(recipe), source = std::move(source), index, vireo,
       flag = c->host->state->exporting]() -> Outcome {
        return previa::preset_preview_task(
            recipe, source, index, vireo, raw_on(), [flag] { return flag->load(); },
            [](const main::ProgressSink& progress) { return main::probe_gpu(progress); });
      },
      [](CallPtr c, platform_shell::runtime::Joined<Outcome> out) {
        if (!out) return c->refuse(previa::kPresetPreviewFailed);
        if (!*out) return c->refuse(out->error());
        c->value(std::move(**out));
      });
}

// `adjust` may be missing here, unlike in the preview and in the save, where its absence is an
// argument error.
void cmd_preset_report(CallPtr c) {
  ARG(id, records::opt_text(c->args, "id"));
  ARG(adjust, records::opt_adjust(c->args, "adjust"));
  auto report = preset_cmd::report(c->host->data_dir, id, adjust);
  if (!report) return c->refuse(report.error());
  c->value(std::move(*report));
}

void cmd_preset_save(CallPtr c) {
  ARG(id, records::opt_text(c->args, "id"));
  ARG(name, records::text(c->args, "name"));
  ARG(adjust, records::adjust(c->args, "adjust"));
  // The save gives back the whole list, so the page gets its refreshed view in the same answer
  // instead of asking for it again.
  auto saved = preset_cmd::save(*c->host->state, c->host->data_dir, id, name, adjust);
  if (!saved) return c->refuse(saved.error());
  preset_list_answer(c, std::move(*saved));
}

void cmd_preset_cancel(CallPtr c) {
  preset_cmd::cancel();
  c->null();
}

void cmd_preset_remove(CallPtr c) {
  ARG(id, records::text(c->args, "id"));
  // The removal gives a list and no error, so this command has no refusal of its own.
  preset_list_answer(c, preset_cmd::remove(*c->host->state, c->host->data_dir, id));
}

void cmd_preset_motor(CallPtr c) {
  ARG(fiel, records::boolean(c->args, "fiel"));
  main::AppState* state = c->host->state;
  // The work has no result to hand over; the completion can only tell whether it ran to its end.
  on_pool(
      c, [state, fiel] { preset_cmd::preset_motor_blocking(*state, fiel); },
      [](CallPtr c, platform_shell::runtime::Joined<void> done) {
        if (!done) return c->refuse(preset_cmd::kMotorFailed);
        c->null();
      });
}

void cmd_preset_send_belvane(CallPtr c) {
  ARG(id, records::text(c->args, "id"));
  // The preset and the service address are both settled before the pool is used, so an unknown id
  // or a missing service is refused without a network attempt.
  auto stored = presets::lookup(c->host->data_dir, id);
  if (!stored) return c->refuse(presets::kGone);
  std::string base = suporte::context(c->host->data_dir).service_base;
  if (base.empty()) return c->refuse(preset_cmd::kSendNoService);
  on_pool(
      c,
      [base = std::move(base), preset = std::move(*stored)] {
        return preset_cmd::send_preset_blocking(base, preset.name, preset.xmp);
      },
      [](CallPtr c, platform_shell::runtime::Joined<std::expected<bool, std::string>> sent) {
        if (!sent) return c->refuse(preset_cmd::kSendFailed);
        if (!*sent) {
          main::log_line(fmt::format("meus presets: envio para o Belvane não foi aceito: {}", sent->error()));
          return c->refuse(sent->error());
        }
        main::log_line("meus presets: um enviado para o Belvane");
        // A false result is not a failure: it has been logged as sent like a true one, and the
        // page is told which of the two it was.
        c->value(**sent ? "true" : "false");
      });
}

// ---------------------------------------------------------------------------------------------
// Batch

// The launcher as the desktop runs it: the program itself as the export worker, the page's
// event bus for the batch's events.
main::Launch desktop_launch(const CallPtr& c) {
  main::Launch launch;
  launch.state = c->host->state;
  launch.how.data_dir = c->host->data_dir;
  // The emit function is copied into the event callback, so the batch can go on sending events
  // after this call has been answered. Without a bus the callback stays unset.
  if (auto emit = c->host->emit) {
    launch.how.events = [emit](std::string_view name, const json& payload) {
      // Uses the settings of json_text for the same reason: a payload with text that is not UTF-8
      // must not throw in the middle of a batch.
      emit(name, payload.dump(-1, ' ', false, json::error_handler_t::replace));
    };
  }
  return launch;
}

void cmd_start_import(CallPtr c) {
  ARG(request, records::start_import(c->args));
  // The launcher and the request are captured by value, so the work depends on neither the body's
  // locals nor the parsed arguments.
  on_pool(
      c, [launch = desktop_launch(c), r = std::move(request)] { return main::start_import_blocking(launch, r); },
      [](CallPtr c, platform_shell::runtime::Joined<std::expected<std::uint64_t, std::string>> out) {
        if (!out) return c->refuse(main::kLaunchFailed);
        if (!*out) return c->refuse(out->error());
        c->value(std::to_string(**out));
      });
}

void cmd_cancel_import(CallPtr c) {
  main::AppState& s = *c->host->state;
  {
    // The lock covers the tests and the store, so another holder cannot swap the flag in between.
    // Both the optional and the pointer in it may be empty, which means there is nothing to
    // cancel. The block ends before the answer, so the lock is not held while responding.
    std::lock_guard hold(s.batch_cancel_lock);
    // Raises a flag and does not wait: the null below says that the request was taken, not that
    // the batch has ended.
    if (s.batch_cancel && *s.batch_cancel) (*s.batch_cancel)->store(true);
  }
  c->null();
}

void cmd_sair_agora(CallPtr c) {
  // Logged first because exit may not come back. The null serves a host without an exit function,
  // or one whose exit returns.
  main::log_line("o programa foi fechado pela pessoa com o lote rodando (confirmou)");
  if (c->host->exit) c->host->exit(0);
  c->null();
}

// ---------------------------------------------------------------------------------------------
// Safe mode, error reports and crash notice

void cmd_seguro_status(CallPtr c) {
  const exportador::SafeState safe = exportador::read_safe_state(c->host->data_dir);
  c->value(records::safe_state_json(safe, main::read_bad_gpu_modes(c->host->data_dir, c->host->version)));
}

void cmd_seguro_desligar(CallPtr c) {
  const fs::path& dir = c->host->data_dir;
  // Safe mode is cleared in three places: the stored state, the remembered GPU mode files and,
  // further down, the running process. Without the last step this run would keep its old level
  // although the files say otherwise.
  exportador::write_safe_state(dir, 0, "");
  for (std::string_view name : {main::kGpuModeFile, main::kBadGpuModesFile, main::kProbedGpuModeFile}) {
    std::error_code ec;
    // The error_code overload does not throw. A file that is not there is no error, and trouble
    // with one file does not keep the loop from the others.
    fs::remove(dir / name, ec);
  }
  engine::process::set_safe_level(0);
  main::log_line("modo seguro desligado pela pessoa");
  // Answers with default values instead of reading the files back.
  c->value(records::safe_state_json({}, {}));
}

void cmd_suporte_pendentes(CallPtr c) {
  const suporte::SupportContext context = suporte::context(c->host->data_dir);
  // Put together by hand because each summary already comes as JSON text; parsing it just to dump
  // it again would gain nothing. With no pending report the answer is `[]`.
  std::string out = "[";
  bool first = true;
  for (const suporte::Pending& p : suporte::list_pending(context.data_dir)) {
    if (!first) out += ',';
    first = false;
    out += suporte::PendingSummary::from_pending(p).to_json();
  }
  c->value(out + "]");
}

std::expected<std::string, std::string> report_text_for(const CallPtr& c, const std::string& id,
                                                        bool include_email) {
  // Shared by the on-screen preview and the saved file, so both texts are built the same way from
  // the same id and e-mail choice.
  const suporte::SupportContext context = suporte::context(c->host->data_dir);
  const auto email = suporte_cmd::account_email(include_email, std::nullopt);
  return suporte::report_text(context.data_dir, id, email);
}

void cmd_suporte_previa(CallPtr c) {
  ARG(id, records::text(c->args, "id"));
  ARG(include_email, records::boolean(c->args, "includeEmail"));
  auto text = report_text_for(c, id, include_email);
  if (!text) return c->refuse(text.error());
  c->value(json_text(*text));
}

void cmd_suporte_enviar(CallPtr c) {
  ARG(id, records::text(c->args, "id"));
  ARG(include_email, records::boolean(c->args, "includeEmail"));
  suporte::SupportContext context = suporte::context(c->host->data_dir);
  if (context.service_base.empty()) return c->refuse(suporte_cmd::kSendNoService);
  const ServiceSettings settings = service_settings();
  std::optional<std::string> contact;
  // An empty address in the settings counts as no contact, so account_email sees an absent value
  // and not an empty text.
  if (!settings.contact_email.empty()) contact = settings.contact_email;
  std::optional<std::string> email = suporte_cmd::account_email(include_email, contact);
  std::optional<std::string> authorization;
  // The token goes along only when an e-mail does: choosing to leave the address out keeps the
  // token back too.
  if (email && !settings.service_token.empty()) authorization = settings.service_token;
  // Noted before the e-mail is moved into the work, since the completion needs it for the log line
  // and the answer.
  const bool has_email = email.has_value();
  on_pool(
      c,
      [context = std::move(context), id, email = std::move(email), authorization = std::move(authorization)] {
        return suporte_cmd::send_report_blocking(context, id, email, authorization);
      },
      [has_email](CallPtr c,
                  platform_shell::runtime::Joined<std::expected<suporte_cmd::ReportAnswer, suporte_cmd::SendFailure>>
                      sent) {
        if (!sent) return c->refuse(suporte_cmd::kSendInternal);
        if (!*sent) return c->refuse(suporte_cmd::send_failure_text(sent->error()));
        main::log_line(suporte_cmd::report_sent_log_line((*sent)->id, has_email));
        c->value(suporte_cmd::report_sent_json(**sent, has_email));
      });
}

void cmd_suporte_salvar(CallPtr c) {
  ARG(id, records::text(c->args, "id"));
  ARG(include_email, records::boolean(c->args, "includeEmail"));
  auto text = report_text_for(c, id, include_email);
  if (!text) return c->refuse(text.error());
  // The id passed the report store's own check above, so it names a file inside the folder.
  const fs::path file = c->host->data_dir / fmt::format("relatorio-{}.json", id);
  {
    // Truncates, so saving the same report again replaces the earlier file.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (out) out.write(text->data(), static_cast<std::streamsize>(text->size()));
    // Closed by hand before the test below, because buffered bytes may be written only now and a
    // full disk may show only here. The destructor would swallow that failure.
    if (out) out.close();
    if (!out) {
      // An error number of 0 would read as success in the sentence, so a general input/output
      // error takes its place.
      const int err = errno != 0 ? errno : EIO;
      main::log_line(fmt::format("suporte: não consegui salvar o relatório: {}",
                                 base::os_error::log_text(err)));
      return c->refuse(fmt::format("Não consegui salvar o arquivo: {}", base::os_error::phrase(err)));
    }
  }
  (void)main::open_in_file_manager(c->host->data_dir);
  // The file exists by now, so its path is answered even if the file manager did not open.
  c->value(json_text(file.string()));
}

void cmd_suporte_descartar(CallPtr c) {
  ARG(id, records::text(c->args, "id"));
  const suporte::SupportContext context = suporte::context(c->host->data_dir);
  suporte::remove_pending(context.data_dir, id);
  main::log_line("relatório de erro descartado pela pessoa (nada foi enviado)");
  c->null();
}

void cmd_suporte_novo(CallPtr c) {
  const suporte::SupportContext context = suporte::context(c->host->data_dir);
  // Earlier reports made on request are dropped before the new one is created, so they do not pile
  // up. Reports of other kinds stay.
  for (const suporte::Pending& p : suporte::list_pending(context.data_dir)) {
    if (p.kind == "manual") suporte::remove_pending(context.data_dir, p.id);
  }
  auto made = suporte_cmd::create_report(context.data_dir, "manual", "manual",
                                         "Relatório pedido por você.", "", json::object(),
                                         "Você pediu um relatório do Dravik para a equipe da Orvane.");
  if (!made) return c->refuse("Não consegui montar o relatório.");
  c->value(suporte::PendingSummary::from_pending(*made).to_json());
}

// Counts for the life of the process and is never set back.
std::atomic<std::uint64_t> g_page_errors{0};

void cmd_suporte_erro_tela(CallPtr c) {
  ARG(message, records::text(c->args, "message"));
  ARG(stack, records::text(c->args, "stack"));
  ARG(source, records::text(c->args, "source"));
  // fetch_add gives the count before the call: the first three see 0, 1 and 2 and are reported,
  // the fourth sees 3 and is answered with null. A page that fails in a loop thus cannot flood the
  // log or the data folder. Arguments are read first, so a malformed call uses up no turn.
  if (g_page_errors.fetch_add(1) >= 3) return c->null();
  // The log gets the shortened message; the report below keeps all of it.
  main::log_line(fmt::format("ERRO NA TELA: {}", short_page_error(message)));
  (void)suporte_cmd::create_report(c->host->data_dir, "ui_error", "tela", message, stack,
                                   json{{"source", source}},
                                   "A tela do Dravik encontrou um erro inesperado.");
  c->null();
}

void cmd_previous_crash(CallPtr c) {
  const std::optional<std::string> stage = c->host->state->take_previous_crash();
  c->value(stage ? json_text(*stage) : "null");
}

// ---------------------------------------------------------------------------------------------
// Version, update and site

void cmd_app_version(CallPtr c) { c->value(json_text(c->host->version)); }

using UpdateOutcome = std::expected<void, std::string>;
// Goes through update::error_text like the updater's own messages, and so is not shown to the page
// as it stands.
constexpr std::string_view kUpdateTaskLost = "the update task ended without a result";

void cmd_update_check(CallPtr c) {
  auto updater = c->host->updater;
  if (!updater) return c->refuse(update::kNoUpdater);
  on_pool(
      c, [updater] { return updater->check(); },
      [](CallPtr c,
         platform_shell::runtime::Joined<
             std::expected<std::optional<platform_net::update::Offer>, platform_net::update::UpdateError>>
             checked) {
        // Three levels are peeled off in order: lost work, a failed check, and a check that found
        // no offer, which is answered with null. Only then is there an offer to describe.
        if (!checked) return c->refuse(update::error_text(kUpdateTaskLost));
        if (!*checked) return c->refuse(update::error_text(checked->error().message));
        if (!**checked) return c->null();
        c->value(update::update_info_json(***checked));
      });
}

// Checks again, downloads and installs; the page hears of every chunk and of the end of the
// download, all from this one thread and so in order.
UpdateOutcome install_blocking(const platform_net::update::Updater& updater, Host* host) {
  // The offer seen by cmd_update_check is not kept anywhere, so the install asks again. Finding
  // none is an error here, although for the check it was a normal answer.
  auto checked = updater.check();
  if (!checked) return std::unexpected(update::error_text(checked.error().message));
  if (!*checked) return std::unexpected(std::string(update::kUpToDate));
  std::uint64_t done = 0;
  auto installed = updater.download_and_install(
      **checked,
      [&](std::uint64_t n, platform_net::Total total) {
        // The callback gives the size of each chunk and the page wants the sum: chunks of 100 and
        // 50 are reported as 100 and then 150.
        done += n;
        json progress = json::object();
        progress["done"] = done;
        // A download of unknown length is sent with a null total, so the page must not count on a
        // percentage.
        progress["total"] = total ? json(*total) : json(nullptr);
        if (host->emit) host->emit("update_progress", progress.dump());
      },
      [&] {
        if (host->emit) host->emit("update_installing", "null");
      });
  if (!installed) return std::unexpected(update::error_text(installed.error().message));
  return {};
}

void cmd_update_install(CallPtr c) {
  // Tested before the updating flag is claimed, so this refusal has nothing to undo.
  if (c->exporting()) return c->refuse(update::kExporting);
  main::AppState* state = c->host->state;
  // The exchange claims the update in one step: of two calls arriving together, one gets false and
  // goes on, the other gets true and is refused. The failure ends below lower the flag again, or
  // no later attempt could start.
  if (state->updating.exchange(true)) return c->refuse(update::kRunning);
  auto updater = c->host->updater;
  if (!updater) {
    state->updating.store(false);
    return c->refuse(update::kNoUpdater);
  }
  Host* host = c->host;
  on_pool(
      c, [updater, host] { return install_blocking(*updater, host); },
      [state](CallPtr c, platform_shell::runtime::Joined<UpdateOutcome> outcome) {
        if (!outcome || !*outcome) {
          // Lowered before the refusal goes out, so that a retry sent on its arrival is not turned
          // away as already running.
          state->updating.store(false);
          return c->refuse(outcome ? outcome->error() : update::error_text(kUpdateTaskLost));
        }
        // The program ends here for the new one to start; the page gets no answer.
        if (c->host->restart) c->host->restart();
      });
}

void cmd_open_site(CallPtr c) {
  ARG(url, records::text(c->args, "url"));
  auto opened = main::open_site(url);
  if (!opened) return c->refuse(opened.error());
  c->null();
}

// ---------------------------------------------------------------------------------------------
// Self tests

void write_whole(const fs::path& file, std::string_view text) {
  // Replaces what the file held. A file that cannot be opened is passed over without word to the
  // caller.
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (out) out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

void cmd_selftest_note(CallPtr c) {
  ARG(text, records::text(c->args, "json"));
  // The variable holds the path of the final report, and this note goes beside it: with
  // `/tmp/r.json` it is written to `/tmp/r.json.fase1`. Without the variable nothing is written.
  if (auto report = base::env::get("QUELDAR_SELFTEST")) {
    write_whole(fmt::format("{}.fase1", *report), text);
  }
  c->null();
}

void cmd_selftest_report(CallPtr c) {
  ARG(text, records::text(c->args, "json"));
  // Written before exit is asked for, as exit may not return. The function closes the file on
  // leaving, so the text is out by then.
  if (auto report = base::env::get("QUELDAR_SELFTEST")) write_whole(*report, text);
  if (c->host->exit) c->host->exit(0);
  c->null();
}

// One row of the command table. The name is a view of a string literal and the body a plain
// function pointer, which lets the whole table be a compile-time constant.
struct Entry {
  std::string_view name;
  Runs runs;
  Body body;
};

constexpr Runs kNow = Runs::Now;
constexpr Runs kTask = Runs::Task;
// dispatch treats this like kTask and spawns a task for both; the difference is visible to callers
// of route. Rows marked kPool have bodies that pass work to on_pool, rows marked kTask do all of
// it inside the task.
constexpr Runs kPool = Runs::TaskPool;

// The names are what the page sends, so renaming one breaks its callers. A kNow body holds up the
// thread that called dispatch until it returns, which is why waiting for dialogs, network or photo
// work belongs in a pool row. The array takes its size from the rows, so adding one needs no count
// changed.
constexpr std::array kTable{
    Entry{"pick_folder", kPool, cmd_pick_folder},
    Entry{"count_photos", kPool, cmd_count_photos},
    Entry{"folder_info", kPool, cmd_folder_info},
    Entry{"photo_thumbs", kPool, cmd_photo_thumbs},
    Entry{"reveal_folder", kNow, cmd_reveal_folder},
    Entry{"reveal_log", kNow, cmd_reveal_log},
    Entry{"corrida_analyze", kPool, cmd_corrida_analyze},
    Entry{"corrida_status", kNow, cmd_corrida_status},
    Entry{"corrida_layout", kPool, cmd_corrida_layout},
    Entry{"corrida_override", kNow, cmd_corrida_override},
    Entry{"corrida_override_remove", kNow, cmd_corrida_override_remove},
    Entry{"corrida_override_clear", kNow, cmd_corrida_override_clear},
    Entry{"light_pick_reference", kPool, cmd_light_pick_reference},
    Entry{"cull_prepare", kPool, cmd_cull_prepare},
    Entry{"cull_start", kTask, cmd_cull_start},
    Entry{"cull_status", kNow, cmd_cull_status},
    Entry{"cull_cancel", kNow, cmd_cull_status},
    Entry{"cull_layout", kTask, cmd_cull_layout},
    Entry{"cull_review", kTask, cmd_cull_review},
    Entry{"cull_selection", kTask, cmd_cull_selection},
    Entry{"cull_photo", kPool, cmd_cull_photo},
    Entry{"cull_taste_reset", kTask, cmd_cull_taste_reset},
    Entry{"preview_photo", kPool, cmd_preview_photo},
    Entry{"presets_list", kNow, cmd_presets_list},
    Entry{"preset_open", kPool, cmd_preset_open},
    Entry{"preset_edit", kNow, cmd_preset_edit},
    Entry{"preset_preview", kPool, cmd_preset_preview},
    Entry{"preset_report", kNow, cmd_preset_report},
    Entry{"preset_save", kNow, cmd_preset_save},
    Entry{"preset_remove", kNow, cmd_preset_remove},
    Entry{"preset_cancel", kNow, cmd_preset_cancel},
    Entry{"preset_motor", kPool, cmd_preset_motor},
    Entry{"preset_send_belvane", kPool, cmd_preset_send_belvane},
    Entry{"start_import", kPool, cmd_start_import},
    Entry{"cancel_import", kNow, cmd_cancel_import},
    Entry{"sair_agora", kNow, cmd_sair_agora},
    Entry{"seguro_status", kNow, cmd_seguro_status},
    Entry{"seguro_desligar", kNow, cmd_seguro_desligar},
    Entry{"suporte_pendentes", kNow, cmd_suporte_pendentes},
    Entry{"suporte_previa", kNow, cmd_suporte_previa},
    Entry{"suporte_enviar", kPool, cmd_suporte_enviar},
    Entry{"suporte_salvar", kNow, cmd_suporte_salvar},
    Entry{"suporte_descartar", kNow, cmd_suporte_descartar},
    Entry{"suporte_novo", kNow, cmd_suporte_novo},
    Entry{"suporte_erro_tela", kNow, cmd_suporte_erro_tela},
    Entry{"previous_crash", kNow, cmd_previous_crash},
    Entry{"app_version", kNow, cmd_app_version},
    Entry{"update_check", kPool, cmd_update_check},
    Entry{"update_install", kPool, cmd_update_install},
    Entry{"open_site", kNow, cmd_open_site},
    Entry{"selftest_note", kNow, cmd_selftest_note},
    Entry{"selftest_report", kNow, cmd_selftest_report},
};

// Built from the table at compile time, so the list cannot drift from it and command_names can
// return a span without owning anything.
constexpr auto kNames = [] {
  std::array<std::string_view, kTable.size()> names{};
  for (std::size_t i = 0; i < kTable.size(); ++i) names[i] = kTable[i].name;
  return names;
}();

// An exact match, first row wins: a second row with the same name would never be reached. The
// pointer leads into the constant table and stays valid for the whole run.
const Entry* find_entry(std::string_view name) {
  for (const Entry& e : kTable) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

}  // namespace

// Tells where a command would run without running it; no value means the name is unknown.
std::optional<Runs> route(std::string_view name) {
  const Entry* e = find_entry(name);
  if (e == nullptr) return std::nullopt;
  return e->runs;
}

std::span<const std::string_view> command_names() { return kNames; }

// False means the name is unknown and the responder was not called, so the caller still owes the
// page an answer. True means the call was taken: for a kNow command the body has already run, for
// the others the answer may come later and from another thread.
bool dispatch(Host& host, std::string command, std::string_view args_json, Responder respond) {
  const Entry* e = find_entry(command);
  if (e == nullptr) return false;
  auto call = std::make_shared<Call>();
  call->host = &host;
  call->command = std::move(command);
  // Parsed before returning, because `args_json` is a view whose text may be gone when a spawned
  // task starts.
  call->args = records::parse_args(args_json);
  call->respond = std::move(respond);
  if (e->runs == Runs::Now) {
    guarded(call, [&] { e->body(call); });
  } else {
    // The task takes the call and a copy of the function pointer, and nothing by reference, since
    // the locals here are gone by the time it runs.
    host.runtime->spawn([body = e->body, call = std::move(call)]() mutable {
      guarded(call, [&] { body(call); });
    });
  }
  return true;
}

platform_shell::CommandHandler shell_handler(std::shared_ptr<Host> host) {
  // The handler owns a share of the host and so keeps it alive for as long as the shell keeps the
  // handler.
  return [host](platform_shell::Invocation& inv) {
    // The answer may come after this handler has returned and `inv` is gone, so the reply moves
    // into shared storage. Sharing it also lets the unknown-command path below take it back. The
    // command name is copied for the same reason.
    auto reply = std::make_shared<platform_shell::Reply>(std::move(inv.reply));
    const std::string command = inv.command;
    auto respond = [reply, command](Answer a) {
      switch (a.kind) {
        case Answer::Kind::Value: reply->resolve(std::move(a.text)); break;
        case Answer::Kind::Refusal: reply->refuse(std::move(a.text)); break;
        case Answer::Kind::ArgumentError: reply->argument_error(command, a.key, a.text); break;
      }
    };
    // dispatch gets its own copy of the command text, so `inv` still has its name when the shell
    // takes over.
    if (dispatch(*host, inv.command, inv.args, std::move(respond))) return true;
    // Not ours: hand the reply back so the shell answers with its unknown-command error.
    inv.reply = std::move(*reply);
    return false;
  };
}

// ---------------------------------------------------------------------------------------------

bool raw_on() { return engine::pipeline::raw_enabled(); }

// Lists the folder directly, without going through the import slot that folder_info_blocking uses.
std::uint64_t count_photos(std::string_view source) {
  if (!given(source)) return 0;
  return engine::pipeline::list_photos(fs::path(std::string(source)), raw_on()).photos.size();
}

records::FolderInfo folder_info_blocking(std::string_view source) {
  // Read once, so the listing and the setting reported with it agree even if the setting changes
  // meanwhile.
  const bool raw = raw_on();
  const pasta::Reading r = pasta::read(pasta::import_slot(), source, raw);
  std::error_code ec;
  // Photos in the listing prove that the folder is there. The disk is asked again only when there
  // are none, to tell an empty folder from a missing one; an error while asking counts as missing.
  const bool there = !r->photos.empty() || fs::is_directory(fs::path(std::string(source)), ec);
  return records::FolderInfo{r->gen, r->photos.size(), r->raw, r->jpeg, r->pares, raw, r->raw_fora, there};
}

fs::path dialog_start_folder(std::string_view start) {
  fs::path p(std::string{start});
  // Climbs to the nearest directory that still exists: for `/a/b/c` with only `/a` left on disk it
  // tries `/a/b/c`, then `/a/b`, and returns `/a`.
  while (!p.empty()) {
    std::error_code ec;
    if (fs::is_directory(p, ec)) return p;
    // A bare root has nothing above it. This test and the comparison with the parent below both
    // keep the loop from running forever.
    if (!p.has_relative_path()) break;
    fs::path parent = p.parent_path();
    if (parent == p) break;
    p = std::move(parent);
  }
  // Nothing on the way up exists, or the text was empty; cmd_pick_folder then passes an empty
  // start folder to the dialog.
  return {};
}

std::string short_page_error(std::string_view message) {
  if (message.size() <= 300) return std::string(message);
  // The limit is in bytes, so the cut may fall inside a UTF-8 character. The loop steps back over
  // continuation bytes: an `é` stored in bytes 299 and 300 moves the cut from 300 to 299 and is
  // dropped whole. Byte 300 can be read because shorter messages have already returned.
  std::size_t end = 300;
  while (end > 0 && (static_cast<unsigned char>(message[end]) & 0xC0) == 0x80) --end;
  return std::string(message.substr(0, end)) + "…";
}

}  // namespace app::dispatch
