// The stand-in model host (tools/model_host.mjs) for the download tests: https on 127.0.0.1
// with a certificate authority made by the openssl command for this run, plus a plain-http
// listener that a test checks nothing reached. One host per test binary, started on first use.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "platform/child_process.h"
#include "testing/program_path.h"
#include "testing/temp_dir.h"
#include "util/http.h"

namespace tarnwick::testing {

class ModelHost {
 public:
  // Null (with the reason in `problem`) when the host could not be started.
  static ModelHost* shared(std::string& problem) {
    static std::string failure;
    static std::unique_ptr<ModelHost> host = [] {
      auto h = std::unique_ptr<ModelHost>(new ModelHost());
      failure = h->start();
      if (!failure.empty()) h.reset();
      return h;
    }();
    problem = failure;
    return host.get();
  }

  std::string ca_file() const { return (dir_.path() / "certs" / "ca.pem").string(); }
  const std::filesystem::path& served() const { return served_; }
  const std::filesystem::path& catalogue() const { return catalogue_; }
  std::string https(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  std::string http(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(plain_port_) + path; }

  // Puts a file under the served folder at `path` (which starts with "/").
  void put(const std::string& path, std::string_view bytes) const {
    const auto at = served_ / path.substr(1);
    std::filesystem::create_directories(at.parent_path());
    std::ofstream(at, std::ios::binary) << bytes;
  }

  // Faults for the next matching requests; see tools/model_host.mjs.
  void script(const nlohmann::json& steps) const { control("POST", "/control/script", steps.dump()); }
  nlohmann::json log() const { return control("GET", "/control/log"); }
  void reset() const { control("POST", "/control/reset", "{}"); }

 private:
  ModelHost() = default;

  nlohmann::json control(const std::string& method, const std::string& path, std::string body = {}) const {
    http::Request request;
    request.method = method;
    request.url = https(path);
    request.body = std::move(body);
    auto answer = control_client_->send(request);
    if (!answer || answer->status != 200) {
      ADD_FAILURE() << "model host control " << path << " failed";
      return nlohmann::json::object();
    }
    return nlohmann::json::parse(answer->body);
  }

  std::string start() {
    served_ = dir_.path() / "served";
    catalogue_ = dir_.path() / "catalogue.json";
    std::filesystem::create_directories(served_);
    // A model of the catalogue's layout, so the written catalogue names it.
    put("/models/dinov2-small/8b1f705a/model.onnx", "tiny cull model bytes");
    const auto script_path = std::filesystem::path(TARNWICK_SOURCE_DIR) / "tools/model_host.mjs";
    auto child = platform::ChildProcess::spawn(
        {.argv = {on_path("node"), script_path.string(), "--folder", served_.string(), "--certs",
                  (dir_.path() / "certs").string(), "--catalogue", catalogue_.string(), "--control", "--plain-http"},
         .capture_output = true});
    if (!child) return child.error().text();
    node_ = std::make_unique<platform::ChildProcess>(std::move(*child));

    auto first = first_output_line(*node_, "model host");
    if (!first) return first.error();
    const std::string seen = std::move(*first);
    std::smatch m;
    static const std::regex line(R"(^Model host at https://127\.0\.0\.1:(\d+) and http://127\.0\.0\.1:(\d+) )");
    if (!std::regex_search(seen, m, line)) return "the model host said: " + seen;
    port_ = std::stoi(m[1]);
    plain_port_ = std::stoi(m[2]);
    http::ClientSettings settings;
    settings.ca_file = ca_file();
    auto client = http::Client::build(settings);
    if (!client) return client.error().text();
    control_client_ = std::move(*client);
    return {};
  }

  TempDir dir_;
  std::filesystem::path served_, catalogue_;
  std::unique_ptr<platform::ChildProcess> node_;
  std::shared_ptr<http::Client> control_client_;
  int port_ = 0;
  int plain_port_ = 0;
};

}  // namespace tarnwick::testing
