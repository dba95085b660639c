// A folder of camera files backed up to Dropbox on the cloud stand-in, two ways, for
// bench/cloud_upload_bench.sh:
//   ours  cloud_upload_file for each file, four at a time as the backup stage runs them: the
//         lookup, the file read once and hashed (Dropbox content hash and XXH3-128) while it is
//         sent, and the stored file's size and content hash checked against the original.
//   curl  one `curl --data-binary @file` per file to the same upload endpoint, four at a time:
//         the bytes sent and nothing checked.
// Each side gets a fresh stand-in in this process (so both talk to the same server code over
// loopback), and the sides take turns in an order that rotates from run to run. Prints one line
// per side and run: "<side> <milliseconds> <MiB/s>".
//
// Usage: cloud_upload FOLDER RUNS
#include <spawn.h>
#include <sys/wait.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "cloud/auth.h"
#include "cloud/connections.h"
#include "cloud/dropbox.h"
#include "cloud/upload.h"
#include "jobs/registry.h"
#include "pipeline/pause_gate.h"
#include "standin.h"
#include "util/pool.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace tarnwick;

namespace {

constexpr int kAtOnce = 4;

// Runs `work(i)` for every file index on kAtOnce threads; false when any call failed.
template <class Work>
bool four_at_a_time(std::size_t count, Work work) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> ok{true};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kAtOnce; ++t) {
      threads.emplace_back([&] {
        for (std::size_t i = next++; i < count; i = next++) {
          if (!work(i)) ok = false;
        }
      });
    }
  }
  return ok;
}

bool run_curl(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: cloud_upload FOLDER RUNS\n", stderr);
    return 2;
  }
  std::vector<fs::path> files;
  std::uint64_t total = 0;
  for (const auto& entry : fs::directory_iterator(argv[1])) {
    if (!entry.is_regular_file()) continue;
    files.push_back(entry.path());
    total += entry.file_size();
  }
  std::sort(files.begin(), files.end());
  const int runs = std::atoi(argv[2]);
  ThreadPool blocking("bench-read", kAtOnce);

  for (int run = 0; run < runs; ++run) {
    for (int turn = 0; turn < 2; ++turn) {
      const bool ours = (run + turn) % 2 == 0;
      cloud_standin::CloudStandIn standin;
      ::setenv("TARNWICK_CLOUD_HOSTS", standin.address().c_str(), 1);
      ::setenv("TARNWICK_DROPBOX_CLIENT_ID", standin.options().dropbox_client_id.c_str(), 1);
      const auto tokens = standin.issue_tokens(cloud_standin::Provider::Dropbox);
      const std::string folder = standin.put_folder(cloud_standin::Provider::Dropbox, "", "Wedding");

      const auto start = std::chrono::steady_clock::now();
      bool ok = false;
      if (ours) {
        auto secrets = credential_secret_store(platform::memory_credential_store());
        (void)secrets->save_secret("cloud:dropbox:bench", tokens.refresh_token);
        auto cloud = build_cloud_client(secrets);
        if (!cloud) return 1;
        auto provider = std::make_shared<TokenProvider>("cloud:dropbox:bench", provider_config(CloudProvider::Dropbox),
                                                        secrets, (*cloud)->client, CloudProvider::Dropbox);
        provider->cache({.access_token = tokens.access_token, .expires_in = 14400});
        CloudAuth auth{CloudProvider::Dropbox, provider_api(CloudProvider::Dropbox), provider, (*cloud)->client};
        jobs::JobControl control(1, argv[1], std::nullopt);
        std::atomic<std::uint64_t> progress{0};
        const UploadContext context{.auth = auth,
                                    .gate = {[&control] { return pipeline::pause_gate(control); },
                                             [&control](Clock::Duration delay) { pipeline::wait_or_wake(delay, control); }},
                                    .blocking = blocking,
                                    .progress = progress};
        ok = four_at_a_time(files.size(), [&](std::size_t i) {
          auto uploaded = cloud_upload_file(context, folder, files[i].filename().string(), files[i], fs::file_size(files[i]));
          if (!uploaded) {
            if (auto* message = std::get_if<UploadMessage>(&uploaded.error())) std::fprintf(stderr, "%s\n", message->sentence.c_str());
            return false;
          }
          return true;
        });
      } else {
        const std::string url = provider_api(CloudProvider::Dropbox).upload_base + "/files/upload";
        ok = four_at_a_time(files.size(), [&](std::size_t i) {
          const std::string arg = dropbox_json(dropbox_commit_info(folder, files[i].filename().string()));
          return run_curl({"curl", "-sSf", "-o", "/dev/null", "-X", "POST", url, "-H", "Authorization: Bearer " + tokens.access_token,
                           "-H", "Dropbox-API-Arg: " + arg, "-H", "Content-Type: application/octet-stream", "--data-binary",
                           "@" + files[i].string()});
        });
      }
      const double ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      if (!ok) {
        std::fprintf(stderr, "cloud_upload: the %s side failed\n", ours ? "ours" : "curl");
        return 1;
      }
      std::printf("%s %.0f %.1f\n", ours ? "ours" : "curl", ms, total / 1048576.0 / (ms / 1000.0));
      std::fflush(stdout);
    }
  }
  return 0;
}
