/*
 * Opens the ONNX Runtime library once per process and turns numbered slots of its C function table
 * into calls that return owned handles or error text. Each public call starts with runtime(),
 * whose first use opens the library and whose kept outcome, table or failure text, serves every
 * later one. A null status from the C API means success; a non-null one is owned here and goes
 * through take_message, which copies its text and releases it. Callers create an environment and
 * options first, then a session, then call run; the deleters go back through the same table to
 * free what was made.
 */
#include "platform/onnx/onnx.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <mutex>
#include <optional>
#include <system_error>

#include <fmt/core.h>

#include "platform/onnx/testing.h"

namespace platform_onnx {

// These types stay incomplete: the code holds pointers to them and hands those back to the
// runtime. OrtRunOptions appears just in the signature of the run entry, where null is passed.
struct OrtStatus;
struct OrtMemoryInfo;
struct OrtRunOptions;
struct OrtTensorTypeAndShapeInfo;
struct OrtAllocator;

namespace {

// Our declarations of the C API. The table returned by GetApi is an array of function pointers,
// each entry at a fixed position that only ever grows by appending; the positions below are the
// ones of the entries this layer calls. On Linux every entry uses the plain C calling convention.
using AnyFn = void (*)();

// Each value is an index into the table, so kCreateEnv = 3 is its fourth pointer. The compiler
// cannot check these numbers: a wrong one would call another function through a mismatched
// signature.
enum Slot : std::size_t {
  kGetErrorMessage = 2,
  kCreateEnv = 3,
  kCreateSessionFromArray = 8,
  kRun = 9,
  kCreateSessionOptions = 10,
  kSetIntraOpNumThreads = 24,
  kSessionGetInputName = 36,
  kSessionGetOutputName = 37,
  kCreateTensorWithDataAsOrtValue = 49,
  kIsTensor = 50,
  kGetTensorMutableData = 51,
  kGetTensorElementType = 60,
  kGetDimensionsCount = 61,
  kGetDimensions = 62,
  kGetTensorShapeElementCount = 64,
  kGetTensorTypeAndShape = 65,
  kCreateCpuMemoryInfo = 69,
  kAllocatorFree = 76,
  kGetAllocatorWithDefaultOptions = 78,
  kReleaseEnv = 92,
  kReleaseStatus = 93,
  kReleaseMemoryInfo = 94,
  kReleaseSession = 95,
  kReleaseValue = 96,
  kReleaseTensorTypeAndShapeInfo = 99,
  kReleaseSessionOptions = 100,
  kGetExecutionProviderApi = 195,
};

// Enumeration values of the C API (plain C enums, int-sized).
constexpr int kLoggingWarning = 2;
// Used in both directions: it declares the element type of the input tensor, and the element type
// of an output is compared with it.
constexpr int kElementFloat = 1;
constexpr int kArenaAllocator = 1;
constexpr int kMemTypeDefault = 0;

using Status = OrtStatus*;
using GetErrorMessageFn = const char* (*)(const OrtStatus*);
using CreateEnvFn = Status (*)(int, const char*, OrtEnv**);
using CreateSessionFromArrayFn = Status (*)(const OrtEnv*, const void*, std::size_t,
                                            const OrtSessionOptions*, OrtSession**);
using RunFn = Status (*)(OrtSession*, const OrtRunOptions*, const char* const*,
                         const OrtValue* const*, std::size_t, const char* const*, std::size_t,
                         OrtValue**);
using CreateSessionOptionsFn = Status (*)(OrtSessionOptions**);
using SessionGetNameFn = Status (*)(const OrtSession*, std::size_t, OrtAllocator*, char**);
using AllocatorFreeFn = Status (*)(OrtAllocator*, void*);
using GetAllocatorWithDefaultOptionsFn = Status (*)(OrtAllocator**);
using SetIntraOpNumThreadsFn = Status (*)(OrtSessionOptions*, int);
using CreateTensorWithDataFn = Status (*)(const OrtMemoryInfo*, void*, std::size_t,
                                          const std::int64_t*, std::size_t, int, OrtValue**);
using IsTensorFn = Status (*)(const OrtValue*, int*);
using GetTensorMutableDataFn = Status (*)(OrtValue*, void**);
using GetTensorElementTypeFn = Status (*)(const OrtTensorTypeAndShapeInfo*, int*);
using GetDimensionsCountFn = Status (*)(const OrtTensorTypeAndShapeInfo*, std::size_t*);
using GetDimensionsFn = Status (*)(const OrtTensorTypeAndShapeInfo*, std::int64_t*, std::size_t);
using GetTensorShapeElementCountFn = Status (*)(const OrtTensorTypeAndShapeInfo*, std::size_t*);
using GetTensorTypeAndShapeFn = Status (*)(const OrtValue*, OrtTensorTypeAndShapeInfo**);
using CreateCpuMemoryInfoFn = Status (*)(int, int, OrtMemoryInfo**);
using ReleaseEnvFn = void (*)(OrtEnv*);
using ReleaseStatusFn = void (*)(OrtStatus*);
using ReleaseMemoryInfoFn = void (*)(OrtMemoryInfo*);
using ReleaseSessionFn = void (*)(OrtSession*);
using ReleaseValueFn = void (*)(OrtValue*);
using ReleaseTensorTypeAndShapeInfoFn = void (*)(OrtTensorTypeAndShapeInfo*);
using ReleaseSessionOptionsFn = void (*)(OrtSessionOptions*);
using GetExecutionProviderApiFn = Status (*)(const char*, std::uint32_t, const void**);

// The DirectML provider's own table; its first entry appends the provider for one adapter.
using AppendDmlFn = Status (*)(OrtSessionOptions*, int);

// The one exported symbol hands out a pair of entries: GetApi, then GetVersionString.
struct ApiBase {
  // The two members are read straight from the library's memory, so their order and pointer types
  // are part of the binary interface and must not be rearranged.
  const AnyFn* (*get_api)(std::uint32_t version);
  const char* (*get_version_string)();
};

// The outcome of a successful load. A null table exists just while open_runtime fills the object;
// one that has been returned has a usable table.
struct Runtime {
  const AnyFn* table = nullptr;
  std::string version;

