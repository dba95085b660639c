// The few entries of ONNX Runtime's C API that Tarnwick calls, declared here because the library
// is opened at run time and no development package ships its header on this platform.
//
// The C API is one table of function pointers (OrtApi) that OrtGetApiBase()->GetApi(version)
// hands out. The table only ever grows at its end and never reorders, so a slot number below
// names the same function in every release that offers the requested version. The slot numbers
// and signatures follow the public onnxruntime_c_api.h; every status-returning entry gives
// nullptr on success, else an OrtStatus that the caller must release.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnwick::onnx::c_api {

// The version of the table we ask for: ONNX Runtime 1.22, the oldest release we run on.
inline constexpr std::uint32_t kApiVersion = 22;

struct OrtEnv;
struct OrtStatus;
struct OrtMemoryInfo;
struct OrtSession;
struct OrtValue;
struct OrtRunOptions;
struct OrtTensorTypeAndShapeInfo;
struct OrtSessionOptions;
struct OrtApi;

struct OrtApiBase {
  const OrtApi* (*GetApi)(std::uint32_t version) noexcept;
  const char* (*GetVersionString)() noexcept;
};
using OrtGetApiBaseFn = const OrtApiBase* (*)() noexcept;

enum OrtLoggingLevel : int { kLogVerbose = 0, kLogInfo = 1, kLogWarning = 2, kLogError = 3, kLogFatal = 4 };
enum ONNXTensorElementDataType : int { kElementFloat = 1, kElementInt64 = 7 };
enum OrtAllocatorType : int { kDeviceAllocator = 0, kArenaAllocator = 1 };
enum OrtMemType : int { kMemTypeDefault = 0 };

// Slot numbers in the OrtApi table.
enum Slot : std::size_t {
  kGetErrorMessage = 2,
  kCreateEnv = 3,
  kDisableTelemetryEvents = 6,
  kCreateSession = 7,
  kRun = 9,
  kCreateSessionOptions = 10,
  kSetIntraOpNumThreads = 24,
  kSetInterOpNumThreads = 25,
  kCreateTensorWithDataAsOrtValue = 49,
  kGetTensorMutableData = 51,
  kGetTensorElementType = 60,
  kGetDimensionsCount = 61,
  kGetDimensions = 62,
  kGetTensorTypeAndShape = 65,
  kCreateCpuMemoryInfo = 69,
  kReleaseEnv = 92,
  kReleaseStatus = 93,
  kReleaseMemoryInfo = 94,
  kReleaseSession = 95,
  kReleaseValue = 96,
  kReleaseTensorTypeAndShapeInfo = 99,
  kReleaseSessionOptions = 100,
  kAddSessionConfigEntry = 130,
};

using GetErrorMessageFn = const char* (*)(const OrtStatus*) noexcept;
using CreateEnvFn = OrtStatus* (*)(OrtLoggingLevel, const char* log_id, OrtEnv** out) noexcept;
using DisableTelemetryEventsFn = OrtStatus* (*)(const OrtEnv*) noexcept;
using CreateSessionFn = OrtStatus* (*)(const OrtEnv*, const char* model_path, const OrtSessionOptions*,
                                       OrtSession** out) noexcept;
using RunFn = OrtStatus* (*)(OrtSession*, const OrtRunOptions*, const char* const* input_names,
                             const OrtValue* const* inputs, std::size_t input_count, const char* const* output_names,
                             std::size_t output_count, OrtValue** outputs) noexcept;
using CreateSessionOptionsFn = OrtStatus* (*)(OrtSessionOptions** out) noexcept;
using SetThreadsFn = OrtStatus* (*)(OrtSessionOptions*, int threads) noexcept;
using CreateTensorWithDataFn = OrtStatus* (*)(const OrtMemoryInfo*, void* data, std::size_t data_bytes,
                                              const std::int64_t* shape, std::size_t shape_length,
                                              ONNXTensorElementDataType, OrtValue** out) noexcept;
using GetTensorMutableDataFn = OrtStatus* (*)(OrtValue*, void** out) noexcept;
using GetTensorElementTypeFn = OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*,
                                              ONNXTensorElementDataType* out) noexcept;
using GetDimensionsCountFn = OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, std::size_t* out) noexcept;
using GetDimensionsFn = OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, std::int64_t* values,
                                       std::size_t values_length) noexcept;
using GetTensorTypeAndShapeFn = OrtStatus* (*)(const OrtValue*, OrtTensorTypeAndShapeInfo** out) noexcept;
using CreateCpuMemoryInfoFn = OrtStatus* (*)(OrtAllocatorType, OrtMemType, OrtMemoryInfo** out) noexcept;
using AddSessionConfigEntryFn = OrtStatus* (*)(OrtSessionOptions*, const char* key, const char* value) noexcept;
template <typename T>
using ReleaseFn = void (*)(T*) noexcept;

// The typed entry at `slot` of a table that GetApi returned.
template <typename Fn>
Fn entry(const OrtApi* api, Slot slot) {
  return reinterpret_cast<Fn const*>(api)[slot];
}

}  // namespace tarnwick::onnx::c_api
