// The cull screen asks for a large preview of every tile that comes into view and of the photos
// around the one shown, so a cache hit must cost next to nothing beside the first request, which
// decodes a 24-megapixel photo and encodes it at 2560 pixels.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "cull/large_preview.h"
#include "db/destination_paths.h"
#include "db/jobs.h"
#include "db/store.h"
#include "media/image_codecs.h"

namespace {

namespace fs = std::filesystem;
using namespace tarnwick;

struct PreviewJob {
  fs::path dir = fs::temp_directory_path() / "tarnwick-large-preview-bench";
  std::shared_ptr<db::Store> store;

  PreviewJob() {
    fs::remove_all(dir);
    store = *db::open_store(dir / "data");
    db::NewJob job;
    job.id = "j";
    job.source = (dir / "card").string();
    job.source_label = "EOS";
    job.folder_name = "Smith Wedding";
    job.cull = true;
    job.destinations = {(dir / "work").string()};
    (void)db::insert_job(*store, job, {{"IMG_0001.JPG", std::nullopt, 10, FileKind::Jpeg}});
    // A 6000 x 4000 photo with smooth gradients and some noise, like a real frame in its size.
    Image photo{6000, 4000, 3, std::vector<std::uint8_t>(std::size_t{6000} * 4000 * 3)};
    std::mt19937 random(1);
    for (std::uint32_t y = 0; y < photo.height; ++y) {
      for (std::uint32_t x = 0; x < photo.width; ++x) {
        std::uint8_t* p = &photo.pixels[(std::size_t{y} * photo.width + x) * 3];
        p[0] = static_cast<std::uint8_t>(x * 255 / photo.width + random() % 8);
        p[1] = static_cast<std::uint8_t>(y * 255 / photo.height + random() % 8);
        p[2] = static_cast<std::uint8_t>(128 + random() % 8);
      }
    }
    auto bytes = *encode_jpeg(photo, 92);
    auto record = *db::load_job(*store, "j");
    const fs::path path = *destination_file_path(dir / "work", record, "IMG_0001.JPG", FileKind::Jpeg, std::nullopt);
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
  }
  ~PreviewJob() { fs::remove_all(dir); }
};

void BM_LargePreviewMiss(benchmark::State& state) {
  PreviewJob job;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(job.dir / "previews");
    state.ResumeTiming();
    auto path = cull::large_preview(*job.store, job.dir / "previews", "j", 0, 2560);
    if (!path) state.SkipWithError(path.error().text().c_str());
    benchmark::DoNotOptimize(path);
  }
}
BENCHMARK(BM_LargePreviewMiss)->Unit(benchmark::kMillisecond);

void BM_LargePreviewHit(benchmark::State& state) {
  PreviewJob job;
  (void)cull::large_preview(*job.store, job.dir / "previews", "j", 0, 2560);
  for (auto _ : state) {
    auto path = cull::large_preview(*job.store, job.dir / "previews", "j", 0, 2560);
    if (!path) state.SkipWithError(path.error().text().c_str());
    benchmark::DoNotOptimize(path);
  }
}
BENCHMARK(BM_LargePreviewHit)->Unit(benchmark::kMicrosecond);

}  // namespace
