#pragma once
// The compiled-in application context: package identity, the main window's definition, the page
// security policy, the local file protocol and its scope, the allowed-command list with its
// command scopes, the sidecar declaration and the embedded page. Built once at start-up; only
// the scopes the shell derives from it grow afterwards.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace config {

struct Identity {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string description;
};

struct Rgba {
  std::uint8_t r, g, b, a;
};

struct WindowConfig {
  std::string label;
  std::string url;  // a path of the embedded page
  std::string title;
  int width, height;
  int min_width, min_height;
  bool resizable, maximizable, minimizable, closable;
  bool fullscreen, maximized, decorations, visible, focus;
  Rgba background;
  bool drops;  // files dragged onto the window are reported to the page
};

// One directive of the page security policy with its sources, in order.
struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

struct SecurityConfig {
  std::vector<Directive> policy;
  // Directives the shell serves as configured, without added hashes or nonces.
  std::vector<std::string> exempt_from_hashes;
  std::string asset_protocol;                // "asset"
  std::vector<std::string> asset_scope;      // path patterns
};

// One grant of a platform command.
struct Grant {
  std::vector<std::string> windows;  // glob patterns over window labels
  bool local;                        // the app's own page only
  std::optional<int> scope;          // command scope id
};

// A command scope: allow and deny entries as JSON text each.
struct CommandScope {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

// What the bridge consults before it carries out a platform command.
class Authority {
 public:
  static std::expected<Authority, std::string> parse(std::string_view json_text);
  // The grant that lets `window` (from the app's own page when `local`) call `key`.
  std::optional<Grant> resolve(const std::string& key, const std::string& window, bool local) const;
  bool listed(const std::string& key) const { return commands_.contains(key); }
  const std::map<std::string, std::vector<Grant>>& commands() const { return commands_; }
  const CommandScope* scope(int id) const;
  // The global file-system scope's allow patterns.
  const std::vector<std::string>& fs_allow() const { return fs_allow_; }

 private:
  std::map<std::string, std::vector<Grant>> commands_;
  std::map<int, CommandScope> scopes_;
  std::vector<std::string> fs_allow_;
};

struct Context {
  Identity identity;
  WindowConfig window;
  SecurityConfig security;
  Authority authority;
  std::string sidecar;  // external program beside the executable
};

// Assembles the context. Every value is a constant, so a failure means a broken build.
std::expected<Context, std::string> build_context();

// The policy as served: the configured directives in order, with `script_hashes` added as a
// script-src directive (falling back to 'self' as default-src does) and `extra` sources appended
// to their directives (or as new directives at the end). Exempt directives stay as configured.
std::string serve_policy(const SecurityConfig& security,
                         const std::vector<std::string>& script_hashes,
                         const std::vector<Directive>& extra);

// A path pattern ("$APPDATA/**", "$APPDATA/*") as a folder and whether it covers all depths;
// nothing when it names another base or form.
struct ScopeFolder {
  std::filesystem::path dir;
  bool recursive;
};
std::optional<ScopeFolder> expand_pattern(std::string_view pattern,
                                          const std::filesystem::path& app_data);

// The embedded page: request path -> bytes (decompressed), with its media type.
struct PageFile {
  std::string bytes;
  std::string mime;
};
std::optional<PageFile> page_file(std::string_view path);
// Every request path of the table, and the base64 SHA-256 sources of its scripts.
std::vector<std::string_view> page_paths();
const std::vector<std::string>& script_hashes();

}  // namespace config
