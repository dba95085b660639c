// Stands in for the face engine's and the window's libraries of another version of the program:
// it exports both entries, each reporting a version this one does not know, and no functions.
namespace {
struct Entry {
  int version;
  void* first;
  void* second;
};
const Entry kOther{9999, nullptr, nullptr};
}  // namespace

extern "C" __attribute__((visibility("default"))) const Entry* tarnwick_face_engine() { return &kOther; }
extern "C" __attribute__((visibility("default"))) const Entry* tarnwick_window_toolkit() { return &kOther; }
