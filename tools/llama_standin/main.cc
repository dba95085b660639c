// A stand-in for llama-server: the part of its command line and HTTP protocol that Tarnwick's
// photo judge uses, so the judge can be tried and tested without a model or a GPU.
//
//   llama-server-standin -m MODEL --mmproj PROJECTOR -c N --parallel N --host 127.0.0.1
//                        --port N --no-webui -ngl N
//
// It checks that both model files exist, binds the host and port, answers GET /health with 503
// while it "loads" and 200 afterwards, and answers POST /v1/chat/completions with an OpenAI-style
// completion whose message content is a JSON verdict. One request per connection; the connection
// closes after each answer. Its own log lines go to standard error.
//
// Like llama-server started with a key, it answers every request but GET /health with 401 unless
// the request carries "Authorization: Bearer KEY", with KEY the value of LLAMA_API_KEY. Unlike
// it, it does not start without a key: Tarnwick always gives one, so a start without is a fault.
//
// The default verdict follows the photo: the JPEG in the request's data URL is decoded and its
// mean brightness taken. A bright photo (mean of 128 or more) gets keep 9, moment
// "couple portrait", 2 people and no issues; a dark one keep 2, moment "other", 0 people and
// issues ["underexposed"].
//
// Environment variables that script it:
//   LLAMA_STANDIN_LOAD_SECONDS     seconds of "loading" before /health answers 200 (default 0)
//   LLAMA_STANDIN_HEALTH           comma-separated statuses for the first /health requests in
//                                  order, the last one repeating (e.g. "503,503,200"); replaces
//                                  the load time
//   LLAMA_STANDIN_FAIL_ON_GPU      when "1": exits at once with code 1 when -ngl is not 0, as a
//                                  server whose GPU cannot be used
//   LLAMA_STANDIN_EXIT_WHILE_LOADING  "N": exits with code N while loading; "signal N": ends by
//                                  signal N while loading (after binding its port)
//   LLAMA_STANDIN_VERDICT_FILE     a file whose text is the message content of every verdict
//   LLAMA_STANDIN_VERDICTS         a JSON file of an object from "WIDTHxHEIGHT" of the photo to
//                                  its verdict (an object, or a string sent as it stands); photos
//                                  of other sizes get the default verdict
//   LLAMA_STANDIN_MALFORMED        how to break the chat answer: "head" (no end of head),
//                                  "status" (no status code), "body" (not JSON), "message" (no
//                                  choices), "content" (a content without a JSON object)
//   LLAMA_STANDIN_SLOW_SECONDS     seconds to wait before each chat answer
//   LLAMA_STANDIN_STATUS           the HTTP status of chat answers (default 200); other than 200
//                                  the body is an error object
//   LLAMA_STANDIN_CHUNKED          when "1": answers in chunks of at most 64 bytes
//   LLAMA_STANDIN_DEVICES          the devices "--list-devices" prints, separated by ";" (e.g.
//                                  "CUDA0: Stand-in GPU (8192 MiB, 8000 MiB free)"); none by
//                                  default, as on a computer without a graphics card
//   LLAMA_STANDIN_REQUEST_LOG      a file that gets one JSON line per request received:
//                                  {"method", "target", "head", "body"}, the head and body as sent
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Json = nlohmann::ordered_json;
using SteadyClock = std::chrono::steady_clock;

struct Script {
  std::string api_key;
  double load_seconds = 0;
  std::vector<int> health;
  bool fail_on_gpu = false;
  std::optional<std::string> exit_while_loading;
  std::optional<std::string> verdict_text;
  Json verdicts = Json::object();
  std::string malformed;
  double slow_seconds = 0;
  int status = 200;
  bool chunked = false;
  std::string request_log;
};

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

std::optional<std::string> read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

[[noreturn]] void quit(const std::string& message) {
  fmt::print(stderr, "llama-server stand-in: {}\n", message);
  std::exit(1);
}