  // Casts the stored pointer back to its real signature before the call. Fn has to be the alias
  // that belongs to the slot, and there is no bounds or null check, so the slot must exist in the
  // table of the requested API version.
  template <class Fn>
  Fn entry(Slot slot) const {
    return reinterpret_cast<Fn>(table[slot]);
  }
};

// Guards the two variables below, which settle the race between choosing a library for tests and
// the first load.
std::mutex g_override_mutex;
std::optional<std::filesystem::path> g_override;
// Set when a load begins, not when it succeeds, so it is true after a failed attempt as well.
bool g_loaded = false;

// Follows the kernel's link to the running binary, which does not depend on the working directory
// or on how the program was started. An empty path means that the link could not be read.
std::filesystem::path executable_dir() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe.parent_path();
}

// Picks a path, opens it, checks that it exports the expected entry point, then asks for the
// function table. It runs once, from the static in runtime(), so its result or its failure text is
// final for the process.
std::expected<Runtime, std::string> open_runtime() {
  std::vector<std::filesystem::path> places;
  {
    // Marking the load as begun and reading the override happen under one lock. An override is
    // therefore either seen here or refused by use_library, never accepted and then ignored.
    std::lock_guard lock(g_override_mutex);
    g_loaded = true;
    if (g_override) places.push_back(*g_override);
  }
  // An override replaces the usual places altogether; if its file is absent there is no fallback
  // to them.
  if (places.empty()) places = library_places();

  // Only a complete path reaches dlopen, so the loader's search path never picks the library.
  const std::filesystem::path* found = nullptr;
  // The first regular file wins. If it then fails to open or lacks the API version, the next place
  // is not tried. The error_code overload makes an absent file read as false instead of throwing.
  for (const auto& place : places) {
    std::error_code ec;
    if (!place.empty() && std::filesystem::is_regular_file(place, ec)) {
      found = &place;
      break;
    }
  }
  if (!found) {
    std::string tried;
    for (const auto& place : places) {
      if (!tried.empty()) tried += ", ";
      tried += place.string();
    }
    return std::unexpected(fmt::format("ONNX Runtime library not found (looked for {})", tried));
  }

  // RTLD_NOW resolves function symbols at once, so an unresolved one fails here with a message
  // instead of in the middle of a later call. RTLD_LOCAL keeps the library's symbols from serving
  // libraries loaded afterwards.
  void* lib = dlopen(found->c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    // Reading dlerror also clears it, so the text is fetched once and kept; a second call could
    // give null.
    const char* why = dlerror();
    return std::unexpected(fmt::format("cannot load ONNX Runtime from {}: {}", found->string(),
                                       why ? why : "unknown loader error"));
  }
  using GetApiBaseFn = const ApiBase* (*)();
  auto get_base = reinterpret_cast<GetApiBaseFn>(dlsym(lib, "OrtGetApiBase"));
  // A symbol that was not found leaves base null, and the test below then covers both that case
  // and incomplete entries.
  const ApiBase* base = get_base ? get_base() : nullptr;
  if (!base || !base->get_api || !base->get_version_string) {
    dlclose(lib);
    return std::unexpected(
        fmt::format("{} is not ONNX Runtime: OrtGetApiBase is missing", found->string()));
  }
  const char* version = base->get_version_string();
  Runtime rt;
  // Copied into a string before the table is requested, because the failure text below still needs
  // it after dlclose has unmapped the library's own characters.
  rt.version = version ? version : "";
  rt.table = base->get_api(kApiVersion);
  if (!rt.table) {
    dlclose(lib);
    return std::unexpected(fmt::format("ONNX Runtime {} from {} does not offer C API version {}",
                                       rt.version, found->string(), kApiVersion));
  }
  // The library stays loaded for the life of the process: sessions and environments point into it.
  return rt;
}

// The function-local static is initialised once even when several threads arrive together; the
// others wait for the first. Callers get a reference that stays valid, holding either the table or
// the failure text.
const std::expected<Runtime, std::string>& runtime() {
  static const std::expected<Runtime, std::string> rt = open_runtime();
  return rt;
}

// The runtime's text for a failed call; the status is released.
std::string take_message(const Runtime& rt, OrtStatus* status) {
  // The message belongs to the status, so it is copied before the status is released. Call this
  // once per status; the pointer is dead afterwards.
  const char* msg = rt.entry<GetErrorMessageFn>(kGetErrorMessage)(status);
  std::string text = (msg && *msg) ? msg : "ONNX Runtime failed without a message";
  rt.entry<ReleaseStatusFn>(kReleaseStatus)(status);
  return text;
}

// Owned objects of the runtime that never leave this file.
struct MemoryInfoRelease {
  // unique_ptr does not call its deleter for a null pointer, so p is never null when it comes from
  // an owner. The unchecked runtime()-> relies on the load having succeeded, as it must have for p
  // to exist.
  void operator()(OrtMemoryInfo* p) const noexcept {
    runtime()->entry<ReleaseMemoryInfoFn>(kReleaseMemoryInfo)(p);
  }
};
struct TypeShapeRelease {
  void operator()(OrtTensorTypeAndShapeInfo* p) const noexcept {
    runtime()->entry<ReleaseTensorTypeAndShapeInfoFn>(kReleaseTensorTypeAndShapeInfo)(p);
  }
};

}  // namespace

