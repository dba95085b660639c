// The cull's cost on real-sized photos, for bench/cull_bench.sh.
//
//   cull_photos steps PHOTO RUNS
//     Times each step of one photo's cull RUNS times and prints the median of each in ms:
//     decode (at most 1600 pixels; and apart, its file read, libjpeg's scaled decode of the
//     whole frame and that frame's fit into 1600 pixels), grey and resizes (800 wide, 1200 x 800), Laplacian and
//     variances, face detection, the whole face analysis (detection, landmarks and blendshapes),
//     thumbnail, embedding. Faces and the embedding go through the same seams the worker uses,
//     on the tests' generated models when the bench is built beside the tests (their cost is
//     that of our own code around a tiny model); a step this build cannot run is "absent".
//   cull_photos card SOURCE DATA_DIR WORKERS
//     Loads the models first, as the program does once per run (the face engine's three and the
//     embedding's session), and prints "models: W ms, P ms of processor time"; then culls every
//     JPEG of SOURCE with WORKERS cull workers (the cull stage, reading from the card as a
//     select-first job does) and prints
//     "cull: N photos, F faces, P ms of processor time, T ms" (F: the faces the detector found
//     on them; P: all its threads', user and system).
//   cull_photos job SOURCE DEST DATA_DIR (copy|cull)
//     One pass of a job over SOURCE to DEST on 2 processors' worth of workers: the verified copy
//     alone, or with culling. Prints "job: N photos, T ms, peak memory K KiB" (the process's peak
//     resident size).
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "capture/file_kind.h"
#include "cull/cull_worker.h"
#include "cull/embedding.h"
#include "cull/sharpness.h"
#include "face/detector.h"
#include "face/engine.h"
#include "face/engine_library.h"
#include "db/files.h"
#include "db/jobs.h"
#include "db/store.h"
#include "media/image_codecs.h"
#include "media/resample.h"
#include "models/registry.h"
#include "pipeline/cull_stage.h"
#include "pipeline/pass.h"
#include "util/allocator.h"
#include "util/read_file.h"

namespace fs = std::filesystem;
using namespace tarnwick;

