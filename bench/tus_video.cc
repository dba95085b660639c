// Uploads one video to a tus host the way a job's video stage does: tus::tus_upload_video with a
// job's upload client (trusting the given certificate authority), its 8 MiB chunks, and the
// video's files row in a fresh ingest.db; bench/tus_bench.sh times it against curl.
//
//   tus_video VIDEO DATA_DIR CA_FILE UPLOAD_HOST CREDENTIALS_JSON
//
// CREDENTIALS_JSON holds the host's answer {endpoint, libraryId, videoId, signature, expire}.
// Prints "tus_video: B bytes, T ms, R MiB/s, processor P s, peak memory K KiB, upload URL"; time
// and processor seconds (user and system) cover the attempt only, since the job is stored before
// it in a fresh store, which the app does once per job and not per upload; the memory is the
// process's peak resident size.
// Exits 1 when the upload does not finish, and 3 when the peak memory reaches kMemoryLimitKiB.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "db/files.h"
#include "db/jobs.h"
#include "db/publish.h"
#include "db/store.h"
#include "tus/tus_client.h"

namespace fs = std::filesystem;
using namespace tarnwick;

namespace {

// A job holds one chunk at a time; the whole process must stay well within this.
constexpr long kMemoryLimitKiB = 64 * 1024;

double processor_seconds() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

int fail(const std::string& text) {
  std::fprintf(stderr, "tus_video: %s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: tus_video VIDEO DATA_DIR CA_FILE UPLOAD_HOST CREDENTIALS_JSON\n");
    return 2;
  }
  const fs::path video_path = argv[1];
  std::error_code error;
  const auto size = fs::file_size(video_path, error);
  if (error) return fail("cannot read the size of " + video_path.string());

  gallery::Credentials credentials;
  try {
    std::ifstream in(argv[5]);
    const auto body = nlohmann::json::parse(in);
    credentials = {body.at("endpoint").get<std::string>(), body.at("libraryId").get<std::string>(),
                   body.at("videoId").get<std::string>(), body.at("signature").get<std::string>(),
                   body.at("expire").get<std::int64_t>()};
  } catch (const std::exception& e) {
    return fail(std::string("unreadable credentials: ") + e.what());
  }

  auto store = db::open_store(argv[2]);
  if (!store) return fail(store.error().text());
  db::NewJob job;
  job.id = "bench";
  job.source = video_path.parent_path().string();
  job.source_label = "bench";
  job.folder_name = "bench";
  job.destinations = {(fs::path(argv[2]) / "dest").string()};
  db::NewJobFile file;
  file.rel_path = video_path.filename().string();
  file.size = size;
  file.kind = FileKind::Video;
  if (auto stored = db::insert_job(**store, job, {file}); !stored) return fail(stored.error().text());
  auto rows = db::list_files(**store, job.id);
  if (!rows || rows->size() != 1) return fail("the video's files row is missing");

  auto settings = tus::job_upload_client_settings();
  settings.ca_file = argv[3];
  auto client = http::Client::build(settings);
  if (!client) return fail(client.error().text());
  tus::JobUploader uploader;
  uploader.store = *store;
  uploader.client = std::move(*client);
  uploader.upload_host = argv[4];

  const tus::TusVideo video{job.id, rows->front().id, video_path, size, "video/mp4", file.rel_path};
  const tus::TusGate gate{[] { return true; }, [](Clock::Duration d) { std::this_thread::sleep_for(d); }};
  std::atomic<std::uint64_t> progress{0};

  const double processor_before = processor_seconds();
  const auto start = std::chrono::steady_clock::now();
  auto end = tus::tus_upload_video(uploader, video, credentials, false, {}, gate, progress);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  const double processor = processor_seconds() - processor_before;
  if (!end) {
    return fail("the upload failed: kind " + std::to_string(static_cast<int>(end.error().kind)) + " " +
                end.error().message);
  }
  if (*end != tus::TusEnd::Finished || progress.load() != size) return fail("the upload did not finish");
  auto info = db::video_upload_info(**store, job.id, video.file_id);
  if (!info || !info->video_upload_url) return fail("the upload address was not kept");

  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  const double mib = static_cast<double>(size) / (1024.0 * 1024.0);
  const double mib_per_s = ms > 0 ? mib / (static_cast<double>(ms) / 1000.0) : 0;
  std::printf("tus_video: %llu bytes, %lld ms, %.1f MiB/s, processor %.2f s, peak memory %ld KiB, %s\n",
              static_cast<unsigned long long>(size), static_cast<long long>(ms), mib_per_s, processor,
              usage.ru_maxrss, info->video_upload_url->c_str());
  if (usage.ru_maxrss >= kMemoryLimitKiB) {
    std::fprintf(stderr, "tus_video: peak memory %ld KiB is over the limit of %ld KiB\n", usage.ru_maxrss,
                 kMemoryLimitKiB);
    return 3;
  }
  return 0;
}
