#pragma once
// Fans the back end's events out to every open event stream (server-sent events).
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace testhost {

class EventStream {
 public:
  class Subscription {
   public:
    // The next message, or nothing after `timeout_ms` or once the stream is shut.
    std::optional<std::string> next(int timeout_ms);

   private:
    friend class EventStream;
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::string> queue;
    bool closed = false;
  };

  std::shared_ptr<Subscription> subscribe();
  void unsubscribe(const std::shared_ptr<Subscription>& s);
  // One event as a server-sent-events message.
  void publish(const std::string& name, const std::string& payload);
  void shut();

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<Subscription>> subs_;
};

}  // namespace testhost
