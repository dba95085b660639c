// ONNX Runtime, opened at run time from one library file, and the inference sessions made with
// it. Photo search and the cull embedding share the one process-wide runtime: whoever starts it
// first does the work, and every later caller gets the same outcome.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/error.h"

namespace tarnwick::onnx {

namespace c_api {
struct OrtApi;
struct OrtEnv;
struct OrtSession;
}  // namespace c_api

// A started runtime: the library's API table and the process environment "tarnwick". Kept until
// the process exits (the library is never unloaded).
struct Runtime {
  const c_api::OrtApi* api = nullptr;
  c_api::OrtEnv* env = nullptr;
  std::string version;  // as the library reports it, e.g. "1.30.0"
};

// The oldest ONNX Runtime that offers every entry Tarnwick calls.
inline constexpr int kMinimumMinorVersion = 22;

// Loads the library at `library` (that path alone: no search path, no environment variable) and
// creates the environment "tarnwick" without a global thread pool, its log level from ORT_LOG
// ("verbose", "info", "warning", "fatal"; anything else is "error"). Each call loads anew; the
// process-wide start is init_onnx_runtime. Fails with one of three sentences:
//   "The photo analysis engine is missing from this install ({library}). Reinstall Tarnwick."
//     when the path cannot be examined, does not exist or names a folder;
//   "The photo analysis engine couldn't start: {runtime's text}" when the environment fails;
//   "The photo analysis engine couldn't start: {file name} couldn't be loaded. Reinstall ..."
//     when the file is no ONNX Runtime, one it needs is missing, or it is older than 1.22.
Result<std::shared_ptr<const Runtime>> start_onnx_runtime(const std::filesystem::path& library);

// ONNX Runtime as Microsoft ships it reports its use to Microsoft over https, and leaves a
// session file and a log of its reporter in the temporary folder of every process that makes an
// environment. A photographer's machine sends nothing to anyone it did not choose, so that is
// off: this sets ORT_DISABLE_TELEMETRY, which the runtime reads when it makes its first
// environment, and every start also turns its events off. Call at the start of main, before
// any thread: the environment is not safe to change once threads read it.
void disable_onnx_telemetry();

// The outcome of the first start, kept for every later caller. Safe from several threads: the
// first call starts the runtime, calls arriving meanwhile wait for it, later calls return the
// stored outcome at once whatever path they pass. Never retried, never cleared.
class RuntimeCell {
 public:
  Result<std::shared_ptr<const Runtime>> init(const std::filesystem::path& library);
  // The runtime of a successful start; null while none has finished or when it failed.
  std::shared_ptr<const Runtime> started();

 private:
  std::mutex mu_;
  std::optional<Result<std::shared_ptr<const Runtime>>> outcome_;
};

// The process's one cell: success, or the stored failure sentence.
Result<void> init_onnx_runtime(const std::filesystem::path& library);
// The runtime that init_onnx_runtime started; null before a successful start.
std::shared_ptr<const Runtime> onnx_runtime();

// What went wrong while making or running a session: the runtime's own error text, or a fault
// (an exception escaping the runtime, or the library failing in a way it does not report).
struct OnnxFailure {
  std::string text;
  bool fault = false;
};

// A tensor of 32-bit floats read back from a run.
struct FloatTensor {
  std::vector<std::int64_t> shape;
  std::vector<float> values;
};

// One named input of a run: 32-bit floats or signed 64-bit integers of `shape`, which the
// runtime reads in place for the length of the run.
struct TensorInput {
  std::string_view name;
  std::span<const std::int64_t> shape;
  std::variant<std::span<const float>, std::span<const std::int64_t>> values;
};

// One inference session over one model file. Running is not serialised here: owners that share
// a session hold their own lock around run().
class Session {
 public:
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Runs the model with one float input of `shape` (`values` must hold exactly the shape's
  // element count) and reads one output, which must be 32-bit floats.
  std::expected<FloatTensor, OnnxFailure> run(std::string_view input_name, std::span<const std::int64_t> shape,
                                              std::span<const float> values, std::string_view output_name);
  // The same with any number of named inputs; each must hold exactly its shape's element count.
  std::expected<FloatTensor, OnnxFailure> run(std::span<const TensorInput> inputs, std::string_view output_name);

 private:
  friend std::expected<std::unique_ptr<Session>, OnnxFailure> open_session(std::shared_ptr<const Runtime>,
                                                                           const std::filesystem::path&, int);
  Session(std::shared_ptr<const Runtime> runtime, c_api::OrtSession* session)
      : runtime_(std::move(runtime)), session_(session) {}
  std::shared_ptr<const Runtime> runtime_;
  c_api::OrtSession* session_;
};

// Opens `model` with the options every Tarnwick session uses: `intra_op_threads` threads within
// an operator, one between operators, and neither pool spinning while idle.
std::expected<std::unique_ptr<Session>, OnnxFailure> open_session(std::shared_ptr<const Runtime> runtime,
                                                                  const std::filesystem::path& model,
                                                                  int intra_op_threads);

// A session of the process runtime (init_onnx_runtime must have succeeded) over `model_file`,
// written with forward slashes, inside `model_folder`; an external weights file beside it is
// read with it. Fails with "The search model couldn't load: {runtime's text}", or "The search
// engine couldn't start." when the runtime faults. The photo-search models open this way.
Result<std::unique_ptr<Session>> create_onnx_session(const std::filesystem::path& model_folder,
                                                     std::string_view model_file, int intra_op_threads);

}  // namespace tarnwick::onnx
