// The local video host of the tus tests: tests/tus/video_host.mjs (the npm tus server behind an
// https front that checks signatures and answers scripted requests) with a certificate authority
// and a host certificate made by the openssl command for this run. One host per test binary,
// started on first use and stopped when the binary exits.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "gallery/video.h"
#include "platform/child_process.h"
#include "testing/program_path.h"
#include "testing/temp_dir.h"
#include "util/http.h"

namespace tarnwick::testing {

class VideoHost {
 public:
  // Null (with the reason in `problem`) when the host could not be started.
  static VideoHost* shared(std::string& problem) {
    static std::string failure;
    static std::unique_ptr<VideoHost> host = [] {
      auto h = std::unique_ptr<VideoHost>(new VideoHost());
      failure = h->start();
      if (!failure.empty()) h.reset();
      return h;
    }();
    problem = failure;
    return host.get();
  }

  const std::filesystem::path& ca_file() const { return ca_; }
  const std::filesystem::path& store() const { return store_; }
  // "127.0.0.1:PORT": the upload host that the tus client must accept.
  std::string upload_host() const { return "127.0.0.1:" + std::to_string(port_); }

  // A client like a job's, trusting this run's certificate authority.
  http::ClientSettings client_settings(http::ClientSettings settings) const {
    settings.ca_file = ca_.string();
    return settings;
  }

  // Credentials signed the way the video host checks them.
  gallery::Credentials credentials(const std::string& video_id, std::int64_t expire) const {
    auto body = control("GET", "/control/credentials?videoId=" + video_id + "&expire=" + std::to_string(expire));
    return gallery::Credentials{body.at("endpoint").get<std::string>(), body.at("libraryId").get<std::string>(),
                                body.at("videoId").get<std::string>(), body.at("signature").get<std::string>(),
                                body.at("expire").get<std::int64_t>()};
  }

  // Steps for the next matching requests; see video_host.mjs.
  void script(const nlohmann::json& steps) const { control("POST", "/control/script", steps.dump()); }
  nlohmann::json log() const { return control("GET", "/control/log"); }
  void reset() const { control("POST", "/control/reset", "{}"); }

  // The bytes the tus server holds for an upload address.
  std::string stored_bytes(const std::string& upload_url) const {
    const auto id = upload_url.substr(upload_url.rfind('/') + 1);
    std::ifstream in(store_ / id, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  VideoHost() = default;

  nlohmann::json control(const std::string& method, const std::string& path, std::string body = {}) const {
    http::Request request;
    request.method = method;
    request.url = "https://127.0.0.1:" + std::to_string(port_) + path;
    request.body = std::move(body);
    auto answer = control_client_->send(request);
    if (!answer || answer->status != 200) {
      ADD_FAILURE() << "video host control " << path << " failed";
      return nlohmann::json::object();
    }
    return nlohmann::json::parse(answer->body);
  }

  static std::string run(std::vector<std::string> argv) {
    argv[0] = on_path(argv[0]);
    auto child = platform::ChildProcess::spawn({.argv = argv, .capture_output = true});
    if (!child) return child.error().text();
    auto status = child->wait();
    if (!status || *status != 0) return "openssl failed: " + argv[1];
    return {};
  }

  std::string start() {
    const auto at = dir_.path();
    ca_ = at / "ca.pem";
    store_ = at / "uploads";
    std::filesystem::create_directories(store_);
    const auto p = [&](const char* name) { return (at / name).string(); };
    std::ofstream(at / "host.ext") << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
    for (auto step : std::vector<std::vector<std::string>>{
             {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", p("ca.key"), "-out", p("ca.pem"),
              "-days", "2", "-subj", "/CN=Tarnwick test authority"},
             {"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", p("host.key"), "-out", p("host.csr"),
              "-subj", "/CN=127.0.0.1"},
             {"openssl", "x509", "-req", "-in", p("host.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
              "-CAcreateserial", "-out", p("host.pem"), "-days", "2", "-extfile", p("host.ext")},
         }) {
      if (auto problem = run(step); !problem.empty()) return problem;
    }

    const std::filesystem::path script = std::filesystem::path(TARNWICK_SOURCE_DIR) / "tests/tus/video_host.mjs";
    auto child = platform::ChildProcess::spawn({.argv = {on_path("node"), script.string(), "--cert", p("host.pem"), "--key",
                                                         p("host.key"), "--store", store_.string(), "--api-key",
                                                         "test-api-key"},
                                                .capture_output = true});
    if (!child) return child.error().text();
    node_ = std::make_unique<platform::ChildProcess>(std::move(*child));

    // "listening PORT", within a time generous enough for a loaded machine.
    auto first = first_output_line(*node_, "video host");
    if (!first) return first.error();
    const std::string seen = std::move(*first);
    if (seen.rfind("listening ", 0) != 0) return "the video host said: " + seen;
    port_ = std::stoi(seen.substr(10));
    auto client = http::Client::build(client_settings({}));
    if (!client) return client.error().text();
    control_client_ = std::move(*client);
    return {};
  }

  TempDir dir_;
  std::filesystem::path ca_, store_;
  std::unique_ptr<platform::ChildProcess> node_;
  std::shared_ptr<http::Client> control_client_;
  int port_ = 0;
};

}  // namespace tarnwick::testing
