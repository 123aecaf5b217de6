/*
 * Wraps PCRE2's 8-bit API. compile builds a UTF-mode pattern and keeps it in a shared RegexCode
 * that frees it, so copies of a Regex and every Match share one compiled code. search creates
 * fresh match data on each call, matches from offset 0 without UTF checking, and copies the
 * offsets into the Match. group looks the name up in the compiled code and slices the subject
 * view.
 */
#include "lib/ffmpeg/regex.h"

// Must be defined before pcre2.h to select the 8-bit code-unit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fmt/format.h>

namespace ffmpeg {

struct RegexCode {
  pcre2_code* code = nullptr;
  ~RegexCode() { pcre2_code_free(code); }
};

std::expected<Regex, std::string> Regex::compile(std::string_view pattern) {
  int err = 0;
  PCRE2_SIZE at = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_UTF, &err, &at, nullptr);
  if (!code) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(err, message, sizeof message);
    // The message gives the offset in the pattern where compilation stopped.
    return std::unexpected(
        fmt::format("bad pattern at {}: {}", at, reinterpret_cast<const char*>(message)));
  }
  auto owned = std::make_shared<RegexCode>();
  owned->code = code;
  Regex re;
  re.code_ = std::move(owned);
  return re;
}

std::optional<Regex::Match> Regex::search(std::string_view subject) const {
  // The match data is sized from the pattern's group count and freed on every return.
  std::unique_ptr<pcre2_match_data, void (*)(pcre2_match_data*)> data(
      pcre2_match_data_create_from_pattern(code_->code, nullptr), pcre2_match_data_free);
  // The callers hand over text they have checked already.
  int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(),
                       0, PCRE2_NO_UTF_CHECK, data.get(), nullptr);
  // A negative code covers both no match and a matching error.
  if (rc < 0) return std::nullopt;
  Match m;
  m.code_ = code_;
  // The match keeps only a view of the subject, so the subject must outlive it.
  m.subject_ = subject;
  std::uint32_t pairs = pcre2_get_ovector_count(data.get());
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
  m.offsets_.assign(ov, ov + 2 * pairs);
  // Groups beyond the ones that matched are unset.
  for (std::size_t i = 2 * static_cast<std::size_t>(rc); i < m.offsets_.size(); ++i)
    m.offsets_[i] = PCRE2_UNSET;
  return m;
}

std::optional<std::string_view> Regex::Match::group(std::string_view name) const {
  std::string n(name);
  int number = pcre2_substring_number_from_name(code_->code,
                                                reinterpret_cast<PCRE2_SPTR>(n.c_str()));
  // A name the pattern does not define answers nothing.
  if (number < 0) return std::nullopt;
  std::size_t i = 2 * static_cast<std::size_t>(number);
  if (i + 1 >= offsets_.size() || offsets_[i] == PCRE2_UNSET) return std::nullopt;
  return subject_.substr(offsets_[i], offsets_[i + 1] - offsets_[i]);
}

}  // namespace ffmpeg