namespace {

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The processor time of the whole process so far (every thread's, user and system), in ms.
double processor_ms() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

#ifdef CULL_BENCH_TEST_MODELS
}  // namespace
namespace tarnwick::face {
std::span<const std::byte> test_face_model(std::string_view name);
}  // namespace tarnwick::face
namespace {

const Clock& bench_clock() { return system_clock(); }

// The engine of bench_cull_state, for timing its detection alone.
face::FaceEngine* faces_engine = nullptr;

// The generated models: the tiny embedding model installed and ready in `models_dir`, and a face
// engine on the generated face models.
std::shared_ptr<cull::CullState> bench_cull_state(const fs::path& models_dir) {
  auto state = cull::new_cull_state(CULL_BENCH_ORT_LIBRARY, models::new_models_state(models_dir));
  const fs::path folder = models::model_folder(*state->models, models::kCullModelId);
  fs::create_directories(folder);
  fs::copy_file(fs::path(CULL_BENCH_TEST_MODELS) / "cull_tiny.onnx", folder / "model.onnx",
                fs::copy_options::overwrite_existing);
  auto digest = models::sha256_file_hex(folder / "model.onnx");
  if (!digest) std::exit(1);
  state->cull_model = models::ModelSpec{std::string(models::kCullModelId),
                                        {{"model.onnx", *digest, {}, fs::file_size(folder / "model.onnx")}}, ""};
  models::set_model_state(*state->models, models::kCullModelId, models::Ready{});
  static std::shared_ptr<face::FaceEngine> engine;
  engine = std::make_shared<face::FaceEngine>(
      face::FaceModelBytes{face::test_face_model("face.onnx"), face::test_face_model("landmark.onnx"),
                           face::test_face_model("blendshape.onnx")},
      2, bench_clock());
  state->analyse_faces = face::analyse_faces_with(engine);
  faces_engine = engine.get();
  return state;
}
#else
face::FaceEngine* faces_engine = nullptr;
std::shared_ptr<cull::CullState> bench_cull_state(const fs::path& models_dir) {
  return cull::new_cull_state({}, models::new_models_state(models_dir));
}
#endif

int steps(const fs::path& photo, int runs) {
  const fs::path models_dir = fs::temp_directory_path() / "cull-bench-models";
  auto cull = bench_cull_state(models_dir);
  std::vector<double> decode, read, half, fit, resize, laplacian, thumb, detection, faces, embedding;
  auto session = cull::cull_embedder(*cull);
  volatile double sink = 0;
  std::size_t found_faces = 0;
  for (int i = 0; i < runs; ++i) {
    // The decode's own parts, one after the other as a whole frame (the cull fits the rows as
    // they are decoded, so its decode costs about their sum): the file read, libjpeg's decode at
    // the scale the cull asks for (what djpeg -scale does), and the fit of that frame.
    auto t = std::chrono::steady_clock::now();
    auto bytes = read_regular_file(photo);
    if (!bytes) return 1;
    read.push_back(ms_since(t));
    t = std::chrono::steady_clock::now();
    auto frame = decode_jpeg_scaled(*bytes, static_cast<std::int32_t>(cull::kCullImageEdge));
    if (!frame) return 1;
    half.push_back(ms_since(t));
    t = std::chrono::steady_clock::now();
    const Image fitted = resize_catmull_rom(*frame, fit_size(frame->width, frame->height, cull::kCullImageEdge));
    fit.push_back(ms_since(t));
    sink = sink + fitted.pixels[0];

    t = std::chrono::steady_clock::now();
    auto image = cull::load_cull_image(photo, FileKind::Jpeg);
    if (!image) {
      std::fprintf(stderr, "cull_photos: %s\n", image.error().text().c_str());
      return 1;
    }
    const Image rgb = to_rgb8(std::move(*image));
    decode.push_back(ms_since(t));

    t = std::chrono::steady_clock::now();
    const cull::GreyImage grey = cull::to_grey(rgb);
    const auto wide = cull::resize_triangle(grey, 800, std::max<std::uint32_t>(1, grey.height * 800 / grey.width));
    const auto grid = cull::resize_triangle(grey, 1200, 800);
    resize.push_back(ms_since(t));

    t = std::chrono::steady_clock::now();
    sink = sink + cull::population_variance(cull::luma_laplacian(wide)) + cull::peak_sharpness(grid);
    laplacian.push_back(ms_since(t));

    t = std::chrono::steady_clock::now();
    auto jpeg = encode_jpeg(to_rgb8(resize_catmull_rom(rgb, fit_size(rgb.width, rgb.height, 480))), 80);
    if (!jpeg) return 1;
    thumb.push_back(ms_since(t));

    if (faces_engine) {
      t = std::chrono::steady_clock::now();
      auto found = face::detect_faces(faces_engine->models().face, rgb);
      if (!found) {
        std::fprintf(stderr, "cull_photos: %s\n", found.error().c_str());
        return 1;
      }
      detection.push_back(ms_since(t));
      t = std::chrono::steady_clock::now();
      auto [out, in] = make_channel<face::FaceAnalysis>();
      cull->analyse_faces(face::FaceAnalysisRequest{std::move(out), rgb});
      if (!in.recv({})) {
        std::fprintf(stderr, "cull_photos: the face analysis gave no answer\n");
        return 1;
      }
      faces.push_back(ms_since(t));
      found_faces = found->faces.size();
    }
    if (session && *session) {
      t = std::chrono::steady_clock::now();
      auto vector = cull::embed_for_cull(**session, rgb);
      if (!vector) {
        std::fprintf(stderr, "cull_photos: %s\n", vector.error().text().c_str());
        return 1;
      }
      embedding.push_back(ms_since(t));
    }
  }
  const auto step = [](const char* name, const std::vector<double>& times) {
    if (times.empty()) {
      std::printf("%s absent\n", name);
    } else {
      std::printf("%s %.1f\n", name, median(times));
    }
  };
  step("decode", decode);
  step("  of which the file read", read);
  step("  of which libjpeg's scaled decode", half);
  step("  of which the fit into 1600 pixels", fit);
  step("resizes", resize);
  step("laplacian", laplacian);
  step("detection", detection);
  step("faces (detection, landmarks, blendshapes)", faces);
  if (faces_engine) std::printf("  faces found %zu\n", found_faces);
  step("thumbnail", thumb);
  step("embedding", embedding);
  return 0;
}

struct StoredJob {
  std::shared_ptr<db::Store> store;
  std::size_t photos = 0;
};

StoredJob store_job(const fs::path& source, const std::vector<std::string>& destinations, const fs::path& data,
                    bool cull, bool select_first) {
  auto store = db::open_store(data);
  if (!store) {
    std::fprintf(stderr, "cull_photos: %s\n", store.error().text().c_str());
    std::exit(1);
  }
  db::NewJob job;
  job.id = "bench";
  job.source = source.string();
  job.source_label = "bench";
  job.folder_name = "Bench";
  job.cull = cull;
  job.select_first = select_first;
  job.destinations = destinations;
  std::vector<db::NewJobFile> files;
  for (const auto& entry : fs::recursive_directory_iterator(source)) {
    if (!entry.is_regular_file()) continue;
    db::NewJobFile f;
    f.rel_path = entry.path().lexically_relative(source).generic_string();
    f.size = entry.file_size();
    f.kind = file_kind_for_path(f.rel_path);
    files.push_back(std::move(f));
  }
  if (auto stored = db::insert_job(**store, job, files); !stored) {
    std::fprintf(stderr, "cull_photos: %s\n", stored.error().text().c_str());
    std::exit(1);
  }
  return {*store, files.size()};
}

int card(const fs::path& source, const fs::path& data, std::size_t workers) {
  StoredJob stored = store_job(source, {}, data, true, true);
  db::Store& store = *stored.store;
  auto job = db::load_job(store, "bench");
  auto destinations = db::destination_paths(store, "bench");
  auto rows = db::list_files(store, "bench");
  if (!job || !destinations || !rows) return 1;
  pipeline::FilesById files;
  auto cull = bench_cull_state(data / "models");
  const fs::path previews = data / "previews";
  jobs::JobControl control(0, job->source, std::nullopt);
  auto [out, in] = make_channel<std::int64_t>();
  for (auto& row : *rows) {
    out.send(row.id);
    files.emplace(row.id, std::move(row));
  }
  out = Sender<std::int64_t>();
  const pipeline::CullTask task{store, *cull, previews, *job, *destinations, files, control};

  // The models load once per run of the program, with its first photo, and stay loaded: timed
  // with a card's photos, their loading (the face engine's library and OpenCV behind it, ONNX
  // Runtime, the sessions; some 90 ms) was a tenth of a photo's cost spread over every photo of
  // an 8-photo card. Loaded first and timed apart, the cull below is what each photo costs.
  const double load_cpu_start = processor_ms();
  const auto load_start = std::chrono::steady_clock::now();
  if (auto session = cull::cull_embedder(*cull); !session) {
    std::fprintf(stderr, "cull_photos: %s\n", session.error().text().c_str());
    return 1;
  }
  if (faces_engine) {
    for (const face::ModelSlot* slot :
         {&faces_engine->models().face, &faces_engine->models().landmark, &faces_engine->models().blendshape}) {
      if (const auto& model = slot->get(); !model) {
        std::fprintf(stderr, "cull_photos: %s\n", model.error().c_str());
        return 1;
      }
    }
  }
  std::printf("models: %.0f ms, %.0f ms of processor time\n", ms_since(load_start), processor_ms() - load_cpu_start);

  const double cpu_start = processor_ms();
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::jthread> threads;
  for (std::size_t i = 0; i < workers; ++i) {
    threads.emplace_back([&task, in = in] { (void)pipeline::cull_stage(task, in); });
  }
  threads.clear();
  const double ms = ms_since(start);
  const double cpu_ms = processor_ms() - cpu_start;
  auto culled = store.with_conn([](db::Connection& c) {
    return c.scalar<std::int64_t>("SELECT COUNT(*) FROM files WHERE cull_status IN ('done', 'waiting_model')");
  });
  // The faces the detector found: a card where it finds none times the cull without the face
  // models' per-face work.
  auto faces = store.with_conn([](db::Connection& c) {
    return c.scalar<std::int64_t>("SELECT COALESCE(SUM(face_count), 0) FROM files");
  });
  std::printf("cull: %lld photos, %lld faces, %.0f ms of processor time, %.0f ms\n",
              static_cast<long long>(culled.value_or(-1)), static_cast<long long>(faces.value_or(-1)), cpu_ms, ms);
  return culled && *culled == static_cast<std::int64_t>(stored.photos) ? 0 : 1;
}

int job(const fs::path& source, const fs::path& dest, const fs::path& data, bool with_cull) {
  fs::create_directories(dest);
  StoredJob stored = store_job(source, {dest.string()}, data, with_cull, false);
  pipeline::RunContext run;
  run.gallery.store = stored.store;
  run.gallery.previews_dir = data / "previews";
  if (with_cull) run.cull = bench_cull_state(data / "models");
  run.processors = 2;
  jobs::JobControl control(1, source.string(), std::nullopt);
  const auto start = std::chrono::steady_clock::now();
  auto pass = pipeline::run_pass_stages(run, control, "bench");
  const double ms = ms_since(start);
  if (!pass) {
    std::fprintf(stderr, "cull_photos: %s\n", pass.error().text().c_str());
    return 1;
  }
  // Every copy verified, and with culling every photo measured: else the time says nothing.
  auto done = stored.store->with_conn([with_cull](db::Connection& c) {
    return c.scalar<std::int64_t>(with_cull ? "SELECT COUNT(*) FROM files WHERE cull_status IN ('done', 'waiting_model') "
                                              "AND id IN (SELECT file_id FROM copies WHERE status = 'verified')"
                                            : "SELECT COUNT(*) FROM copies WHERE status = 'verified'");
  });
  if (!done || *done != static_cast<std::int64_t>(stored.photos)) {
    std::fprintf(stderr, "cull_photos: only %lld of %zu photos copied%s\n", static_cast<long long>(done.value_or(-1)),
                 stored.photos, with_cull ? " and culled" : "");
    return 1;
  }
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("job: %zu photos, %.0f ms, peak memory %ld KiB\n", stored.photos, ms, usage.ru_maxrss);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Set up as the application sets itself up.
  keep_photo_buffers();
  face::keep_face_engine_products_on_face_threads();
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "steps") return steps(args[1], std::stoi(args[2]));
  if (args.size() == 4 && args[0] == "card") return card(args[1], args[2], std::stoul(args[3]));
  if (args.size() == 5 && args[0] == "job" && (args[4] == "copy" || args[4] == "cull")) {
    return job(args[1], args[2], args[3], args[4] == "cull");
  }
  std::fprintf(stderr,
               "usage: cull_photos steps PHOTO RUNS | card SOURCE DATA_DIR WORKERS | "
               "job SOURCE DEST DATA_DIR copy|cull\n");
  return 2;
}
