// A stand-in for the storage behind pre-signed part addresses: an HTTPS server on 127.0.0.1 with a
// certificate made for the test run by the openssl tool, answering each PUT as the test scripts
// it (a status and headers, or no answer at all) and recording what it received.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/serve_http.h"
#include "testing/temp_dir.h"

namespace tarnwick::originals::testing {

// A certificate authority and a server certificate for 127.0.0.1 signed by it, made once per
// test program: the client trusts the authority file, the server presents the certificate.
struct Certificates {
  tarnwick::testing::TempDir dir;
  std::string authority, certificate, key;

  static const Certificates& shared() {
    static Certificates made;
    return made;
  }

 private:
  Certificates() {
    const std::string d = dir.path().string();
    authority = d + "/ca.pem";
    certificate = d + "/server.pem";
    key = d + "/server.key";
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    const std::string commands =
        "(cd '" + d + "' && printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext"
        " && openssl req -x509 " + ec + "-keyout ca.key -out ca.pem -days 2 -subj /CN=Tarnwick-test-authority"
        " && openssl req " + ec + "-keyout server.key -out server.csr -subj /CN=127.0.0.1"
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
        " -extfile san.ext -out server.pem) >/dev/null 2>&1";
    if (std::system(commands.c_str()) != 0) ADD_FAILURE() << "openssl could not make certificates";
  }
};

struct StorageAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  bool stall = false;  // read the part, then answer nothing until the server goes away
};

struct ReceivedPart {
  std::string method, path, body, authorization, content_type;
};

class StorageService {
 public:
  StorageService()
      : server_(Certificates::shared().certificate.c_str(), Certificates::shared().key.c_str()) {
    server_.Put(".*", [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = tarnwick::testing::serve_in_background(server_);
  }
  ~StorageService() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    released_.notify_all();
    server_.stop();
    thread_.join();
  }
  StorageService(const StorageService&) = delete;
  StorageService& operator=(const StorageService&) = delete;

  std::string address() const { return "https://127.0.0.1:" + std::to_string(port_); }

  // The answers to the next requests, in order; once they are used up, every request gets 200
  // with the ETag "\"final\"".
  void script(std::vector<StorageAnswer> answers) {
    std::lock_guard lock(mutex_);
    script_.assign(answers.begin(), answers.end());
    received_.clear();
  }
  std::vector<ReceivedPart> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  void answer(const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mutex_);
    received_.push_back({req.method, req.path, req.body, req.get_header_value("Authorization"),
                         req.get_header_value("Content-Type")});
    StorageAnswer a{200, {{"ETag", "\"final\""}}};
    if (!script_.empty()) {
      a = std::move(script_.front());
      script_.pop_front();
    }
    if (a.stall) {
      released_.wait(lock, [this] { return closing_; });
      return;
    }
    res.status = a.status;
    for (const auto& [name, value] : a.headers) res.set_header(name, value);
  }

  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool closing_ = false;
  std::deque<StorageAnswer> script_;
  std::vector<ReceivedPart> received_;
};

}  // namespace tarnwick::originals::testing
