/*
 * Runs the back end without a window system: windows are labels with listener sets, created once
 * in create and kept in a map keyed by label, and each holds a weak pointer back to the app.
 * Events from the back end pass through deliver to the optional sink and then to the matching
 * windows' listeners. Page events go through emit_from_page or emit_to_window, and dialogs take
 * their answers from a queue filled by push_dialog_answer. One mutex guards the sink, the window
 * map and the answer queue; sinks and listeners are always called after it is released.
 */
#include "platform/shell/headless.h"

#include "platform/shell/listeners.h"

namespace shell {

// A window is a label plus back-end listeners; it has no page, so its emit goes back through the
// app.
class HeadlessApp::HeadlessWindow : public Window {
 public:
  HeadlessWindow(std::string label, std::weak_ptr<HeadlessApp> app)
      : label_(std::move(label)), app_(std::move(app)) {}
  const std::string& label() const override { return label_; }

  EventId listen(const std::string& event, EventHandler handler) override {
    return listeners_.add(event, std::move(handler));
  }
  void unlisten(EventId id) override { listeners_.remove(id); }
  std::expected<void, std::string> emit(const std::string& event,
                                        const std::string& payload) override {
    // The weak pointer avoids an ownership cycle, since the app owns its windows; once the app is
    // gone, emit fails with an error.
    auto app = app_.lock();
    if (!app) return std::unexpected(std::string("the application has ended"));
    // An emit from one window is broadcast to every window, its own included, and to the sink.
    app->deliver("", Event{event, payload});
    return {};
  }

  void raise(const Event& event) { listeners_.raise(event); }

 private:
  std::string label_;
  std::weak_ptr<HeadlessApp> app_;
  ListenerSet listeners_;
};

HeadlessApp::HeadlessApp(Options options)
    : options_(std::move(options)), sidecar_(options_.sidecar_dir) {}

std::shared_ptr<HeadlessApp> HeadlessApp::create(Options options) {
  // The constructor is private because windows need a shared owner to point back to; a label
  // listed twice in the options yields a single window.
  std::shared_ptr<HeadlessApp> app(new HeadlessApp(std::move(options)));
  for (auto& label : app->options_.windows)
    app->windows_[label] = std::make_shared<HeadlessWindow>(label, app);
  return app;
}

void HeadlessApp::set_event_sink(Sink sink) {
  std::lock_guard lock(mutex_);
  sink_ = std::move(sink);
}

std::shared_ptr<Window> HeadlessApp::get_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

// An empty target means every window. The sink and the windows are copied under the lock and
// called after it is released, so a listener can call back into the app without deadlocking; the
// sink always hears the event before the listeners do.
void HeadlessApp::deliver(const std::string& target, const Event& event) {
  Sink sink;
  std::vector<std::shared_ptr<HeadlessWindow>> windows;
  {
    std::lock_guard lock(mutex_);
    sink = sink_;
    for (auto& [label, w] : windows_)
      if (target.empty() || label == target) windows.push_back(w);
  }
  if (sink) sink(target, event);
  for (auto& w : windows) w->raise(event);
}

void HeadlessApp::emit(const std::string& event, const std::string& payload) {
  deliver("", Event{event, payload});
}

void HeadlessApp::emit_to_window(const std::string& label, const std::string& event,
                                 const std::string& payload) {
  std::shared_ptr<HeadlessWindow> w;
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    w = it->second;
  }
  // The sink never sees these events, and an unknown label is silently ignored.
  w->raise(Event{event, payload});
}

void HeadlessApp::destroy_window(const std::string& label) {
  std::shared_ptr<HeadlessWindow> w;
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    w = it->second;
  }
  // The event is raised while the window is still in the map and the lock is released; the lock is
  // then taken again to erase the window.
  w->raise(Event{kWindowDestroyed, "null"});
  std::lock_guard lock(mutex_);
  windows_.erase(label);
}

void HeadlessApp::push_dialog_answer(nlohmann::json answer) {
  std::lock_guard lock(mutex_);
  dialog_answers_.push_back(std::move(answer));
}

bool HeadlessApp::has_plugin(Plugin p) const {
  // Only the file-system and sidecar plugins can be switched off; every other plugin is always
  // reported present.
  if (p == Plugin::Fs) return options_.fs_plugin;
  if (p == Plugin::Sidecar) return options_.sidecar_plugin;
  return true;
}

bool HeadlessApp::command_allowed(const std::string& key, const std::string& window) const {
  // With no allowed-command list set, every command is refused.
  return options_.allowed_commands && options_.allowed_commands(key, window);
}

void HeadlessApp::allow_chosen(const std::string& path, bool directory, bool recursive) {
  allow_chosen_in(scope_, asset_scope_, path, directory, recursive);
}

void HeadlessApp::show_dialog(DialogRequest request, Responder respond) {
  nlohmann::json answer = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (!dialog_answers_.empty()) {
      answer = std::move(dialog_answers_.front());
      dialog_answers_.pop_front();
    }
  }
  // With the queue empty, the answer stays null, which is read the same way as a cancel.
  respond(dialog_reply(*this, request, dialog_choice_from_json(answer)));
}

void HeadlessApp::emit_from_page(const std::optional<std::string>& label, const std::string& event,
                                 const std::string& payload) {
  Sink sink;
  std::vector<std::shared_ptr<HeadlessWindow>> windows;
  {
    std::lock_guard lock(mutex_);
    sink = sink_;
    for (auto& [l, w] : windows_)
      if (!label || l == *label) windows.push_back(w);
  }
  // Unlike deliver, the listeners run before the sink, and a missing label is passed to the sink
  // as "".
  for (auto& w : windows) w->raise(Event{event, payload});
  if (sink) sink(label.value_or(""), Event{event, payload});
}

}  // namespace shell
