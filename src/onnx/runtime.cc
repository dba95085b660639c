/*
 * Opens an ONNX Runtime library with dlopen, then loads models and runs them through its table of
 * function pointers. start() turns a path into a Runtime, and a RuntimeCell keeps the first
 * outcome behind its mutex. open_session() takes a Runtime and gives back a Session that shares
 * it; Session::run() wraps the caller's buffers as tensors, runs the model and copies the float
 * output out. Handles needed for one call sit in Owned guards, and status_text() releases each
 * status it reads. Session failures come back as values, with `fault` set for exceptions and for a
 * runtime that has not started.
 */
#include "onnx/runtime.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <system_error>

#include "onnx/ort_c_api.h"

namespace tarnwick::onnx {
namespace fs = std::filesystem;
using namespace c_api;

namespace {

// The library exists but cannot be used: damaged, of another kind, too old, or missing a
// library it needs. Reinstalling puts back the one the build was made with.
AppError cannot_load(const fs::path& library) {
  // The message names only the file; the failed checks in start() first print the full path or the
  // version to stderr.
  return AppError::msg(fmt::format(
      "The photo analysis engine couldn't start: {} couldn't be loaded. Reinstall Tarnwick, then restart Tarnwick.",
      library.filename().string()));
}

// Matching is exact and in lower case, so "Warning" gives the error level just as an unset
// variable does.
OrtLoggingLevel log_level_from_env() {
  const char* v = std::getenv("ORT_LOG");
  if (!v) return kLogError;
  std::string_view level(v);
  if (level == "verbose") return kLogVerbose;
  if (level == "info") return kLogInfo;
  if (level == "warning") return kLogWarning;
  if (level == "fatal") return kLogFatal;
  return kLogError;
}

// "1.30.0" -> major 1, minor 30; false when the text is not of that form.
bool parse_version(std::string_view text, int& major, int& minor) {
  // -1 means "no digits yet", which tells a missing number from a real 0: "1." leaves minor at -1
  // and fails.
  major = minor = -1;
  int* into = &major;
  int value = -1;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      value = (value < 0 ? 0 : value) * 10 + (c - '0');
      // Stops long before int could overflow: the largest value that goes on is 100000, and one
      // more digit makes at most 1000009.
      if (value > 100000) return false;
    } else if (c == '.') {
      if (value < 0) return false;
      *into = value;
      // The second dot ends the work, so whatever follows major and minor is not looked at.
      if (into == &minor) return true;
      into = &minor;
      value = -1;
    } else {
      break;
    }
  }
  // Stores a minor that no dot follows: "1.22" ends the loop and "1.22-dev" breaks at the dash,
  // both with 22 still in `value`.
  if (into == &minor && value >= 0) minor = value;
  return major >= 0 && minor >= 0;
}

// Takes the runtime's text out of a status and releases it.
std::string status_text(const OrtApi* api, OrtStatus* status) {
  // The text belongs to the status, so it is copied before the release. The caller must not touch
  // the status afterwards.
  const char* text = entry<GetErrorMessageFn>(api, kGetErrorMessage)(status);
  std::string out = text ? text : "";
  entry<ReleaseFn<OrtStatus>>(api, kReleaseStatus)(status);
  return out;
}

