// The command channel: finds the command a page call names, makes each of its values from the
// call (shared state, the application handle, arguments read from the payload under their
// keys), runs the body on the caller's thread (synchronous commands) or on the command pool
// (asynchronous ones), and settles the call once with the body's value or error sentence.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "app/app_state.h"
#include "platform/app_handle.h"
#include "platform/ipc.h"
#include "util/json.h"
#include "util/pool.h"

namespace tarnwick {

using platform::IpcAnswer;

// Sync: settled in the door's call. Async: a task on the command pool. Network: a task that
// waits on a remote party (the gallery service, the speed-test host), on a pool of its own so
// that a slow or hung service can never take the workers local commands need.
enum class Mode { Sync, Async, Network };

// What the shell supplies to commands besides their arguments.
struct Supplied {
  AppState* state = nullptr;
  platform::AppHandle* handle = nullptr;
};

// Reads one argument of type T from its JSON value; the error is the reader's message.
// Records that commands take (settings, requests) specialise this in their own headers.
template <class T>
struct ArgReader;

template <>
struct ArgReader<bool> {
  static std::expected<bool, std::string> read(const Json& v) { return read_bool(v); }
};
template <>
struct ArgReader<std::string> {
  static std::expected<std::string, std::string> read(const Json& v) { return read_string(v); }
};
template <>
struct ArgReader<std::int64_t> {
  static std::expected<std::int64_t, std::string> read(const Json& v) { return read_i64(v); }
};
template <>
struct ArgReader<std::uint8_t> {
  static std::expected<std::uint8_t, std::string> read(const Json& v) { return read_u8(v); }
};
template <>
struct ArgReader<std::uint32_t> {
  static std::expected<std::uint32_t, std::string> read(const Json& v) { return read_u32(v); }
};
template <>
struct ArgReader<double> {
  static std::expected<double, std::string> read(const Json& v) { return read_f64(v); }
};
template <>
struct ArgReader<std::vector<std::int64_t>> {
  static std::expected<std::vector<std::int64_t>, std::string> read(const Json& v) { return read_i64_list(v); }
};

struct CommandSpec;

// One call being made ready for its body.
class Invocation {
 public:
  Invocation(const CommandSpec& spec, const platform::IpcPayload& payload, const Supplied& supplied)
      : spec_(spec), payload_(payload), supplied_(supplied) {}

  const CommandSpec& spec() const { return spec_; }

  // The argument under `key` as T, or the invalid-args sentence. A missing key (or null) is
  // nothing for std::optional<T> and a missing-key failure otherwise.
  template <class T>
  std::expected<T, std::string> arg(std::string_view key) const;

  std::expected<AppState*, std::string> state() const;
  std::expected<platform::AppHandle*, std::string> handle() const;

 private:
  std::string invalid_args(std::string_view key, std::string_view cause) const;
  // The value under key, nothing when missing, or the sentence for a payload that has none.
  std::expected<const Json*, std::string> lookup(std::string_view key) const;

  const CommandSpec& spec_;
  const platform::IpcPayload& payload_;
  const Supplied& supplied_;
};

struct CommandSpec {
  static constexpr std::size_t kMaxKeys = 6;

  std::string_view name;
  Mode mode;
  std::array<std::string_view, kMaxKeys> keys{};  // argument keys, in parameter order
  // The key under which AppState is supplied ("state", or "appState" for the two commands that
  // have an argument named "state"); named in the state-missing sentence.
  std::string_view state_key = "state";
  IpcAnswer (*run)(const Invocation&) = nullptr;
};

namespace detail {

template <class P>
using Bare = std::remove_cvref_t<P>;
// A feature's context that the application state hands over (AppState converts to it), supplied
// like the state itself.
template <class P>
inline constexpr bool kFromState = !std::is_same_v<Bare<P>, AppState> && std::is_convertible_v<AppState&, Bare<P>>;
template <class P>
inline constexpr bool kSupplied =
    std::is_same_v<Bare<P>, AppState> || std::is_same_v<Bare<P>, platform::AppHandle> || kFromState<P>;

template <class P>
using Stored = std::conditional_t<kSupplied<P> && !kFromState<P>, Bare<P>*, Bare<P>>;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};

template <class P>
std::expected<Stored<P>, std::string> make_value(const Invocation& in, std::size_t& next_key) {
  if constexpr (std::is_same_v<Bare<P>, AppState>) {
    return in.state();
  } else if constexpr (kFromState<P>) {
    auto state = in.state();
    if (!state) return std::unexpected(std::move(state.error()));
    return Bare<P>(**state);
  } else if constexpr (std::is_same_v<Bare<P>, platform::AppHandle>) {
    return in.handle();
  } else {
    return in.arg<Bare<P>>(in.spec().keys[next_key++]);
  }
}

template <class R, class F>
IpcAnswer to_answer(F&& body) {
  if constexpr (std::is_void_v<R>) {
    body();
    return Json(nullptr);
  } else if constexpr (IsResult<R>::value) {
    R r = body();
    if (!r) return std::unexpected(r.error().text());
    if constexpr (std::is_void_v<typename R::value_type>) {
      return Json(nullptr);
    } else {
      return Json(std::move(*r));
    }
  } else if constexpr (std::is_same_v<R, IpcAnswer>) {
    return body();
  } else {
    return Json(body());
  }
}

template <auto Fn>
struct CommandBody;

template <class R, class... P, R (*Fn)(P...)>
struct CommandBody<Fn> {
  static constexpr std::size_t kArgs = (std::size_t{0} + ... + (kSupplied<P> ? 0 : 1));

