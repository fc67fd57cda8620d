// ONNX Runtime, reached at run time: the shared library libonnxruntime.so.1 is opened with dlopen
// on first use (never linked), its C API table is taken at API version 17 through our own
// declarations of the few entries called, and those entries are offered here as owned handles
// and functions that give a value or the runtime's error text. The library is looked for in two
// fixed places, in this order: beside the executable (the installed program ships it there), and
// the build tree's third_party/onnxruntime/ folder (where scripts/setup puts it, and where test
// and benchmark executables find it). Loading happens once per process; when the library is
// missing or unusable the failure text is kept and handed to every later caller, never retried.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform_onnx {

// The C API version our declarations follow.
inline constexpr std::uint32_t kApiVersion = 17;

// Opaque runtime objects; only pointers to them exist.
struct OrtEnv;
struct OrtSessionOptions;
struct OrtSession;
struct OrtValue;

namespace detail {
struct ReleaseEnv { void operator()(OrtEnv* p) const noexcept; };
struct ReleaseSessionOptions { void operator()(OrtSessionOptions* p) const noexcept; };
struct ReleaseSession { void operator()(OrtSession* p) const noexcept; };
struct ReleaseValue { void operator()(OrtValue* p) const noexcept; };
}  // namespace detail

struct Env {
  std::unique_ptr<OrtEnv, detail::ReleaseEnv> handle;
};

struct SessionOptions {
  std::unique_ptr<OrtSessionOptions, detail::ReleaseSessionOptions> handle;
};

// An inference session; one thread runs it at a time.
struct Session {
  std::unique_ptr<OrtSession, detail::ReleaseSession> handle;
};

// A float tensor made by a run; `data` points into the runtime's own storage and lives as long
// as the tensor.
struct Tensor {
  std::unique_ptr<OrtValue, detail::ReleaseValue> handle;
  std::span<const float> data;
  std::vector<std::int64_t> shape;
};

// The places searched for the library, in order.
std::vector<std::filesystem::path> library_places();

// Opens the library and takes its API table, once per process; afterwards the kept outcome. The
// failure text names the place tried and the loader's reason.
std::expected<void, std::string> load();

// The library's own version text, such as "1.20.1", or the load failure.
std::expected<std::string, std::string> version();

// The runtime's environment at its default logging level, named `log_id`.
std::expected<Env, std::string> create_env(std::string_view log_id);

std::expected<SessionOptions, std::string> create_session_options();

// Threads of one operator; 0 lets the runtime choose. Counts above the C API's int range are
// taken as its largest value.
std::expected<void, std::string> set_intra_op_threads(SessionOptions& options,
                                                      std::uint32_t threads);

// Adds the DirectML execution provider on the default adapter. Linux builds of the runtime have
// none, so this gives the runtime's refusal text there.
std::expected<void, std::string> append_directml(SessionOptions& options);

// A session over a model held in memory; the runtime keeps no reference to `model` afterwards.
std::expected<Session, std::string> create_session(const Env& env,
                                                   std::span<const std::byte> model,
                                                   const SessionOptions& options);

// The name of a session's input or output at `index` (0 is the first), or the runtime's refusal
// (an index past the last, for one).
std::expected<std::string, std::string> input_name(const Session& session, std::size_t index);
std::expected<std::string, std::string> output_name(const Session& session, std::size_t index);

// Runs a session with one float input and fetches one output, which must be a float tensor.
// `input` must hold exactly the product of `shape`.
std::expected<Tensor, std::string> run(Session& session, const std::string& input_name,
                                       std::span<const float> input,
                                       std::span<const std::int64_t> shape,
                                       const std::string& output_name);

}  // namespace platform_onnx