Script read_script() {
  Script script;
  script.api_key = env("LLAMA_API_KEY");
  if (script.api_key.empty()) quit("no API key: LLAMA_API_KEY is not set");
  if (auto v = env("LLAMA_STANDIN_LOAD_SECONDS"); !v.empty()) script.load_seconds = std::stod(v);
  if (auto v = env("LLAMA_STANDIN_HEALTH"); !v.empty()) {
    std::stringstream list(v);
    for (std::string item; std::getline(list, item, ',');) script.health.push_back(std::stoi(item));
  }
  script.fail_on_gpu = env("LLAMA_STANDIN_FAIL_ON_GPU") == "1";
  if (auto v = env("LLAMA_STANDIN_EXIT_WHILE_LOADING"); !v.empty()) script.exit_while_loading = v;
  if (auto v = env("LLAMA_STANDIN_VERDICT_FILE"); !v.empty()) {
    script.verdict_text = read_whole(v);
    if (!script.verdict_text) quit("can't read " + v);
  }
  if (auto v = env("LLAMA_STANDIN_VERDICTS"); !v.empty()) {
    auto text = read_whole(v);
    if (!text) quit("can't read " + v);
    script.verdicts = Json::parse(*text);
  }
  script.malformed = env("LLAMA_STANDIN_MALFORMED");
  if (auto v = env("LLAMA_STANDIN_SLOW_SECONDS"); !v.empty()) script.slow_seconds = std::stod(v);
  if (auto v = env("LLAMA_STANDIN_STATUS"); !v.empty()) script.status = std::stoi(v);
  script.chunked = env("LLAMA_STANDIN_CHUNKED") == "1";
  script.request_log = env("LLAMA_STANDIN_REQUEST_LOG");
  return script;
}

struct Options {
  std::string model, projector, host = "127.0.0.1";
  int port = 8080;
  int gpu_layers = -1;
};

Options read_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) quit("missing value after " + arg);
      return argv[++i];
    };
    if (arg == "-m") options.model = value();
    else if (arg == "--mmproj") options.projector = value();
    else if (arg == "-c" || arg == "--parallel") (void)value();
    else if (arg == "--host") options.host = value();
    else if (arg == "--port") options.port = std::stoi(value());
    else if (arg == "-ngl") options.gpu_layers = std::stoi(value());
    else if (arg == "--no-webui") continue;
    else quit("unknown argument " + arg);
  }
  return options;
}

// ---- the photo ----

std::optional<std::vector<unsigned char>> base64_decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::vector<unsigned char> out;
  unsigned bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') break;
    const int v = value(c);
    if (v < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<unsigned>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<unsigned char>((bits >> count) & 0xff));
    }
  }
  return out;
}

struct Photo {
  int width = 0, height = 0;
  double brightness = 0;
};

std::optional<Photo> decode_photo(const std::vector<unsigned char>& jpeg) {
  tjhandle handle = tjInitDecompress();
  if (handle == nullptr) return std::nullopt;
  Photo photo;
  int subsampling = 0, colorspace = 0;
  std::optional<Photo> result;
  if (tjDecompressHeader3(handle, jpeg.data(), jpeg.size(), &photo.width, &photo.height, &subsampling, &colorspace) == 0 &&
      photo.width > 0 && photo.height > 0 && photo.width <= 8192 && photo.height <= 8192) {
    std::vector<unsigned char> grey(static_cast<std::size_t>(photo.width) * photo.height);
    if (tjDecompress2(handle, jpeg.data(), jpeg.size(), grey.data(), photo.width, 0, photo.height, TJPF_GRAY, 0) == 0) {
      double sum = 0;
      for (unsigned char v : grey) sum += v;
      photo.brightness = sum / static_cast<double>(grey.size());
      result = photo;
    }
  }
  tjDestroy(handle);
  return result;
}

// The photo of a chat request: the data URL of its first image part.
std::optional<Photo> photo_of(const Json& request) {
  try {
    for (const auto& part : request.at("messages").at(0).at("content")) {
      if (!part.contains("image_url")) continue;
      const std::string url = part.at("image_url").at("url").get<std::string>();
      constexpr std::string_view kPrefix = "data:image/jpeg;base64,";
      if (!url.starts_with(kPrefix)) return std::nullopt;
      auto bytes = base64_decode(std::string_view(url).substr(kPrefix.size()));
      if (!bytes) return std::nullopt;
      return decode_photo(*bytes);
    }
  } catch (const Json::exception&) {
  }
  return std::nullopt;
}

std::string verdict_for(const Script& script, const Json& request) {
  if (script.verdict_text) return *script.verdict_text;
  const auto photo = photo_of(request);
  if (photo) {
    const std::string size = fmt::format("{}x{}", photo->width, photo->height);
    if (auto it = script.verdicts.find(size); it != script.verdicts.end())
      return it->is_string() ? it->get<std::string>() : it->dump();
  }
  if (photo && photo->brightness >= 128) {
    return Json{{"moment", "couple portrait"}, {"people", 2}, {"keep", 9}, {"issues", Json::array()},
                {"why", "A bright, well-exposed portrait of the couple."}}
        .dump();
  }
  return Json{{"moment", "other"}, {"people", 0}, {"keep", 2}, {"issues", Json::array({"underexposed"})},
              {"why", photo ? "The photo is too dark to keep." : "There was no photo to look at."}}
      .dump();
}