namespace detail {

// A handle exists only when the runtime loaded, so the table is there to release it.
void ReleaseEnv::operator()(OrtEnv* p) const noexcept {
  runtime()->entry<ReleaseEnvFn>(kReleaseEnv)(p);
}
void ReleaseSessionOptions::operator()(OrtSessionOptions* p) const noexcept {
  runtime()->entry<ReleaseSessionOptionsFn>(kReleaseSessionOptions)(p);
}
void ReleaseSession::operator()(OrtSession* p) const noexcept {
  runtime()->entry<ReleaseSessionFn>(kReleaseSession)(p);
}
void ReleaseValue::operator()(OrtValue* p) const noexcept {
  runtime()->entry<ReleaseValueFn>(kReleaseValue)(p);
}

}  // namespace detail

// Builds the list without checking that the files exist; open_runtime does that. The executable's
// directory is left out when it cannot be determined, and the build path is present just when the
// macro is defined at compile time.
std::vector<std::filesystem::path> library_places() {
  std::vector<std::filesystem::path> places;
  const std::filesystem::path dir = executable_dir();
  if (!dir.empty()) places.push_back(dir / "libonnxruntime.so.1");
#ifdef PLATFORM_ONNX_BUILD_LIBRARY
  places.emplace_back(PLATFORM_ONNX_BUILD_LIBRARY);
#endif
  return places;
}

