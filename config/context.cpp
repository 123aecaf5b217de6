/*
 * Builds the compiled-in application context and answers queries against it. Authority::parse
 * turns the compiled-in allowed-command JSON into grants per command key, command scopes by
 * integer id and file-system allow patterns, which resolve, scope and fs_allow then read.
 * build_context fills in fixed window and security values and fails only when that parse fails.
 * serve_policy renders the security directives as one policy string. page_file finds a request
 * path in the generated perfect-hash table and Brotli-decompresses its block.
 */
#include "context.h"

#include <brotli/decode.h>
#include <fnmatch.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "embedded.h"
#include "platform/shell/app.h"

namespace config {

extern const char* const kAllowedCommandsJson;  // allowed-commands.json, compiled in

namespace {

using nlohmann::json;

// A grant needs at least one window pattern, and every pattern must be a string; a scope, when
// present, must be an integer.
std::expected<Grant, std::string> parse_grant(const json& g) {
  if (!g.is_object()) return std::unexpected(std::string("a grant is not an object"));
  Grant grant;
  for (auto& w : g.value("windows", json::array())) {
    if (!w.is_string()) return std::unexpected(std::string("a window pattern is not a string"));
    grant.windows.push_back(w.get<std::string>());
  }
  if (grant.windows.empty()) return std::unexpected(std::string("a grant names no window"));
  // Only the exact value "local" marks the grant local; a missing key or any other value gives
  // false.
  grant.local = g.value("context", std::string()) == "local";
  if (g.contains("scope")) {
    if (!g["scope"].is_number_integer()) return std::unexpected(std::string("a scope id is not a number"));
    grant.scope = g["scope"].get<int>();
  }
  return grant;
}

}  // namespace

std::expected<Authority, std::string> Authority::parse(std::string_view json_text) {
  // Parsing without exceptions turns malformed text into a discarded value, which is reported as
  // an error instead of throwing.
  json doc = json::parse(json_text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object())
    return std::unexpected(std::string("the allowed-command list is not a JSON object"));
  Authority a;
  if (!doc.contains("commands") || !doc["commands"].is_object())
    return std::unexpected(std::string("the allowed-command list has no commands"));
  // Each command needs a non-empty grant array, and the first bad grant fails the whole parse,
  // with the command key as the prefix of the message.
  for (auto& [key, grants] : doc["commands"].items()) {
    if (!grants.is_array() || grants.empty())
      return std::unexpected("the command " + key + " has no grants");
    for (auto& g : grants) {
      auto grant = parse_grant(g);
      if (!grant) return std::unexpected(key + ": " + grant.error());
      a.commands_[key].push_back(std::move(*grant));
    }
  }
  const json scopes = doc.value("scopes", json::object());
  for (auto& [id, scope] : scopes.items()) {
    CommandScope s;
    // Entries are kept as their JSON text, so the string a is stored with its quotes, as "a".
    for (auto& e : scope.value("allow", json::array())) s.allow.push_back(e.dump());
    for (auto& e : scope.value("deny", json::array())) s.deny.push_back(e.dump());
    try {
      // stoi reads leading digits, so "12x" becomes 12, and both "1" and "01" map to id 1, with
      // the later one in iteration order replacing the earlier; text without leading digits throws
      // and is reported.
      a.scopes_[std::stoi(id)] = std::move(s);
    } catch (...) {
      return std::unexpected("the scope id " + id + " is not a number");
    }
  }
  // Run only after every scope has been read, because a grant may name a scope defined anywhere in
  // the document.
  for (auto& [key, grants] : a.commands_)
    for (auto& g : grants)
      if (g.scope && !a.scopes_.contains(*g.scope))
        return std::unexpected(key + " names an unknown scope");
  auto fs = doc.value("fs", json::object());
  for (auto& p : fs.value("allow", json::array())) {
    if (!p.is_string()) return std::unexpected(std::string("a file-system pattern is not a string"));
    a.fs_allow_.push_back(p.get<std::string>());
  }
  return a;
}

// Grants are tried in listed order and the first match wins. Local-only grants are skipped for
// non-local callers. With flags 0, "*" also matches '/', so "main*" matches both "main" and
// "main/x".
std::optional<Grant> Authority::resolve(const std::string& key, const std::string& window,
                                        bool local) const {
  auto it = commands_.find(key);
  if (it == commands_.end()) return std::nullopt;
  for (const auto& g : it->second) {
    if (g.local && !local) continue;
    for (const auto& pattern : g.windows)
      if (fnmatch(pattern.c_str(), window.c_str(), 0) == 0) return g;
  }
  return std::nullopt;
}

const CommandScope* Authority::scope(int id) const {
  auto it = scopes_.find(id);
  return it == scopes_.end() ? nullptr : &it->second;
}

std::expected<Context, std::string> build_context() {
  const auto& pkg = shell::package_info();
  Context c;
  c.identity = {pkg.product_name, pkg.version, pkg.identifier, "Compress any video into a tiny size."};
  c.window = WindowConfig{
      .label = "main",
      .url = "/index.html",
      .title = pkg.product_name,
      .width = 1280,
      .height = 992,
      .min_width = 1080,
      .min_height = 800,
      .resizable = true,
      .maximizable = true,
      .minimizable = true,
      .closable = true,
      .fullscreen = false,
      .maximized = false,
      .decorations = true,
      .visible = true,
      .focus = true,
      .background = {15, 23, 42, 255},
      .drops = true,
  };
  c.security.policy = {
      {"default-src", {"'self'"}},
      {"img-src",
       {"'self'", "asset:", "http://asset.localhost", "asset:", "https://asset.localhost", "blob:",
        "data:"}},
      {"style-src", {"'unsafe-inline'", "'self'"}},
      {"connect-src",
       {"'self'", "ipc:", "http://ipc.localhost", "ipc:", "https://ipc.localhost"}},
  };
  c.security.exempt_from_hashes = {"style-src"};
  c.security.asset_protocol = "asset";
  c.security.asset_scope = {"$APPDATA/**"};
  auto authority = Authority::parse(kAllowedCommandsJson);
  if (!authority) return std::unexpected(authority.error());
  c.authority = std::move(*authority);
  c.sidecar = "kestrelshrink_ffmpeg";
  return c;
}

std::string serve_policy(const SecurityConfig& security,
                         const std::vector<std::string>& script_hashes,
                         const std::vector<Directive>& extra) {
  std::vector<Directive> served = security.policy;
  auto exempt = [&](const std::string& name) {
    return std::find(security.exempt_from_hashes.begin(), security.exempt_from_hashes.end(),
                     name) != security.exempt_from_hashes.end();
  };
  auto find = [&](const std::string& name) -> Directive* {
    for (auto& d : served)
      if (d.name == name) return &d;
    return nullptr;
  };
  // Hashes are added only when there are some and script-src is not listed as exempt.
  if (!script_hashes.empty() && !exempt("script-src")) {
    Directive* d = find("script-src");
    if (!d) {
      // Without its own directive, scripts fall back to default-src: keep that as the base.
      const Directive* def = find("default-src");
      // A new script-src copies default-src's sources. For example, default-src 'self' with the
      // hash h1 yields "script-src 'self' h1", appended as the last directive.
      served.push_back({"script-src", def ? def->sources : std::vector<std::string>{}});
      d = &served.back();
    }
    d->sources.insert(d->sources.end(), script_hashes.begin(), script_hashes.end());
  }
  // The pointer from find is used before any push_back in the same pass, so growth of served never
  // leaves it dangling.
  for (const auto& x : extra) {
    if (Directive* d = find(x.name)) d->sources.insert(d->sources.end(), x.sources.begin(), x.sources.end());
    else served.push_back(x);
  }
  // Joins the directives as "name src src; name src", with no trailing separator.
  std::string text;
  for (const auto& d : served) {
    if (!text.empty()) text += "; ";
    text += d.name;
    for (const auto& s : d.sources) text += " " + s;
  }
  return text;
}

std::optional<ScopeFolder> expand_pattern(std::string_view pattern,
                                          const std::filesystem::path& app_data) {
  // Only these two exact strings expand; any other base, suffix or spacing gives nothing.
  if (pattern == "$APPDATA/**") return ScopeFolder{app_data, true};
  if (pattern == "$APPDATA/*") return ScopeFolder{app_data, false};
  return std::nullopt;
}

namespace {

const embedded::Entry* find_entry(std::string_view path) {
  using namespace embedded;
  // Guards the modulo against an empty table.
  if (kCount == 0) return nullptr;
  std::uint32_t d = kDisplacements[path_hash(path, 0) % kCount];
  const Entry& e = kEntries[path_hash(path, d) % kCount];
  // The two probes always land on some entry, so the final comparison is what rejects a path that
  // is not in the table.
  return path == e.path ? &e : nullptr;
}

}  // namespace

std::optional<PageFile> page_file(std::string_view path) {
  const embedded::Entry* e = find_entry(path);
  if (!e) return std::nullopt;
  // The buffer is sized to the recorded decompressed size, so a correct block fills it exactly.
  PageFile f{std::string(e->raw_size, '\0'), e->mime};
  std::size_t out = f.bytes.size();
  auto rc = BrotliDecoderDecompress(e->size, embedded::ks_page_blob + e->offset, &out,
                                    reinterpret_cast<uint8_t*>(f.bytes.data()));
  // A short output is also treated as failure.
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || out != e->raw_size) return std::nullopt;
  return f;
}

std::vector<std::string_view> page_paths() {
  std::vector<std::string_view> paths;
  // Paths come out in slot order, not sorted.
  for (std::size_t i = 0; i < embedded::kCount; ++i) paths.push_back(embedded::kEntries[i].path);
  return paths;
}

const std::vector<std::string>& script_hashes() {
  // The list is built once, on the first call, and holds exactly kScriptHashCount entries.
  static const std::vector<std::string> hashes(embedded::kScriptHashes,
                                               embedded::kScriptHashes + embedded::kScriptHashCount);
  return hashes;
}

}  // namespace config
