#pragma once
// An unbounded first-in first-out channel with one sender and one receiver. Sending never
// blocks. Dropping (or closing) the sender closes the channel; what was sent before is still
// delivered. The receiver blocks, so it belongs on a blocking thread.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace rt {

template <typename T>
class Channel {
 public:
  class Sender;
  class Receiver;
  static std::pair<Sender, Receiver> create() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> items;
    bool closed = false;
    bool receiver_gone = false;
  };

 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
      close();
      state_ = std::move(other.state_);
      return *this;
    }
    ~Sender() { close(); }
    // False when the receiver is gone; the value is dropped then.
    bool send(T value) {
      if (!state_) return false;
      std::lock_guard lock(state_->mutex);
      if (state_->receiver_gone) return false;
      state_->items.push_back(std::move(value));
      state_->ready.notify_one();
      return true;
    }
    void close() {
      if (!state_) return;
      {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
      }
      state_->ready.notify_all();
      state_.reset();
    }

   private:
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      state_->receiver_gone = true;
      state_->items.clear();
    }
    // The next value, waiting for it; nothing once the channel is closed and empty.
    std::optional<T> recv() {
      std::unique_lock lock(state_->mutex);
      state_->ready.wait(lock, [&] { return !state_->items.empty() || state_->closed; });
      if (state_->items.empty()) return std::nullopt;
      T value = std::move(state_->items.front());
      state_->items.pop_front();
      return value;
    }

   private:
    std::shared_ptr<State> state_;
  };
};

}  // namespace rt