Result<std::shared_ptr<const Runtime>> start(const fs::path& library) {
  std::error_code ec;
  const auto status = fs::status(library, ec);
  // fs::status follows links, so a link to a library passes and a dangling one counts as missing.
  if (library.empty() || ec || !fs::exists(status) || fs::is_directory(status)) {
    return fail(AppError::msg(fmt::format(
        "The photo analysis engine is missing from this install ({}). Reinstall Tarnwick.", library.string())));
  }
  // An exception in here becomes a failed Result, which RuntimeCell can store like any other
  // outcome.
  try {
    // Loaded for the life of the process: sessions and the environment live as long.
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    // RTLD_NOW resolves the library's function symbols during dlopen, so a missing one shows up
    // here and not in the middle of a later call.
    if (!handle) {
      const char* why = dlerror();
      std::cerr << "onnx: couldn't load " << library.string() << ": " << (why ? why : "unknown error") << "\n";
      return fail(cannot_load(library));
    }
    // A library of another kind has no such symbol; dlsym then gives null and `base` stays null
    // for the check below.
    auto get_base = reinterpret_cast<OrtGetApiBaseFn>(dlsym(handle, "OrtGetApiBase"));
    const OrtApiBase* base = get_base ? get_base() : nullptr;
    if (!base || !base->GetVersionString || !base->GetApi) {
      std::cerr << "onnx: " << library.string() << " is no ONNX Runtime library\n";
      return fail(cannot_load(library));
    }
    const char* version_text = base->GetVersionString();
    std::string version = version_text ? version_text : "";
    int major = 0;
    int minor = 0;
    // Checked before the table is asked for: "1.21.1" gives minor 21, below 22, and "2.0.0" fails
    // on its major number.
    if (!parse_version(version, major, minor) || major != 1 || minor < kMinimumMinorVersion) {
      std::cerr << "onnx: " << library.string() << " is ONNX Runtime " << (version.empty() ? "?" : version)
                << "; 1." << kMinimumMinorVersion << " or later is needed\n";
      return fail(cannot_load(library));
    }
    const OrtApi* api = base->GetApi(kApiVersion);
    if (!api) {
      std::cerr << "onnx: ONNX Runtime " << version << " does not offer API version " << kApiVersion << "\n";
      return fail(cannot_load(library));
    }
    OrtEnv* env = nullptr;
    if (OrtStatus* st = entry<CreateEnvFn>(api, kCreateEnv)(log_level_from_env(), "tarnwick", &env)) {
      return fail(
          AppError::msg(fmt::format("The photo analysis engine couldn't start: {}", status_text(api, st))));
    }
    // Beside ORT_DISABLE_TELEMETRY, for a program whose main did not set it: no event leaves.
    if (OrtStatus* st = entry<DisableTelemetryEventsFn>(api, kDisableTelemetryEvents)(env)) {
      // Failing to turn events off does not fail the start; the status still has to be released.
      entry<ReleaseFn<OrtStatus>>(api, kReleaseStatus)(st);
    }
    auto runtime = std::make_shared<Runtime>();
    runtime->api = api;
    runtime->env = env;
    runtime->version = std::move(version);
    return std::shared_ptr<const Runtime>(std::move(runtime));
  } catch (...) {
    return fail(cannot_load(library));
  }
}

// A function-local static is built on first use, and the language makes that safe when several
// threads arrive together.
RuntimeCell& process_cell() {
  static RuntimeCell cell;
  return cell;
}

// Releases a runtime object when it goes out of scope.
template <typename T>
struct Owned {
  const OrtApi* api;
  // Must be the release slot that belongs to T: entry() casts the pointer unchecked, so a wrong
  // slot would call another function with it.
  Slot release;
  T* ptr = nullptr;
  ~Owned() {
    // A null pointer means the create call never filled it, so there is nothing to release.
    if (ptr) entry<ReleaseFn<T>>(api, release)(ptr);
  }
};

}  // namespace

// The last argument replaces a value already set in the environment.
void disable_onnx_telemetry() { ::setenv("ORT_DISABLE_TELEMETRY", "1", 1); }

Result<std::shared_ptr<const Runtime>> start_onnx_runtime(const fs::path& library) { return start(library); }

Result<std::shared_ptr<const Runtime>> RuntimeCell::init(const fs::path& library) {
  // Held for the whole of start(), which is what makes callers arriving meanwhile wait instead of
  // loading a second time.
  std::lock_guard lock(mu_);
  if (!outcome_) outcome_ = start(library);
  return *outcome_;
}

Result<void> init_onnx_runtime(const fs::path& library) {
  auto outcome = process_cell().init(library);
  if (!outcome) return fail(outcome.error());
  return {};
}

// Takes the same lock as init(), so a call made during a start waits for it to end.
std::shared_ptr<const Runtime> RuntimeCell::started() {
  std::lock_guard lock(mu_);
  // Two separate cases: no outcome stored yet, and a stored outcome that is an error.
  if (!outcome_ || !*outcome_) return nullptr;
  return **outcome_;
}

std::shared_ptr<const Runtime> onnx_runtime() { return process_cell().started(); }

Session::~Session() {
  // Runs before the members are destroyed, so `runtime_` still holds the table that the release
  // entry is read from.
  if (session_) entry<ReleaseFn<OrtSession>>(runtime_->api, kReleaseSession)(session_);
}