std::expected<void, std::string> load() {
  const auto& rt = runtime();
  if (!rt) return std::unexpected(rt.error());
  return {};
}

std::expected<std::string, std::string> version() {
  const auto& rt = runtime();
  if (!rt) return std::unexpected(rt.error());
  return rt->version;
}

std::expected<Env, std::string> create_env(std::string_view log_id) {
  const auto& rt = runtime();
  if (!rt) return std::unexpected(rt.error());
  // A string_view need not end in a zero byte, which the C call requires, so the name is copied
  // first.
  const std::string id(log_id);
  OrtEnv* env = nullptr;
  // The pattern used throughout: s is non-null just on failure, and that branch hands it to
  // take_message. The raw pointer gets its owner after the check.
  if (OrtStatus* s = rt->entry<CreateEnvFn>(kCreateEnv)(kLoggingWarning, id.c_str(), &env)) {
    return std::unexpected(take_message(*rt, s));
  }
  return Env{std::unique_ptr<OrtEnv, detail::ReleaseEnv>(env)};
}

std::expected<SessionOptions, std::string> create_session_options() {
  const auto& rt = runtime();
  if (!rt) return std::unexpected(rt.error());
  OrtSessionOptions* options = nullptr;
  if (OrtStatus* s = rt->entry<CreateSessionOptionsFn>(kCreateSessionOptions)(&options)) {
    return std::unexpected(take_message(*rt, s));
  }
  return SessionOptions{std::unique_ptr<OrtSessionOptions, detail::ReleaseSessionOptions>(options)};
}

std::expected<void, std::string> set_intra_op_threads(SessionOptions& options,
                                                      std::uint32_t threads) {
  const auto& rt = runtime();
  if (!rt) return std::unexpected(rt.error());
  // Clamped because the C call takes an int. 4294967295 becomes 2147483647, while a plain cast
  // would turn it into -1; 0 passes through unchanged.
  const int n = threads > static_cast<std::uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(threads);
  if (OrtStatus* s =
          rt->entry<SetIntraOpNumThreadsFn>(kSetIntraOpNumThreads)(options.handle.get(), n)) {
    return std::unexpected(take_message(*rt, s));
  }
  return {};
}

// Takes two steps: fetch the provider's own function table by name, then call its first entry with
// adapter 0. A refusal from either step comes back as a status of the main runtime and is read and
// released the same way.
std::expected<void, std::string> append_directml(SessionOptions& options) {
  const auto& rt = runtime();
  if (!rt) return std::unexpected(rt.error());
  const void* dml = nullptr;
  if (OrtStatus* s = rt->entry<GetExecutionProviderApiFn>(kGetExecutionProviderApi)(
          "DML", kApiVersion, &dml)) {
    return std::unexpected(take_message(*rt, s));
  }
  // Covers a call that reports success yet hands out no table, which would otherwise be
  // dereferenced below.
  if (!dml) return std::unexpected(std::string("DirectML is not supported in this build of ONNX Runtime"));
  const auto* table = static_cast<const AnyFn*>(dml);
  auto append = reinterpret_cast<AppendDmlFn>(table[0]);
  if (OrtStatus* s = append(options.handle.get(), 0)) return std::unexpected(take_message(*rt, s));
  return {};
}

std::expected<Session, std::string> create_session(const Env& env,
                                                   std::span<const std::byte> model,
                                                   const SessionOptions& options) {
  const auto& rt = runtime();
  if (!rt) return std::unexpected(rt.error());
  OrtSession* session = nullptr;
  if (OrtStatus* s = rt->entry<CreateSessionFromArrayFn>(kCreateSessionFromArray)(
          env.handle.get(), model.data(), model.size(), options.handle.get(), &session)) {
    return std::unexpected(take_message(*rt, s));
  }
  return Session{std::unique_ptr<OrtSession, detail::ReleaseSession>(session)};
}

