#include "app/dispatcher.h"

#include <fmt/format.h>

#include <exception>

#include "db/sqlite.h"

namespace tarnwick {

std::string Invocation::invalid_args(std::string_view key, std::string_view cause) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, spec_.name, cause);
}

std::expected<const Json*, std::string> Invocation::lookup(std::string_view key) const {
  if (const auto* bytes = std::get_if<platform::RawBytes>(&payload_); bytes != nullptr) {
    (void)bytes;
    return std::unexpected(
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", spec_.name, key));
  }
  if (const auto* bad = std::get_if<platform::MalformedJson>(&payload_); bad != nullptr) {
    // A key given twice is reported under the argument that holds it, like any fault of that
    // argument's value; a body that is not JSON at all fails the first argument read.
    if (!bad->error.top_key.empty() && bad->error.top_key != key) {
      return std::unexpected(fmt::format("{} (in `{}`)", bad->error.message, bad->error.top_key));
    }
    return std::unexpected(bad->error.message);
  }
  const Json& args = std::get<Json>(payload_);
  if (!args.is_object()) return nullptr;
  auto it = args.find(std::string(key));
  if (it == args.end()) return nullptr;
  return &*it;
}

std::expected<AppState*, std::string> Invocation::state() const {
  if (supplied_.state == nullptr) {
    return std::unexpected(fmt::format("state not managed for field `{}` on command `{}`: the application state is not registered",
                                       spec_.state_key, spec_.name));
  }
  return supplied_.state;
}

std::expected<platform::AppHandle*, std::string> Invocation::handle() const {
  if (supplied_.handle == nullptr) {
    return std::unexpected(fmt::format("command `{}` needs the application handle, which this door does not give", spec_.name));
  }
  return supplied_.handle;
}

const CommandSpec* Dispatcher::find(std::string_view name) const {
  for (const auto& spec : commands_) {
    if (spec.name.size() == name.size() && spec.name == name) return &spec;
  }
  return nullptr;
}

namespace {

// What a command that failed for the store's full disk says to do once there is room: the
// store's own sentence says to resume, which only a stopped job's Resume does; every other
// command is done again.
std::string_view after_room_is_made(std::string_view command) {
  if (command == "resume_job") return "then resume";
  if (command == "start_job") return "then start the job again";
  if (command == "sign_in" || command == "poll_browser_sign_in") return "then sign in again";
  return "then try again";
}

}  // namespace

IpcAnswer run_command(const CommandSpec& spec, const platform::IpcPayload& payload, const Supplied& supplied) {
  try {
    IpcAnswer answer = spec.run(Invocation(spec, payload, supplied));
    if (!answer) answer = std::unexpected(db::disk_full_then(std::move(answer.error()), after_room_is_made(spec.name)));
    return answer;
  } catch (const std::exception& e) {
    // Libraries that throw are caught at this boundary; the page still gets one sentence.
    return std::unexpected(fmt::format("The command {} failed: {}", spec.name, e.what()));
  }
}

bool Dispatcher::invoke(platform::IpcCall& call, const Supplied& supplied) const {
  const CommandSpec* spec = find(call.name);
  if (spec == nullptr) return false;
  if (spec->mode == Mode::Sync) {
    call.responder.settle(run_command(*spec, call.payload, supplied));
    return true;
  }
  // A task the pool refuses (it is shutting down) is destroyed unrun, and its responder then
  // settles the call with a sentence; nothing waits forever.
  ThreadPool& pool = spec->mode == Mode::Network ? network_ : pool_;
  pool.post([spec, payload = std::move(call.payload), responder = std::move(call.responder), supplied]() mutable {
    responder.settle(run_command(*spec, payload, supplied));
  });
  return true;
}

}  // namespace tarnwick