std::expected<std::unique_ptr<Session>, OnnxFailure> open_session(std::shared_ptr<const Runtime> runtime,
                                                                  const fs::path& model, int intra_op_threads) {
  // onnx_runtime() gives null before a successful start; create_onnx_session relies on this check
  // to turn that into a failure.
  if (!runtime || !runtime->api || !runtime->env) {
    return std::unexpected(OnnxFailure{"the runtime has not started", true});
  }
  const OrtApi* api = runtime->api;
  try {
    Owned<OrtSessionOptions> options{api, kReleaseSessionOptions};
    // Gives nothing on success; otherwise status_text() takes over the status and releases it.
    auto check = [&](OrtStatus* st) -> std::optional<OnnxFailure> {
      if (!st) return std::nullopt;
      return OnnxFailure{status_text(api, st), false};
    };
    // The first failure skips all later steps, so a null `options.ptr` is not handed on when
    // creating the options failed.
    std::optional<OnnxFailure> failed = check(entry<CreateSessionOptionsFn>(api, kCreateSessionOptions)(&options.ptr));
    if (!failed) failed = check(entry<SetThreadsFn>(api, kSetIntraOpNumThreads)(options.ptr, intra_op_threads));
    if (!failed) failed = check(entry<SetThreadsFn>(api, kSetInterOpNumThreads)(options.ptr, 1));
    if (!failed) {
      failed = check(entry<AddSessionConfigEntryFn>(api, kAddSessionConfigEntry)(
          options.ptr, "session.intra_op.allow_spinning", "0"));
    }
    if (!failed) {
      failed = check(entry<AddSessionConfigEntryFn>(api, kAddSessionConfigEntry)(
          options.ptr, "session.inter_op.allow_spinning", "0"));
    }
    if (failed) return std::unexpected(*failed);
    OrtSession* session = nullptr;
    if (auto f = check(entry<CreateSessionFn>(api, kCreateSession)(runtime->env, model.c_str(), options.ptr, &session))) {
      return std::unexpected(*f);
    }
    // The constructor is private and open_session is a friend, so `new` works here where
    // std::make_unique could not reach it. `runtime` is moved only now, after its last use above.
    return std::unique_ptr<Session>(new Session(std::move(runtime), session));
  } catch (const std::exception& e) {
    return std::unexpected(OnnxFailure{e.what(), true});
  } catch (...) {
    return std::unexpected(OnnxFailure{"unknown fault", true});
  }
}

Result<std::unique_ptr<Session>> create_onnx_session(const fs::path& model_folder, std::string_view model_file,
                                                     int intra_op_threads) {
  // `model_file` must be relative: joining an absolute path would drop `model_folder`.
  auto session = open_session(onnx_runtime(), model_folder / fs::path(model_file), intra_op_threads);
  if (session) return std::move(*session);
  if (session.error().fault) return fail(AppError::msg("The search engine couldn't start."));
  return fail(AppError::msg(fmt::format("The search model couldn't load: {}", session.error().text)));
}

std::expected<FloatTensor, OnnxFailure> Session::run(std::string_view input_name, std::span<const std::int64_t> shape,
                                                     std::span<const float> values, std::string_view output_name) {
  // Only views are held, on this stack frame; that is enough because the other run() finishes
  // before this returns.
  const TensorInput input{input_name, shape, values};
  return run(std::span<const TensorInput>(&input, 1), output_name);
}