// ---- HTTP ----

struct Request {
  std::string method, target, head, body;
};

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

std::optional<Request> read_request(int fd) {
  std::string data;
  char buffer[16 * 1024];
  std::size_t head_end = std::string::npos;
  std::size_t length = 0;
  for (;;) {
    if (head_end == std::string::npos) {
      head_end = data.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::string lower = data.substr(0, head_end);
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos)
          length = std::stoul(lower.substr(at + 17));
      }
    }
    if (head_end != std::string::npos && data.size() >= head_end + 4 + length) break;
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    data.append(buffer, static_cast<std::size_t>(got));
  }
  Request request;
  request.head = data.substr(0, head_end + 4);
  request.body = data.substr(head_end + 4, length);
  const std::string first = request.head.substr(0, request.head.find("\r\n"));
  const std::size_t space = first.find(' ');
  request.method = first.substr(0, space);
  request.target = first.substr(space + 1, first.find(' ', space + 1) - space - 1);
  return request;
}

std::string reason_of(int status) {
  static const std::map<int, std::string> reasons = {{200, "OK"},           {400, "Bad Request"},
                                                      {401, "Unauthorized"}, {404, "Not Found"},
                                                      {500, "Internal Server Error"}, {503, "Service Unavailable"}};
  auto it = reasons.find(status);
  return it == reasons.end() ? "Status" : it->second;
}

std::string answer(int status, const std::string& body, bool chunked) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: application/json; charset=utf-8\r\nConnection: close\r\n",
                                status, reason_of(status));
  if (!chunked) return out + fmt::format("Content-Length: {}\r\n\r\n{}", body.size(), body);
  out += "Transfer-Encoding: chunked\r\n\r\n";
  for (std::size_t at = 0; at < body.size(); at += 64) {
    const std::string piece = body.substr(at, 64);
    out += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
  }
  return out + "0\r\n\r\n";
}

std::string error_body(int code, const std::string& message, const std::string& type) {
  return Json{{"error", {{"code", code}, {"message", message}, {"type", type}}}}.dump();
}

class Server {
 public:
  Server(Script script, Options options) : script_(std::move(script)), options_(std::move(options)) {}

  void loaded_at(SteadyClock::time_point when) { loaded_at_ = when; }

  void serve(int fd) {
    auto request = read_request(fd);
    if (!request) return;
    log_request(*request);
    if (request->method == "GET" && request->target == "/health") {
      const int status = health_status();
      const std::string body = status == 200 ? R"({"status":"ok"})" : error_body(503, "Loading model", "unavailable_error");
      send_all(fd, answer(status, body, script_.chunked));
      return;
    }
    if (!carries_key(request->head)) {
      send_all(fd, answer(401, error_body(401, "Invalid API Key", "authentication_error"), false));
      return;
    }
    if (request->method == "POST" && request->target == "/v1/chat/completions") {
      if (health_now() != 200) {
        send_all(fd, answer(503, error_body(503, "Loading model", "unavailable_error"), script_.chunked));
        return;
      }
      if (script_.slow_seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(script_.slow_seconds));
      send_all(fd, chat_answer(request->body));
      return;
    }
    send_all(fd, answer(404, error_body(404, "File Not Found", "not_found_error"), false));
  }

 private:
  // Whether the head has an Authorization header (its name in any case) whose value is exactly
  // "Bearer " and the key.
  bool carries_key(const std::string& head) const {
    std::size_t at = head.find("\r\n");
    while (at != std::string::npos && at + 2 < head.size()) {
      const std::size_t end = head.find("\r\n", at + 2);
      const std::string line = head.substr(at + 2, end == std::string::npos ? std::string::npos : end - at - 2);
      at = end;
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (name != "authorization") continue;
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      value.erase(value.find_last_not_of(" \t") + 1);
      return value == "Bearer " + script_.api_key;
    }
    return false;
  }

  int health_now() const { return SteadyClock::now() >= loaded_at_ ? 200 : 503; }

