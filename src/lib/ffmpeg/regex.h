#pragma once
// A compiled PCRE2 pattern with named groups, searched anywhere in a text.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ffmpeg {

struct RegexCode;

class Regex {
 public:
  static std::expected<Regex, std::string> compile(std::string_view pattern);

  class Match {
   public:
    // The text of a named group, or nothing when it did not take part.
    std::optional<std::string_view> group(std::string_view name) const;

   private:
    friend class Regex;
    std::shared_ptr<const RegexCode> code_;
    std::string_view subject_;
    std::vector<std::size_t> offsets_;  // start, end per group
  };
  // The leftmost match in `subject`. The subject must be valid UTF-8.
  std::optional<Match> search(std::string_view subject) const;

 private:
  std::shared_ptr<const RegexCode> code_;
};

}  // namespace ffmpeg