namespace {

// The name of input or output `index`, copied out of the runtime's allocation, which is freed.
std::expected<std::string, std::string> session_name(const Session& session, std::size_t index, Slot slot) {
  // Both name lookups share one signature, so the slot alone decides whether index counts inputs
  // or outputs. The index is not checked here; the runtime's refusal is passed on.
  const auto& rt = runtime();
  if (!rt) return std::unexpected(rt.error());
  OrtAllocator* allocator = nullptr;
  if (OrtStatus* s = rt->entry<GetAllocatorWithDefaultOptionsFn>(kGetAllocatorWithDefaultOptions)(&allocator)) {
    return std::unexpected(take_message(*rt, s));
  }
  char* raw = nullptr;
  if (OrtStatus* s = rt->entry<SessionGetNameFn>(slot)(session.handle.get(), index, allocator, &raw)) {
    return std::unexpected(take_message(*rt, s));
  }
  std::string name = raw ? raw : "";
  if (raw) {
    // The name has to go back to the allocator that produced it. The copy is already made, yet a
    // failed release is still reported as an error in place of the name.
    if (OrtStatus* s = rt->entry<AllocatorFreeFn>(kAllocatorFree)(allocator, raw)) {
      return std::unexpected(take_message(*rt, s));
    }
  }
  return name;
}

}  // namespace

std::expected<std::string, std::string> input_name(const Session& session, std::size_t index) {
  return session_name(session, index, kSessionGetInputName);
}

std::expected<std::string, std::string> output_name(const Session& session, std::size_t index) {
  return session_name(session, index, kSessionGetOutputName);
}