  int health_status() {
    if (script_.health.empty()) return health_now();
    std::lock_guard lock(mu_);
    const std::size_t index = std::min(health_asked_++, script_.health.size() - 1);
    return script_.health[index];
  }

  std::string chat_answer(const std::string& body) {
    if (script_.malformed == "head") return "HTTP/1.1 200 OK\r\nContent-Type: application/json";
    if (script_.malformed == "status") return "HTTP/1.1 OK\r\nConnection: close\r\n\r\n{}";
    if (script_.malformed == "body") return answer(200, "this is not JSON", script_.chunked);
    if (script_.malformed == "message") return answer(200, R"({"choices":[]})", script_.chunked);
    if (script_.status != 200)
      return answer(script_.status, error_body(script_.status, "the stand-in was told to fail", "server_error"), script_.chunked);
    Json request;
    try {
      request = Json::parse(body);
    } catch (const Json::exception& e) {
      return answer(400, error_body(400, e.what(), "invalid_request_error"), script_.chunked);
    }
    std::string content = script_.malformed == "content" ? "I can't judge this photo." : verdict_for(script_, request);
    Json completion = {{"choices", Json::array({{{"finish_reason", "stop"},
                                                 {"index", 0},
                                                 {"message", {{"role", "assistant"}, {"content", content}}}}})},
                       {"created", 0},
                       {"model", std::filesystem::path(options_.model).filename().string()},
                       {"object", "chat.completion"}};
    return answer(200, completion.dump(), script_.chunked);
  }

  void log_request(const Request& request) {
    if (script_.request_log.empty()) return;
    Json line = {{"method", request.method}, {"target", request.target}, {"head", request.head}, {"body", request.body}};
    std::lock_guard lock(mu_);
    std::ofstream out(script_.request_log, std::ios::app | std::ios::binary);
    out << line.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n';
  }

  Script script_;
  Options options_;
  SteadyClock::time_point loaded_at_;
  std::mutex mu_;
  std::size_t health_asked_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // As llama-server does: the devices it could put a model on, and nothing else.
  if (argc == 2 && std::string_view(argv[1]) == "--list-devices") {
    std::string listing = "Available devices:\n";
    const std::string devices = env("LLAMA_STANDIN_DEVICES");
    for (std::size_t at = 0; at < devices.size();) {
      std::size_t end = devices.find(';', at);
      if (end == std::string::npos) end = devices.size();
      if (end > at) listing += "  " + devices.substr(at, end - at) + "\n";
      at = end + 1;
    }
    std::fputs(listing.c_str(), stdout);
    return 0;
  }
  const Script script = read_script();
  const Options options = read_options(argc, argv);
  namespace fs = std::filesystem;
  std::error_code ec;
  if (options.model.empty() || !fs::is_regular_file(options.model, ec)) quit("failed to load model '" + options.model + "'");
  if (options.projector.empty() || !fs::is_regular_file(options.projector, ec))
    quit("failed to load multimodal projector '" + options.projector + "'");
  if (script.fail_on_gpu && options.gpu_layers != 0) quit("ggml_backend_cuda_init: no usable GPU found");

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(options.port));
  if (::inet_pton(AF_INET, options.host.c_str(), &address.sin_addr) != 1) quit("bad host " + options.host);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 64) != 0)
    quit(fmt::format("couldn't bind {}:{}: {}", options.host, options.port, std::strerror(errno)));

  fmt::print(stderr, "llama-server stand-in: loading model '{}' with {} GPU layers\n", options.model, options.gpu_layers);
  std::fflush(stderr);
  if (script.exit_while_loading) {
    const std::string& how = *script.exit_while_loading;
    if (how.starts_with("signal ")) {
      const int number = std::stoi(how.substr(7));
      ::signal(number, SIG_DFL);
      ::raise(number);
    }
    std::_Exit(std::stoi(how));
  }

  Server server(script, options);
  const auto loaded_at = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                                  std::chrono::duration<double>(script.load_seconds));
  server.loaded_at(loaded_at);
  std::thread([loaded_at, port = options.port] {
    std::this_thread::sleep_until(loaded_at);
    fmt::print(stderr, "llama-server stand-in: model loaded, serving on port {}\n", port);
    std::fflush(stderr);
  }).detach();

  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      quit(fmt::format("accept failed: {}", std::strerror(errno)));
    }
    std::thread([&server, fd] {
      server.serve(fd);
      ::shutdown(fd, SHUT_WR);
      ::close(fd);
    }).detach();
  }
}