  static IpcAnswer run(const Invocation& in) {
    std::tuple<std::optional<Stored<P>>...> values;
    std::optional<std::string> failure;
    std::size_t next_key = 0;
    // Values are made one at a time in parameter order; the first that cannot be made ends the call.
    auto make_all = [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((!failure && [&] {
                auto v = make_value<P>(in, next_key);
                if (v) {
                  std::get<I>(values).emplace(std::move(*v));
                } else {
                  failure = std::move(v.error());
                }
                return !failure;
              }()) && ...);
    };
    make_all(std::index_sequence_for<P...>{});
    if (failure) return std::unexpected(*failure);

    auto call = [&]<std::size_t... I>(std::index_sequence<I...>) -> decltype(auto) {
      return Fn(unwrap<P>(*std::get<I>(values))...);
    };
    return to_answer<R>([&]() -> decltype(auto) { return call(std::index_sequence_for<P...>{}); });
  }

  template <class Q>
  static decltype(auto) unwrap(Stored<Q>& v) {
    if constexpr (kFromState<Q>) {
      return static_cast<Stored<Q>&>(v);
    } else if constexpr (kSupplied<Q>) {
      return *v;
    } else {
      return std::move(v);
    }
  }
};

}  // namespace detail

// Declares a command whose body is Fn. Fn's parameters are AppState&, a feature's context that
// the state converts to, and platform::AppHandle& (supplied), and the arguments, read in order
// under `keys`; it returns a value convertible to JSON, Result<T>, Result<void> or void.
template <auto Fn, class... Keys>
consteval CommandSpec command(std::string_view name, Mode mode, Keys... keys) {
  static_assert(sizeof...(Keys) == detail::CommandBody<Fn>::kArgs, "one key per argument");
  static_assert(sizeof...(Keys) <= CommandSpec::kMaxKeys);
  CommandSpec spec{name, mode, {std::string_view(keys)...}};
  spec.run = &detail::CommandBody<Fn>::run;
  return spec;
}

class Dispatcher {
 public:
  // `commands` must outlive the dispatcher; asynchronous bodies run on `pool`, network ones on
  // `network` (on `pool` as well when none is given).
  Dispatcher(std::span<const CommandSpec> commands, ThreadPool& pool) : Dispatcher(commands, pool, pool) {}
  Dispatcher(std::span<const CommandSpec> commands, ThreadPool& pool, ThreadPool& network)
      : commands_(commands), pool_(pool), network_(network) {}

  // Exact, case-sensitive match of the whole name; no lock, no allocation.
  const CommandSpec* find(std::string_view name) const;

  // Takes a call from a door. True when it names a command: a synchronous one has been settled
  // when this returns, an asynchronous one will be settled by its task. False declines it.
  // Looks at nothing but the name before routing: the doors have already checked the caller.
  bool invoke(platform::IpcCall& call, const Supplied& supplied) const;

 private:
  std::span<const CommandSpec> commands_;
  ThreadPool& pool_;
  ThreadPool& network_;
};

// Runs a command's body on the calling thread: makes its values, runs it, and turns an
// escaping exception into a sentence.
IpcAnswer run_command(const CommandSpec& spec, const platform::IpcPayload& payload, const Supplied& supplied);

template <class T>
std::expected<T, std::string> Invocation::arg(std::string_view key) const {
  auto found = lookup(key);
  if (!found) return std::unexpected(invalid_args(key, found.error()));
  const Json* v = *found;
  if constexpr (detail::IsOptional<T>::value) {
    if (v == nullptr || v->is_null()) return T{};
    auto r = ArgReader<typename T::value_type>::read(*v);
    if (!r) return std::unexpected(invalid_args(key, r.error()));
    return T(std::move(*r));
  } else {
    if (v == nullptr) {
      return std::unexpected(
          invalid_args(key, "command " + std::string(spec_.name) + " missing required key " + std::string(key)));
    }
    auto r = ArgReader<T>::read(*v);
    if (!r) return std::unexpected(invalid_args(key, r.error()));
    return std::move(*r);
  }
}

}  // namespace tarnwick
