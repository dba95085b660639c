// One photo prepared for search the way the index worker prepares it, for
// bench/search_preprocess_bench.sh to time against vipsthumbnail:
//
//   search_photo_file PHOTO THUMBNAIL        decode, thumbnail, model image, patches (one run)
//   search_photo_file --steps PHOTO THUMBNAIL RUNS
//                                            the same RUNS times in this process, printing the
//                                            median of each step in milliseconds
//
// The vision encoder is a stand-in that answers zero features of the right shape at once, so
// only our own code is timed, not a model.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "capture/file_kind.h"
#include "media/photo_decode.h"
#include "search/preprocess.h"

namespace {

using namespace tarnwick;

class ZeroEncoder : public VisionEncoder {
 public:
  std::expected<ImageFeatures, std::string> run(std::span<const float>, std::span<const std::int64_t> positions) override {
    std::int64_t filled = 0;
    while (filled < static_cast<std::int64_t>(kPatchesPerImage) && positions[filled * 2] >= 0) ++filled;
    ImageFeatures out;
    out.shape = {filled / 9, kImageFeatureWidth};
    out.values.assign(static_cast<std::size_t>(filled / 9 * kImageFeatureWidth), 0.0f);
    return out;
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int steps(const char* photo, const char* thumbnail, int runs) {
  using Clock = std::chrono::steady_clock;
  auto ms = [](Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
  std::vector<double> decode, thumb, model, patches, total;
  Image decoded;
  Image resized;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    auto image = load_photo_image(photo, FileKind::Jpeg, kSearchDecodeLongEdge);
    if (!image) {
      std::fprintf(stderr, "%s\n", image.error().text().c_str());
      return 1;
    }
    const auto t1 = Clock::now();
    if (auto written = write_search_thumbnail(*image, thumbnail); !written) {
      std::fprintf(stderr, "%s\n", written.error().text().c_str());
      return 1;
    }
    const auto t2 = Clock::now();
    resized = model_image(*image);
    const auto t3 = Clock::now();
    const PatchBuffers cut = cut_patches(resized);
    const auto t4 = Clock::now();
    decode.push_back(ms(t0, t1));
    thumb.push_back(ms(t1, t2));
    model.push_back(ms(t2, t3));
    patches.push_back(ms(t3, t4));
    total.push_back(ms(t0, t4));
    decoded = std::move(*image);
  }
  std::printf("decoded %ux%u, model image %ux%u\n", decoded.width, decoded.height, resized.width, resized.height);
  std::printf("median ms over %d runs: decode %.2f  thumbnail %.2f  model image %.2f  patches %.2f  total %.2f\n", runs,
              median(decode), median(thumb), median(model), median(patches), median(total));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string_view(argv[1]) == "--steps") return steps(argv[2], argv[3], std::stoi(argv[4]));
  if (argc != 3) {
    std::fprintf(stderr, "usage: search_photo_file [--steps] PHOTO THUMBNAIL [RUNS]\n");
    return 2;
  }
  ZeroEncoder encoder;
  auto prepared = prepare_photo(encoder, argv[1], argv[2]);
  if (!prepared) {
    std::fprintf(stderr, "%s\n", prepared.error().text().c_str());
    return 1;
  }
  return 0;
}
