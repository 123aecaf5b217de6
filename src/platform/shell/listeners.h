#pragma once
// The back-end listeners of one window: registered and removed from any thread; raise() runs
// the matching handlers outside the lock, so that a handler may unlisten.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/shell/app.h"

namespace shell {

class ListenerSet {
 public:
  EventId add(const std::string& event, EventHandler handler) {
    std::lock_guard lock(mutex_);
    EventId id = next_id_++;
    listeners_.push_back({id, event, std::make_shared<EventHandler>(std::move(handler))});
    return id;
  }
  void remove(EventId id) {
    std::lock_guard lock(mutex_);
    std::erase_if(listeners_, [id](const auto& l) { return l.id == id; });
  }
  void raise(const Event& event) {
    std::vector<std::shared_ptr<EventHandler>> handlers;
    {
      std::lock_guard lock(mutex_);
      for (auto& l : listeners_)
        if (l.event == event.name) handlers.push_back(l.handler);
    }
    for (auto& h : handlers) (*h)(event);
  }

 private:
  struct Listener {
    EventId id;
    std::string event;
    std::shared_ptr<EventHandler> handler;
  };
  std::mutex mutex_;
  std::vector<Listener> listeners_;
  EventId next_id_ = 1;
};

}  // namespace shell
