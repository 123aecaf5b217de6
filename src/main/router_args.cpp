/*
 * Decodes the named arguments of a command call from its body into typed values, and builds the
 * error texts the router sends back. Each accessor goes through lookup, which rejects raw byte
 * bodies and values nested too deeply. The accessor then checks the JSON type and range and wraps
 * any failure with fail, which adds the key and the command name. Required accessors report a
 * missing key, and optional ones treat a missing key and an explicit null the same way.
 */
#include "main/router_args.h"

#include <fmt/format.h>

#include <limits>

namespace app {

using nlohmann::json;

// Walks with an explicit stack instead of recursion, so a deeply nested value cannot exhaust the
// call stack here. With limit 2, in [[[]]] the outer array has depth 1, the middle one depth 2 and
// the inner one depth 3, and 3 > 2 answers true; [[1]] answers false. Scalars are never too deep.
bool nested_deeper_than(const json& value, std::size_t limit) {
  if (!value.is_structured()) return false;
  // (container, depth) pairs still to look into; depth 1 is the value itself.
  std::vector<std::pair<const json*, std::size_t>> pending{{&value, 1}};
  while (!pending.empty()) {
    auto [node, depth] = pending.back();
    pending.pop_back();
    // The depth is checked when a container comes off the stack, so an empty container one level
    // too deep still counts.
    if (depth > limit) return true;
    for (const json& child : *node)
      if (child.is_structured()) pending.emplace_back(&child, depth + 1);
  }
  return false;
}

namespace {

std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    // The string is dumped with invalid UTF-8 replaced, so the error text built from it stays
    // valid UTF-8. The dump includes the quotes.
    case json::value_t::string: return fmt::format("string {}", v.dump(-1, ' ', false, json::error_handler_t::replace));
    case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    // Floats print through dump, so 1.5 reads as floating point `1.5`.
    case json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

std::string wrong_type(const json& v, const char* expected) {
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

// A JSON number written without fraction or exponent, from 0 to `max`.
std::expected<std::uint64_t, std::string> unsigned_number(const json& v, std::uint64_t max,
                                                          const char* kind) {
  // The unsigned branch takes values the parser stores as unsigned. The signed branch still
  // accepts non-negative values stored as signed and rejects negatives: e.g. -1 for a u16 gives
  // "invalid value: integer `-1`, expected u16".
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > max) return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", n, kind));
    return n;
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n >= 0 && static_cast<std::uint64_t>(n) <= max) return static_cast<std::uint64_t>(n);
    return std::unexpected(fmt::format("invalid value: {}, expected {}", describe(v), kind));
  }
  // Floats, 3.0 included, and every value that is not a number fail here as a wrong type.
  return std::unexpected(wrong_type(v, kind));
}

}  // namespace

Args::Args(const std::string& command, const shell::InvokeBody& body) : command_(command) {
  if (const json* j = std::get_if<json>(&body)) {
    // A JSON body that is not an object leaves object_ null, so every key reads as absent.
    // Required accessors then report missing keys, and optional ones answer none.
    if (j->is_object()) object_ = j;
  } else {
    raw_ = true;
  }
}

Args::R<std::string> Args::text(const char* key) const {
  auto v = lookup(key);
  if (!v) return fail(key, v.error());
  if (!*v) return fail(key, fmt::format("missing required key {}", key));
  if (!(*v)->is_string()) return fail(key, wrong_type(**v, "a string"));
  return (*v)->get<std::string>();
}

Args::R<std::string> Args::path(const char* key) const {
  auto t = text(key);
  // A NUL byte would end the path early in any C-string file API, so it is refused. An error from
  // text passes through unchanged.
  if (t && t->find('\0') != std::string::npos)
    return fail(key, "invalid value: a path containing a NUL character, expected a path");
  return t;
}

Args::R<std::optional<std::string>> Args::opt_text(const char* key) const {
  auto v = lookup(key);
  if (!v) return fail(key, v.error());
  // An explicit null reads the same as an absent key.
  if (!*v || (*v)->is_null()) return std::optional<std::string>{};
  if (!(*v)->is_string()) return fail(key, wrong_type(**v, "a string"));
  return std::optional<std::string>((*v)->get<std::string>());
}

