// Support reports: what the program keeps about a failure so that the person can read it, save
// it, or send it to the maker. A report is one JSON file `pendente-<id>.json` in the folder
// `relatorios` of the data folder; the folder is the whole store (no index, nothing in memory),
// holding at most 12 reports none older than 30 days, and at most one per failure (named by a
// fingerprint of its first message line). Every free text that enters a report is scrubbed
// first: folder paths, photo names, user names, e-mail addresses and secrets become fixed
// placeholders ("<pasta>", "foto-....jpg", "<usuario>", "<e-mail>", "<segredo>").
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace app::suporte {

namespace fs = std::filesystem;

// One stored report.
struct Pending {
  std::string id;
  std::uint64_t created_ms = 0;
  std::string kind;
  std::string stage;
  std::string summary;
  std::string fingerprint;  // 16 lower-case hex digits
  nlohmann::json payload;

  // The record of one entry of the report folder: the file's name must begin with "pendente-"
  // and its content decode; none otherwise (the file is left alone).
  static std::optional<Pending> read_file(const fs::directory_entry& entry);
};

// What the page is told about one stored report.
struct PendingSummary {
  std::string id;
  std::string kind;
  std::string stage;
  std::string summary;
  std::uint64_t created_ms = 0;

  static PendingSummary from_pending(const Pending& pending);
  // {"id","kind","stage","summary","created_ms"} in that order.
  std::string to_json() const;
};

// What a report's creator hands to the builder.
struct ReportRequest {
  std::string kind;
  std::string stage;
  std::string message;
  std::string stack;
  std::string summary;
  nlohmann::json context;
  nlohmann::json system;
};

// Built afresh for every report operation.
struct SupportContext {
  std::string version;
  fs::path data_dir;
  std::string service_base;
  std::string install_id;
  fs::path log_path;
  std::string product = "dravik";
};

inline constexpr std::size_t kMaxReports = 12;
inline constexpr std::uint64_t kMaxAgeMs = 2'592'000'000;  // 30 days
// The refusal of every operation on a report that is gone.
inline constexpr std::string_view kReportGone = "Esse relatório não existe mais.";

// ---------------------------------------------------------------------------------------------
// The store

// An id handed in from outside: 1 to 32 ASCII letters or digits.
bool id_ok(std::string_view id);
// relatorios/pendente-<id>.json in the data folder; none for an id that fails id_ok, a second
// guard behind the callers' own check.
std::optional<fs::path> pending_path(const fs::path& data_dir, std::string_view id);
// A report file's content: the seven members in any order (unknown ones skipped) or an array of
// the seven values in order; none for a missing or repeated member, a wrong type, bad JSON or
// anything after the value.
std::optional<Pending> read_report_record(std::span<const std::uint8_t> bytes);
// The record's file text: members in fixed order, compact, payload objects in name order.
std::string record_text(const Pending& pending);

// The next entry of a folder listing that holds a report; none at the end (or without listing).
std::optional<Pending> read_pending_entry(std::optional<fs::directory_iterator>& listing);

// Every stored report, newest first; reports older than 30 days are deleted on the way.
std::vector<Pending> list_pending(const fs::path& data_dir);
std::optional<Pending> load_pending(const fs::path& data_dir, std::string_view id);
void remove_pending(const fs::path& data_dir, std::string_view id);

// ---------------------------------------------------------------------------------------------
// The builder

// Home folders (USERPROFILE, HOME) and login names (USERNAME, USER, LOGNAME, then the password
// database's name for this user) that reports must not show.
std::vector<std::string> user_names();
// The same with the password database's name for this user given (none: not known).
std::vector<std::string> user_names_with(const std::optional<std::string>& password_name);
// The text itself when it has at most n bytes, else "…" and its last bytes from position
// length - n on (moved forward to a character boundary).
std::string keep_tail(std::string_view text, std::size_t n);
// The text itself when it has at most n bytes, else its longest prefix of at most n bytes that
// ends at a character boundary, followed by "…".
std::string cap(std::string_view text, std::size_t n);
// 16 hex digits naming a failure: kind, stage and the first message line with digits and ASCII
// capitals folded.
std::string fingerprint(std::string_view kind, std::string_view stage, std::string_view message);
// Stores a new report; none when one of the same failure is pending or the file cannot be written.
std::optional<Pending> build_report_dir(const SupportContext& context,
                                        const ReportRequest& request);

// ---------------------------------------------------------------------------------------------
// Texts that leave the store

// The payload with the account e-mail, shortened (log tail first, then stack) to 56,000 bytes of
// compact JSON when it can be.
nlohmann::json payload_to_send(const Pending& pending, const std::optional<std::string>& email);
// The indented text the preview shows and the save command writes, or kReportGone.
std::expected<std::string, std::string> report_text(const fs::path& data_dir, std::string_view id,
                                                    const std::optional<std::string>& email);

// ---------------------------------------------------------------------------------------------
// Scrubbing

std::string scrub(std::string_view text, std::span<const std::string> user_names);
std::string scrub_paths(std::string_view text);
std::string scrub_tokens(std::string_view text);
void scrub_token(std::string word, std::string& out);
std::string scrub_user_names(std::string_view text, std::span<const std::string> user_names);
std::string scrub_user_folders(std::string_view text);
std::string scrub_emails(std::string_view text);
std::string scrub_secrets(std::string_view text);
// The last `max_bytes` bytes of a log file (the whole file when it is shorter) as text, each
// maximal ill-formed subsequence replaced by U+FFFD (a character cut at their start counts as
// one); none on error. Only those bytes are read, so the cost does not grow with the file. Lines
// appended meanwhile are left out; a log cut, replaced or removed while it is read is read again,
// once, and gives none when it changes under that reading too.
std::optional<std::string> read_tail_lossy(const fs::path& path, std::size_t max_bytes);

// For tests: called with the log's path each time the end of a log generation has been read, on
// the reading thread, before the reader asks whether the log changed meanwhile. Empty: none.
void on_log_read_for_tests(std::function<void(const fs::path&)> hook);

}  // namespace app::suporte
