// The face engine's library, libtarnwick-face.so: the face models run by OpenCV's DNN module.
// Nothing of the program is linked in (see engine_library.h).
#include <fmt/format.h>

#include <opencv2/core/utility.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/dnn.hpp>

#include <exception>
#include <mutex>
#include <utility>

#include "face/engine_library.h"

namespace tarnwick::face {
namespace {

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '.')) text.pop_back();
  return text;
}

// The engine's own words for a failure, without its source file and line.
std::string engine_message(const std::exception& e) {
  if (const auto* cv = dynamic_cast<const cv::Exception*>(&e)) return trimmed(cv->err);
  return trimmed(e.what());
}

class OpenCvModel final : public FaceModel {
 public:
  OpenCvModel(std::span<const std::byte> bytes, std::vector<int> shape, std::span<const std::string> outputs)
      : bytes_(bytes), shape_(std::move(shape)), outputs_(outputs.begin(), outputs.end()) {
    values_ = 1;
    for (int d : shape_) values_ *= static_cast<std::size_t>(d);
  }

  std::expected<ModelOutputs, std::string> run(std::span<const float> input) const override {
    if (input.size() != values_) {
      return std::unexpected(fmt::format("the input holds {} values, not {}", input.size(), values_));
    }
    std::unique_ptr<cv::dnn::Net> net;
    try {
      net = take();
      // The engine only reads the input; the Mat borrows our values without copying them.
      cv::Mat blob(static_cast<int>(shape_.size()), shape_.data(), CV_32F, const_cast<float*>(input.data()));
      net->setInput(blob);
      std::vector<cv::Mat> mats;
      net->forward(mats, outputs_);
      ModelOutputs outputs;
      outputs.reserve(mats.size());
      for (std::size_t k = 0; k < mats.size(); ++k) {
        const cv::Mat& mat = mats[k];
        if (mat.depth() != CV_32F) return std::unexpected(fmt::format("output {} does not hold 32-bit floats", k));
        const cv::Mat dense = mat.isContinuous() ? mat : mat.clone();
        const auto* first = dense.ptr<float>();
        outputs.emplace_back(first, first + dense.total() * dense.channels());
      }
      give_back(std::move(net));
      return outputs;
    } catch (const std::exception& e) {
      // A run that failed may have left its instance half-way; it is dropped, not reused.
      return std::unexpected(engine_message(e));
    }
  }

  // A fresh instance of the network, ready for this model's shape.
  std::unique_ptr<cv::dnn::Net> make() const {
    auto net = std::make_unique<cv::dnn::Net>(
        cv::dnn::readNetFromONNX(reinterpret_cast<const char*>(bytes_.data()), bytes_.size()));
    net->setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    net->setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    return net;
  }

  // Keeps a prepared instance for the next run.
  void give_back(std::unique_ptr<cv::dnn::Net> net) const {
    std::lock_guard lock(mu_);
    idle_.push_back(std::move(net));
  }

 private:
  std::unique_ptr<cv::dnn::Net> take() const {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        auto net = std::move(idle_.back());
        idle_.pop_back();
        return net;
      }
    }
    return make();
  }

  std::span<const std::byte> bytes_;
  std::vector<int> shape_;
  std::vector<cv::String> outputs_;
  std::size_t values_ = 0;
  mutable std::mutex mu_;  // guards idle_
  mutable std::vector<std::unique_ptr<cv::dnn::Net>> idle_;
};

void configure_engine() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Failures reach the caller as text; the engine's own log lines would only clutter standard
    // error with what the caller already handles.
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    // Every run of a model is asked for on a thread of its own (a cull worker's, a preview's, a
    // scan's), several at once, and those threads already keep busy the processors they are
    // given. OpenCV would also split each layer over a pool of a thread for every processor:
    // beside the other cull worker that pool only took turns with it, and the waking and waiting
    // cost a cull of twelve faces 3% of its processor time and a third of its face time. Each
    // run stays on the thread that asks for it.
    cv::setNumThreads(1);
  });
}

LoadedModel load(std::span<const std::byte> bytes, std::span<const int> shape, std::span<const std::string> outputs) {
  configure_engine();
  try {
    auto model = std::make_shared<OpenCvModel>(bytes, std::vector<int>(shape.begin(), shape.end()), outputs);
    // One run on zeros lays the graph out for this shape and proves that every output can be
    // found by its name; the prepared instance serves the first real run.
    auto net = model->make();
    std::size_t values = 1;
    for (int d : shape) values *= static_cast<std::size_t>(d);
    std::vector<float> zeros(values, 0.0f);
    cv::Mat blob(static_cast<int>(shape.size()), shape.data(), CV_32F, zeros.data());
    net->setInput(blob);
    std::vector<cv::Mat> mats;
    net->forward(mats, std::vector<cv::String>(outputs.begin(), outputs.end()));
    model->give_back(std::move(net));
    return std::shared_ptr<const FaceModel>(std::move(model));
  } catch (const std::exception& e) {
    return std::unexpected(engine_message(e));
  }
}

const FaceEngineLibrary kLibrary{kFaceEngineVersion, &load};

}  // namespace
}  // namespace tarnwick::face

extern "C" __attribute__((visibility("default"))) const tarnwick::face::FaceEngineLibrary* tarnwick_face_engine() {
  return &tarnwick::face::kLibrary;
}