// Checks the shape, wraps the caller's floats as a tensor, runs the model, and accepts the result
// after confirming that it is a float tensor of known size. Every object is given an owner as soon
// as it exists, so an early return releases what was made so far.
std::expected<Tensor, std::string> run(Session& session, const std::string& input_name,
                                       std::span<const float> input,
                                       std::span<const std::int64_t> shape,
                                       const std::string& output_name) {
  const auto& rt = runtime();
  if (!rt) return std::unexpected(rt.error());

  // Starting from 1 makes an empty shape a scalar that needs one value. Shape {2, 3} gives 6, and
  // a 0 dimension makes the count 0.
  std::size_t count = 1;
  for (std::int64_t d : shape) {
    // The division tests for overflow before multiplying, and d != 0 keeps it from dividing by
    // zero. Without it a wrapped product could match input.size() by chance.
    if (d < 0 || (d != 0 && count > SIZE_MAX / static_cast<std::size_t>(d))) {
      return std::unexpected(std::string("input shape has a negative or too large dimension"));
    }
    count *= static_cast<std::size_t>(d);
  }
  if (count != input.size()) {
    return std::unexpected(fmt::format("input holds {} values where its shape needs {}",
                                       input.size(), count));
  }

  OrtMemoryInfo* raw_info = nullptr;
  if (OrtStatus* s = rt->entry<CreateCpuMemoryInfoFn>(kCreateCpuMemoryInfo)(
          kArenaAllocator, kMemTypeDefault, &raw_info)) {
    return std::unexpected(take_message(*rt, s));
  }
  const std::unique_ptr<OrtMemoryInfo, MemoryInfoRelease> info(raw_info);

  // The runtime only reads an input tensor, although the C API takes its buffer as writable.
  OrtValue* raw_in = nullptr;
  // The tensor borrows the caller's buffer instead of copying it, so input must stay alive until
  // the run has finished. The length is in bytes, 24 for six floats, whereas shape.size() counts
  // dimensions.
  if (OrtStatus* s = rt->entry<CreateTensorWithDataFn>(kCreateTensorWithDataAsOrtValue)(
          info.get(), const_cast<float*>(input.data()), input.size_bytes(), shape.data(),
          shape.size(), kElementFloat, &raw_in)) {
    return std::unexpected(take_message(*rt, s));
  }
  const std::unique_ptr<OrtValue, detail::ReleaseValue> in(raw_in);

  const char* in_names[] = {input_name.c_str()};
  const char* out_names[] = {output_name.c_str()};
  const OrtValue* inputs[] = {in.get()};
  // Null on entry asks the runtime to allocate the output itself, and ownership of that value then
  // passes to out.
  OrtValue* raw_out = nullptr;
  if (OrtStatus* s = rt->entry<RunFn>(kRun)(session.handle.get(), nullptr, in_names, inputs, 1,
                                            out_names, 1, &raw_out)) {
    return std::unexpected(take_message(*rt, s));
  }
  Tensor out;
  // Owned before any inspection, so each failed check below also frees the output.
  out.handle.reset(raw_out);
  if (!raw_out) return std::unexpected(std::string("the run gave no output value"));

  int is_tensor = 0;
  if (OrtStatus* s = rt->entry<IsTensorFn>(kIsTensor)(raw_out, &is_tensor)) {
    return std::unexpected(take_message(*rt, s));
  }
  if (!is_tensor) return std::unexpected(fmt::format("output {} is not a tensor", output_name));

  OrtTensorTypeAndShapeInfo* raw_ts = nullptr;
  if (OrtStatus* s = rt->entry<GetTensorTypeAndShapeFn>(kGetTensorTypeAndShape)(raw_out, &raw_ts)) {
    return std::unexpected(take_message(*rt, s));
  }
  const std::unique_ptr<OrtTensorTypeAndShapeInfo, TypeShapeRelease> ts(raw_ts);
  int type = 0;
  if (OrtStatus* s = rt->entry<GetTensorElementTypeFn>(kGetTensorElementType)(ts.get(), &type)) {
    return std::unexpected(take_message(*rt, s));
  }
  // This check is what permits the cast to const float* at the end; other element types would be
  // read with the wrong size or meaning.
  if (type != kElementFloat) {
    return std::unexpected(
        fmt::format("output {} holds elements of type {}, not 32-bit floats", output_name, type));
  }
  std::size_t rank = 0;
  if (OrtStatus* s = rt->entry<GetDimensionsCountFn>(kGetDimensionsCount)(ts.get(), &rank)) {
    return std::unexpected(take_message(*rt, s));
  }
  // The vector is sized first because the runtime writes rank values into it. A scalar has rank 0
  // and keeps an empty shape although it holds one element.
  out.shape.assign(rank, 0);
  if (rank > 0) {
    if (OrtStatus* s =
            rt->entry<GetDimensionsFn>(kGetDimensions)(ts.get(), out.shape.data(), rank)) {
      return std::unexpected(take_message(*rt, s));
    }
  }
  std::size_t elements = 0;
  if (OrtStatus* s =
          rt->entry<GetTensorShapeElementCountFn>(kGetTensorShapeElementCount)(ts.get(), &elements)) {
    return std::unexpected(take_message(*rt, s));
  }
  // The largest size_t is -1 converted to unsigned, taken here as the mark of a dimension without
  // a known size. Using it as a length would give a span far past the data.
  if (elements == SIZE_MAX) {
    return std::unexpected(fmt::format("output {} has an unknown dimension", output_name));
  }
  void* data = nullptr;
  // An output such as {0, 4} has no elements: it is returned as a success with its shape and an
  // empty span, and no pointer is asked for.
  if (elements > 0) {
    if (OrtStatus* s = rt->entry<GetTensorMutableDataFn>(kGetTensorMutableData)(raw_out, &data)) {
      return std::unexpected(take_message(*rt, s));
    }
    if (!data) return std::unexpected(fmt::format("output {} has no data", output_name));
    // The span views storage owned by out.handle. Moving the Tensor moves just the handle, so the
    // view stays valid until that handle is released.
    out.data = std::span<const float>(static_cast<const float*>(data), elements);
  }
  return out;
}

namespace testing {

// Has an effect just before the first load, and a later call before then replaces an earlier one.
// False means the load has already begun and the path was not taken. The file is not checked here;
// a bad path shows up as the load failure.
bool use_library(std::filesystem::path path) {
  std::lock_guard lock(g_override_mutex);
  if (g_loaded) return false;
  g_override = std::move(path);
  return true;
}

}  // namespace testing

}  // namespace platform_onnx
