// ONNX Runtime keeps a few process-lifetime allocations of its own (and the environment lives
// until exit by design); the leak checker is told to look past what the library allocates.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\n"; }
