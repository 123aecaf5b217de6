#include "platform/shell/headless.h"

#include "platform/shell/listeners.h"

#include <system_error>

#include <fmt/format.h>

namespace shell {

namespace fs = std::filesystem;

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
    auto app = app_.lock();
    if (!app) return std::unexpected(std::string("the application has ended"));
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
  w->raise(Event{kWindowDestroyed, "null"});
  std::lock_guard lock(mutex_);
  windows_.erase(label);
}

void HeadlessApp::push_dialog_answer(nlohmann::json answer) {
  std::lock_guard lock(mutex_);
  dialog_answers_.push_back(std::move(answer));
}

std::optional<Reply> HeadlessApp::handle_platform(const std::string& command,
                                                  const InvokeBody& body) {
  const nlohmann::json* args = std::get_if<nlohmann::json>(&body);
  if (command == "plugin:dialog|open" || command == "plugin:dialog|save") {
    nlohmann::json answer = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (!dialog_answers_.empty()) {
        answer = std::move(dialog_answers_.front());
        dialog_answers_.pop_front();
      }
    }
    // A chosen path becomes reachable through the scopes, as in the real shell.
    if (answer.is_string()) {
      fs::path p = answer.get<std::string>();
      std::error_code ec;
      if (fs::is_directory(p, ec)) (void)scope_.allow_directory(p, true);
      else scope_.allow_file(p);
    }
    return Reply::success(answer.dump());
  }
  if (command == "plugin:fs|read_dir") {
    if (!args || !args->is_object() || !(*args).contains("path") || !(*args)["path"].is_string())
      return Reply::failure("invalid args `path` for command `read_dir`: missing or not a string");
    fs::path dir = (*args)["path"].get<std::string>();
    if (!scope_.is_allowed(dir))
      return Reply::failure(fmt::format("forbidden path: {}", dir.string()));
    std::error_code ec;
    nlohmann::json entries = nlohmann::json::array();
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code e2;
      auto st = it->symlink_status(e2);
      bool is_link = fs::is_symlink(st);
      auto target = is_link ? it->status(e2) : st;
      entries.push_back({{"name", it->path().filename().string()},
                         {"isDirectory", fs::is_directory(target)},
                         {"isFile", fs::is_regular_file(target)},
                         {"isSymlink", is_link}});
    }
    if (ec) return Reply::failure(rt::os_error_text(ec.value()));
    return Reply::success(entries.dump());
  }
  return std::nullopt;
}

}  // namespace shell
