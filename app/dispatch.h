// The program's one command handler. The page names a command and passes one JSON object of
// arguments; this table says which names exist, how each one runs (to its end before the
// handler returns, as a task of the asynchronous runtime, or as a task whose heavy or waiting
// part goes to the blocking pool) and what it answers: a JSON value, a Portuguese refusal the
// page shows unchanged, or the shell's argument error for the first missing or mistyped key.
// The handler owns no state; everything it touches lives in the application state, the folder
// lists, the folder reading cache and the data folder. Commands whose work arrives with later
// parts of the program are in the table with their arguments and refuse with a sentence saying
// so, so the page never meets an unknown name.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/records.h"
#include "app/main/state.h"
#include "platform/shell/runtime.h"
#include "platform/shell/shell.h"

namespace platform_net::update {
class Updater;
}

namespace app::dispatch {

// How one command runs.
enum class Runs { Now, Task, TaskPool };

// The table's entry for `name` (exact, case-sensitive), or none.
std::optional<Runs> route(std::string_view name);

// Every name of the table, in the table's order.
std::span<const std::string_view> command_names();

struct Answer {
  enum class Kind { Value, Refusal, ArgumentError } kind = Kind::Value;
  std::string text;  // the JSON value, the sentence, or the argument error's detail
  std::string key;   // the refused argument (argument errors only)
  friend bool operator==(const Answer&, const Answer&) = default;
};

// What the commands reach of the program around them. The desktop builds it on the shell; tests
// give their own.
struct Host {
  main::AppState* state = nullptr;
  platform_shell::runtime::Runtime* runtime = nullptr;
  std::filesystem::path data_dir;
  std::string version;
  std::function<void(std::string_view event, std::string payload_json)> emit;
  std::function<void(int code)> exit;
  std::function<platform_shell::DialogAnswer(platform_shell::DialogOptions)> pick_folder;
  std::function<platform_shell::DialogAnswer(platform_shell::DialogOptions)> pick_file;
  // The self-updater built from the settings (none: this build does not update itself) and what
  // ends the program for the installed version to start.
  std::shared_ptr<const platform_net::update::Updater> updater;
  std::function<void()> restart;
};

using Responder = std::function<void(Answer)>;

// Runs one command: true for a name of the table (answered, or a task started that will
// answer), false for any other name, which is then not answered. An exception escaping a body or
// the completion of its pool work is logged and answered with kInternalFailure, unless the
// command had answered already.
bool dispatch(Host& host, std::string command, std::string_view args_json, Responder respond);

// The handler for the shell: dispatches an invocation on `host`, answering through its reply.
platform_shell::CommandHandler shell_handler(std::shared_ptr<Host> host);

// ---------------------------------------------------------------------------------------------
// Pieces the commands are built from.

inline constexpr std::string_view kNotChosen =
    "Essa pasta não foi escolhida no Dravik. Escolha a pasta de importação de novo.";
inline constexpr std::string_view kExportingWait =
    "As fotos estão sendo exportadas. Espere a exportação terminar.";
inline constexpr std::string_view kExportingPreview =
    "As fotos estão sendo exportadas. A prévia volta quando a exportação terminar.";
inline constexpr std::string_view kFolderReadFailed = "Erro interno ao ler a pasta de importação.";
// `reveal_folder` on a folder the program handed out, gone since; {} is where it was.
inline constexpr std::string_view kFolderGone =
    "Não consegui abrir a pasta: ela não existe mais. Ela ficava em {}.";
// The answer of a command whose body or completion failed unexpectedly.
inline constexpr std::string_view kInternalFailure = "Erro interno ao atender esse pedido. Tente de novo.";

// The raw-reading switch.
bool raw_on();

// The number of photos of a folder the program handed to the page; 0 for any other path.
std::uint64_t count_photos(std::string_view source);

// The folder-reading step of `folder_info`.
records::FolderInfo folder_info_blocking(std::string_view source);

// The starting folder of a dialog: `start` itself or its nearest existing folder above; empty
// when there is none.
std::filesystem::path dialog_start_folder(std::string_view start);

// At most 300 bytes of `message`, cut on a character boundary and followed by "…" when cut.
std::string short_page_error(std::string_view message);

}  // namespace app::dispatch