std::expected<FloatTensor, OnnxFailure> Session::run(std::span<const TensorInput> inputs,
                                                     std::string_view output_name) {
  const OrtApi* api = runtime_->api;
  for (const TensorInput& input : inputs) {
    std::uint64_t count = 1;
    // Shape {1, 3, 224, 224} asks for 150528 values, and an empty shape for 1. A zero or negative
    // dimension makes the product 0, and it stays 0.
    for (auto d : input.shape) count = d < 0 ? 0 : count * static_cast<std::uint64_t>(d);
    const std::size_t held = std::visit([](auto span) { return span.size(); }, input.values);
    if (count != held) {
      return std::unexpected(OnnxFailure{fmt::format("the input holds {} values, its shape asks for {}", held, count)});
    }
  }
  try {
    auto failure = [&](OrtStatus* st) { return std::unexpected(OnnxFailure{status_text(api, st), false}); };
    // Declared before the tensors, so it is released after them.
    Owned<OrtMemoryInfo> memory{api, kReleaseMemoryInfo};
    if (OrtStatus* st = entry<CreateCpuMemoryInfoFn>(api, kCreateCpuMemoryInfo)(kArenaAllocator, kMemTypeDefault,
                                                                                 &memory.ptr)) {
      return failure(st);
    }
    // The runtime reads the caller's buffers in place and never writes an input. The values live
    // in a deque because an owner must never be copied or moved once it holds one.
    std::deque<Owned<OrtValue>> values;
    // A string_view need not end in a null character, which the C API requires, so each name is
    // copied.
    std::vector<std::string> in_name_texts;
    in_name_texts.reserve(inputs.size());
    for (const TensorInput& input : inputs) {
      void* data = nullptr;
      std::size_t bytes = 0;
      ONNXTensorElementDataType type = kElementFloat;
      if (const auto* floats = std::get_if<std::span<const float>>(&input.values)) {
        data = const_cast<float*>(floats->data());
        // The API wants bytes, not elements: 10 floats are 40 bytes, 10 of the 64-bit integers
        // below are 80.
        bytes = floats->size_bytes();
      } else {
        const auto& ints = std::get<std::span<const std::int64_t>>(input.values);
        data = const_cast<std::int64_t*>(ints.data());
        bytes = ints.size_bytes();
        type = kElementInt64;
      }
      // The owner is in place before the create call fills its pointer, so tensors already made
      // are released if a later one fails.
      values.emplace_back(api, kReleaseValue);
      if (OrtStatus* st = entry<CreateTensorWithDataFn>(api, kCreateTensorWithDataAsOrtValue)(
              memory.ptr, data, bytes, input.shape.data(), input.shape.size(), type, &values.back().ptr)) {
        return failure(st);
      }
      in_name_texts.emplace_back(input.name);
    }
    const std::string out_name(output_name);
    // Pointers to the names are taken only now that `in_name_texts` is complete: had the vector
    // grown afterwards, short strings would have moved with it.
    std::vector<const char*> in_names;
    std::vector<const OrtValue*> in_values;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      in_names.push_back(in_name_texts[i].c_str());
      in_values.push_back(values[i].ptr);
    }
    const char* out_names[] = {out_name.c_str()};
    // Left null on purpose: the runtime then allocates the output itself, and this owner releases
    // it.
    Owned<OrtValue> output{api, kReleaseValue};
    if (OrtStatus* st = entry<RunFn>(api, kRun)(session_, nullptr, in_names.data(), in_values.data(), in_values.size(),
                                                   out_names, 1, &output.ptr)) {
      return failure(st);
    }
    if (!output.ptr) return std::unexpected(OnnxFailure{"the model gave no output " + out_name});

    Owned<OrtTensorTypeAndShapeInfo> info{api, kReleaseTensorTypeAndShapeInfo};
    if (OrtStatus* st = entry<GetTensorTypeAndShapeFn>(api, kGetTensorTypeAndShape)(output.ptr, &info.ptr)) {
      return failure(st);
    }
    ONNXTensorElementDataType type{};
    if (OrtStatus* st = entry<GetTensorElementTypeFn>(api, kGetTensorElementType)(info.ptr, &type)) {
      return failure(st);
    }
    // Checked before the copy below, which treats the data as 4-byte floats.
    if (type != kElementFloat) {
      return std::unexpected(OnnxFailure{fmt::format("the output {} is not 32-bit floats", out_name)});
    }
    // The rank comes first because the caller supplies the buffer for the dimensions. A scalar has
    // rank 0 and counts as one element.
    std::size_t rank = 0;
    if (OrtStatus* st = entry<GetDimensionsCountFn>(api, kGetDimensionsCount)(info.ptr, &rank)) return failure(st);
    FloatTensor out;
    out.shape.resize(rank);
    if (OrtStatus* st = entry<GetDimensionsFn>(api, kGetDimensions)(info.ptr, out.shape.data(), rank)) {
      return failure(st);
    }
    std::uint64_t elements = 1;
    for (auto d : out.shape) elements = d < 0 ? 0 : elements * static_cast<std::uint64_t>(d);
    void* data = nullptr;
    // The pointer leads into memory owned by `output`, so the values are copied before that owner
    // goes out of scope.
    if (OrtStatus* st = entry<GetTensorMutableDataFn>(api, kGetTensorMutableData)(output.ptr, &data)) {
      return failure(st);
    }
    // An output with no elements may have a null pointer; it gives an empty tensor and skips
    // memcpy.
    if (elements > 0 && !data) return std::unexpected(OnnxFailure{"the output has no data"});
    out.values.resize(elements);
    if (elements > 0) std::memcpy(out.values.data(), data, elements * sizeof(float));
    return out;
  } catch (const std::exception& e) {
    return std::unexpected(OnnxFailure{e.what(), true});
  } catch (...) {
    return std::unexpected(OnnxFailure{"unknown fault", true});
  }
}

}  // namespace tarnwick::onnx
