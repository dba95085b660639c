// Channel<T>: an unbounded queue between threads, many senders to many receivers.
//
// Its end is carried by the handles themselves: when the last Sender is gone the channel
// closes, and receivers drain what is queued and then see std::nullopt. A producer needs no
// "done" message and a consumer no separate flag; a producer that dies early still ends its
// consumers. When the last Receiver is gone, sends fail, so producers learn that nobody is
// listening and can stop.
//
// Each value is delivered to exactly one receiver. Values from one sender arrive in the
// order it sent them; values from different senders interleave in the order the sends took
// the queue's lock.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "util/clock.h"

namespace tarnwick {

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel();

namespace channel_detail {

template <class T>
struct State {
  std::mutex mu;
  std::condition_variable_any cv;
  std::deque<T> queue;
  std::size_t senders = 0;    // live Sender handles; 0 means closed
  std::size_t receivers = 0;  // live Receiver handles; 0 means sends fail
};

}  // namespace channel_detail

// The sending end. Copy it to give another producer its own handle; every copy keeps the
// channel open. A moved-from or default-constructed Sender is detached: send() returns false
// and it holds nothing open.
template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mu);
      ++state_->senders;
    }
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(const Sender& other) {
    Sender copy(other);
    std::swap(state_, copy.state_);
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    Sender taken(std::move(other));
    std::swap(state_, taken.state_);
    return *this;
  }
  // Releasing the last Sender closes the channel and wakes every waiting receiver.
  ~Sender() { release(); }

  // Queues `value` for one receiver and returns true. Returns false when every Receiver is
  // gone (or this handle is detached); the value is then dropped with the call, not kept.
  // Never blocks beyond the queue's short lock. Safe from several threads, also on one
  // handle.
  bool send(T value) const {
    if (!state_) return false;
    {
      std::lock_guard lock(state_->mu);
      if (state_->receivers == 0) return false;
      state_->queue.push_back(std::move(value));
    }
    state_->cv.notify_one();
    return true;
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>();
  explicit Sender(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}

  void release() {
    if (!state_) return;
    bool closed;
    {
      std::lock_guard lock(state_->mu);
      closed = --state_->senders == 0;
    }
    if (closed) state_->cv.notify_all();
    state_.reset();
  }

  std::shared_ptr<channel_detail::State<T>> state_;
};

// The receiving end. Copy it to let several consumers share the work; each value goes to
// one of them. A moved-from or default-constructed Receiver is detached: it returns
// std::nullopt at once.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(const Receiver& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mu);
      ++state_->receivers;
    }
  }
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(const Receiver& other) {
    Receiver copy(other);
    std::swap(state_, copy.state_);
    return *this;
  }
  Receiver& operator=(Receiver&& other) noexcept {
    Receiver taken(std::move(other));
    std::swap(state_, taken.state_);
    return *this;
  }
  // Releasing the last Receiver destroys the values still queued, since nobody can take
  // them, and makes every later send() fail.
  ~Receiver() { release(); }

  // Waits for the next value and returns it. Values still queued come first, even after the
  // channel closed; once it is closed and empty, returns std::nullopt. Returns std::nullopt
  // promptly when a stop is requested on `stop`, leaving queued values for other receivers.
  // Safe from several threads, also on one handle.
  std::optional<T> recv(std::stop_token stop) const {
    return receive(std::move(stop), nullptr, Clock::kNever);
  }

  // Like recv(), but also returns std::nullopt when `timeout` passes on `clock` with nothing
  // to take.
  std::optional<T> recv_for(Clock::Duration timeout, const Clock& clock,
                            std::stop_token stop) const {
    return receive(std::move(stop), &clock, clock.deadline_after(timeout));
  }

  // Takes the next value if one is queued, without waiting.
  std::optional<T> try_recv() const {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mu);
    return pop();
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>();
  explicit Receiver(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}

  // state_->mu must be held.
  std::optional<T> pop() const {
    if (state_->queue.empty()) return std::nullopt;
    std::optional<T> value(std::move(state_->queue.front()));
    state_->queue.pop_front();
    return value;
  }

  std::optional<T> receive(std::stop_token stop, const Clock* clock,
                           Clock::SteadyTime deadline) const {
    if (!state_) return std::nullopt;
    auto& s = *state_;
    std::unique_lock lock(s.mu);
    auto ready = [&s] { return !s.queue.empty() || s.senders == 0; };
    if (!ready()) {
      if (clock != nullptr) {
        clock->wait_until(lock, s.cv, deadline, stop, ready);
      } else {
        s.cv.wait(lock, stop, ready);
      }
    }
    if (stop.stop_requested()) {
      // A send's notify_one may have picked this receiver just as it was stopping; pass it
      // on so the value does not sit in the queue while another receiver sleeps.
      if (!s.queue.empty()) s.cv.notify_one();
      return std::nullopt;
    }
    return pop();
  }

  void release() {
    if (!state_) return;
    std::deque<T> orphans;  // destroyed after the lock is released
    {
      std::lock_guard lock(state_->mu);
      if (--state_->receivers == 0) orphans.swap(state_->queue);
    }
    state_.reset();
  }

  std::shared_ptr<channel_detail::State<T>> state_;
};

// Makes a channel with one Sender and one Receiver. Copy either to add more.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto state = std::make_shared<channel_detail::State<T>>();
  state->senders = 1;
  state->receivers = 1;
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace tarnwick