Args::R<bool> Args::boolean(const char* key) const {
  auto v = lookup(key);
  if (!v) return fail(key, v.error());
  if (!*v) return fail(key, fmt::format("missing required key {}", key));
  if (!(*v)->is_boolean()) return fail(key, wrong_type(**v, "a boolean"));
  return (*v)->get<bool>();
}

Args::R<std::uint16_t> Args::u16(const char* key) const {
  auto v = lookup(key);
  if (!v) return fail(key, v.error());
  if (!*v) return fail(key, fmt::format("missing required key {}", key));
  // 65535 is the u16 limit, so 65536 fails with "invalid value: integer `65536`, expected u16".
  auto n = unsigned_number(**v, 65535, "u16");
  if (!n) return fail(key, n.error());
  return static_cast<std::uint16_t>(*n);
}

Args::R<std::optional<std::uint8_t>> Args::opt_u8(const char* key) const {
  auto v = lookup(key);
  if (!v) return fail(key, v.error());
  if (!*v || (*v)->is_null()) return std::optional<std::uint8_t>{};
  auto n = unsigned_number(**v, 255, "u8");
  if (!n) return fail(key, n.error());
  return std::optional<std::uint8_t>(static_cast<std::uint8_t>(*n));
}

Args::R<std::optional<std::pair<std::uint32_t, std::uint32_t>>> Args::opt_pair(const char* key) const {
  using Pair = std::pair<std::uint32_t, std::uint32_t>;
  auto v = lookup(key);
  if (!v) return fail(key, v.error());
  if (!*v || (*v)->is_null()) return std::optional<Pair>{};
  const json& a = **v;
  if (!a.is_array()) return fail(key, wrong_type(a, "a tuple of size 2"));
  // E.g. [1920, 1080] answers (1920, 1080), while [1920] fails with "invalid length 1". Each
  // element must fit a u32.
  if (a.size() != 2)
    return fail(key, fmt::format("invalid length {}, expected a tuple of size 2", a.size()));
  auto w = unsigned_number(a[0], std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!w) return fail(key, w.error());
  auto h = unsigned_number(a[1], std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!h) return fail(key, h.error());
  return std::optional<Pair>(Pair{static_cast<std::uint32_t>(*w), static_cast<std::uint32_t>(*h)});
}

Args::R<std::optional<std::vector<json>>> Args::opt_list(const char* key) const {
  auto v = lookup(key);
  if (!v) return fail(key, v.error());
  if (!*v || (*v)->is_null()) return std::optional<std::vector<json>>{};
  if (!(*v)->is_array()) return fail(key, wrong_type(**v, "a sequence"));
  // Copies the array's elements. Their depth was already bounded by lookup.
  return std::optional<std::vector<json>>((*v)->get<std::vector<json>>());
}

// The value under `key`: nullptr when absent; an error for a raw byte body or a value nested
// too deeply to be handled safely.
Args::R<const json*> Args::lookup(const char* key) const {
  // Checked before anything else, so a raw body fails every accessor, the optional ones included.
  if (raw_) return std::unexpected(std::string("invalid type: raw bytes, expected a JSON value"));
  if (!object_) return static_cast<const json*>(nullptr);
  auto it = object_->find(key);
  if (it == object_->end()) return static_cast<const json*>(nullptr);
  // Only a found value is checked, so every accessor gets the depth limit and absent keys skip it.
  if (nested_deeper_than(*it, kMaxArgumentDepth))
    return std::unexpected(fmt::format("invalid value: nested more than {} levels deep", kMaxArgumentDepth));
  return &*it;
}

// E.g. a missing quality for compress_video reads "invalid args `quality` for command
// `compress_video`: missing required key quality".
std::unexpected<std::string> Args::fail(const char* key, const std::string& reason) const {
  return std::unexpected(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason));
}

}  // namespace app
