/*
 * Fans published events out as server-sent-events messages. publish formats one message and
 * appends a copy to every subscription's queue while holding the list lock. Each reader drains its
 * own queue through next, and shut wakes every reader for good.
 */
#include "event_stream.h"

#include <algorithm>
#include <chrono>
#include <sstream>

namespace testhost {

std::optional<std::string> EventStream::Subscription::next(int timeout_ms) {
  std::unique_lock lock(mutex);
  // The predicate rules out spurious wakeups. Once closed is set, the wait returns at once, so
  // queued messages are still handed out before nothing comes back.
  ready.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return !queue.empty() || closed; });
  if (queue.empty()) return std::nullopt;
  std::string m = std::move(queue.front());
  queue.pop_front();
  return m;
}

std::shared_ptr<EventStream::Subscription> EventStream::subscribe() {
  auto s = std::make_shared<Subscription>();
  std::lock_guard lock(mutex_);
  subs_.push_back(s);
  return s;
}

void EventStream::unsubscribe(const std::shared_ptr<Subscription>& s) {
  std::lock_guard lock(mutex_);
  std::erase(subs_, s);
}

void EventStream::publish(const std::string& name, const std::string& payload) {
  std::string message = "event: " + name + "\n";
  std::istringstream lines(payload);
  std::string line;
  bool any = false;
  while (std::getline(lines, line)) {
    message += "data: " + line + "\n";
    any = true;
  }
  // An empty payload still gets one empty data line, so every message carries a data field; a
  // payload "a\nb" becomes two data lines.
  if (!any) message += "data: \n";
  message += "\n";
  std::lock_guard lock(mutex_);
  for (auto& s : subs_) {
    std::lock_guard l(s->mutex);
    s->queue.push_back(message);
    s->ready.notify_one();
  }
}

void EventStream::shut() {
  std::lock_guard lock(mutex_);
  for (auto& s : subs_) {
    std::lock_guard l(s->mutex);
    s->closed = true;
    s->ready.notify_all();
  }
}

}  // namespace testhost
