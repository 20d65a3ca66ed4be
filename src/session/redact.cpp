#include "session/redact.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstring>

#include "base/text.h"

namespace pelorin::session {
namespace {

constexpr size_t npos = std::string_view::npos;

RE2::Options caseless() {
  RE2::Options o;
  o.set_case_sensitive(false);
  o.set_log_errors(false);
  // Room for the DFA on multi-megabyte tool output, so the search stays on it.
  o.set_max_mem(64 << 20);
  return o;
}

const RE2& sensitiveKeyPattern() {
  static const RE2 re(
      "(apikey|api_key|api-key|accesstoken|access_token|access-token|refreshtoken|refresh_token|"
      "refresh-token|token|password|secret|authorization|cookie|credential)",
      caseless());
  return re;
}

const RE2& bearerPattern() {
  static const RE2 re(R"(bearer\s+[A-Za-z0-9._~+/=\-]+)", caseless());
  return re;
}

const RE2& bareTokenPattern() {
  static const RE2 re(R"((pa_|pr_|sk-)[A-Za-z0-9._\-]{8,})", caseless());
  return re;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
// [A-Za-z0-9._-] of the token pattern.
bool isTokenChar(char c) { return isAlnum(c) || c == '.' || c == '_' || c == '-'; }
// [A-Za-z0-9._~+/=-] of the bearer pattern.
bool isCredentialChar(char c) { return isTokenChar(c) || c == '~' || c == '+' || c == '/' || c == '='; }
// The expression library's \s: ASCII blanks without the vertical tab.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The places of either of two bytes in a text, in order, each stream found
// with memchr: the candidates below are rare, and memchr skips the rest of a
// multi-megabyte text many times faster than a loop over its bytes.
class BytePairScan {
 public:
  BytePairScan(std::string_view s, char a, char b)
      : s_(s), a_(a), b_(b), nextA_(find(a, 0)), nextB_(find(b, 0)) {}

  // The first place at or after `from` holding either byte; npos when none.
  size_t Next(size_t from) {
    if (nextA_ < from) nextA_ = find(a_, from);
    if (nextB_ < from) nextB_ = find(b_, from);
    return std::min(nextA_, nextB_);
  }

 private:
  size_t find(char c, size_t from) const {
    if (from >= s_.size()) return npos;
    const void* hit = std::memchr(s_.data() + from, c, s_.size() - from);
    return hit ? static_cast<size_t>(static_cast<const char*>(hit) - s_.data()) : npos;
  }

  std::string_view s_;
  char a_, b_;
  size_t nextA_, nextB_;  // the next place of each at or after the last `from`
};

// The places where a bare-token prefix ("pa_", "pr_" or "sk-", any case)
// starts, in order.
class TokenPrefixScan {
 public:
  explicit TokenPrefixScan(std::string_view s) : s_(s), marks_(s, '_', '-') {}

  size_t Next(size_t from) {
    for (size_t i = marks_.Next(from + 2); i != npos; i = marks_.Next(i + 1)) {
      char a = lower(s_[i - 2]), b = lower(s_[i - 1]);
      if (s_[i] == '_' ? a == 'p' && (b == 'a' || b == 'r') : a == 's' && b == 'k') return i - 2;
    }
    return npos;
  }

 private:
  std::string_view s_;
  BytePairScan marks_;
};

// Builds a text from pieces of the source and replacements, copying only
// when something is replaced: most text holds no secret.
class Splicer {
 public:
  explicit Splicer(std::string_view source) : s_(source) {}
  // Replaces [from, to) of the source, which lies after the last replacement.
  void Replace(size_t from, size_t to, std::string_view with) {
    if (out_.empty()) out_.reserve(s_.size());
    out_.append(s_.substr(copied_, from - copied_));
    out_.append(with);
    copied_ = to;
  }
  void ReplaceMatch(const RE2& re, const re2::StringPiece* m, int groups, const re2::StringPiece& rewrite) {
    size_t from = static_cast<size_t>(m[0].data() - s_.data());
    if (out_.empty()) out_.reserve(s_.size());
    out_.append(s_.substr(copied_, from - copied_));
    re.Rewrite(&out_, rewrite, m, groups);
    copied_ = from + m[0].size();
  }
  // Puts the result into `out` and says so; false when nothing was replaced.
  bool Finish(std::string& out) {
    if (copied_ == 0 && out_.empty()) return false;
    out_.append(s_.substr(copied_));
    out.swap(out_);
    return true;
  }

 private:
  std::string_view s_;
  std::string out_;
  size_t copied_ = 0;
};

// Both patterns applied whole, as RE2::GlobalReplace does (leftmost,
// non-overlapping; neither pattern matches empty text), with one output
// built once.
bool replaceAll(std::string_view s, const RE2& re, std::string_view rewrite, std::string& result) {
  constexpr int kGroups = 2;  // the rewrites here name group 1 at most
  re2::StringPiece rw(rewrite.data(), rewrite.size());
  int groups = std::min(kGroups, 1 + RE2::MaxSubmatch(std::string(rewrite)));
  Splicer out(s);
  re2::StringPiece all(s);
  re2::StringPiece m[kGroups];
  size_t from = 0;
  while (from < s.size() && re.Match(all, from, s.size(), RE2::UNANCHORED, m, groups)) {
    out.ReplaceMatch(re, m, groups, rw);
    from = static_cast<size_t>(m[0].data() - s.data()) + m[0].size();
  }
  return out.Finish(result);
}

// The two patterns by hand, for text whose every match lies in ASCII bytes.
// A bearer credential is the word, blanks, then credential characters, each
// run taken whole; a bare token is a prefix and 8 or more token characters,
// so it is the first prefix of a run of token characters with at least 8
// more after it, up to the end of that run.
bool replaceBearers(std::string_view s, std::string& result) {
  constexpr std::string_view kWord = "bearer";
  BytePairScan starts(s, 'b', 'B');
  Splicer out(s);
  for (size_t i = starts.Next(0); i != npos && s.size() - i >= kWord.size(); i = starts.Next(i)) {
    size_t end = i + kWord.size();
    if (!text::EqualFoldASCII(s.substr(i, kWord.size()), kWord)) {
      ++i;
      continue;
    }
    size_t blanks = end;
    while (end < s.size() && isSpace(s[end])) ++end;
    size_t credential = end;
    while (end < s.size() && isCredentialChar(s[end])) ++end;
    if (credential == blanks || end == credential) {
      ++i;
      continue;
    }
    out.Replace(i, end, "Bearer ***");
    i = end;
  }
  return out.Finish(result);
}

bool replaceTokens(std::string_view s, std::string& result) {
  constexpr size_t kPrefix = 3, kShortest = kPrefix + 8;
  TokenPrefixScan prefixes(s);
  Splicer out(s);
  char masked[kPrefix + 3];
  for (size_t start = prefixes.Next(0); start != npos; start = prefixes.Next(start)) {
    size_t end = start + kPrefix;
    while (end < s.size() && isTokenChar(s[end])) ++end;
    // A later prefix inside this run would have a shorter rest: none matches.
    if (end - start >= kShortest) {
      std::memcpy(masked, s.data() + start, kPrefix);
      std::memcpy(masked + kPrefix, "***", 3);
      out.Replace(start, end, std::string_view(masked, sizeof masked));
    }
    start = end;
  }
  return out.Finish(result);
}

// replaceTokens on a text of the caller's own, in place: a masked token
// ("sk-***") is shorter than any token, so the text is written over itself
// from the front and a long text is not copied a second time.
void replaceTokensInPlace(std::string& s) {
  constexpr size_t kPrefix = 3, kShortest = kPrefix + 8;
  // The scan reads only bytes at or after the end of the last token, which
  // nothing has been written over yet.
  TokenPrefixScan prefixes(s);
  size_t write = 0, copied = 0;
  for (size_t start = prefixes.Next(0); start != npos; start = prefixes.Next(start)) {
    size_t end = start + kPrefix;
    while (end < s.size() && isTokenChar(s[end])) ++end;
    if (end - start >= kShortest) {
      std::memmove(s.data() + write, s.data() + copied, start - copied);
      write += start - copied;
      std::memmove(s.data() + write, s.data() + start, kPrefix);
      std::memcpy(s.data() + write + kPrefix, "***", 3);
      write += kPrefix + 3;
      copied = end;
    }
    start = end;
  }
  if (copied == 0) return;
  std::memmove(s.data() + write, s.data() + copied, s.size() - copied);
  s.resize(write + s.size() - copied);
}

// The masked text in `out`, or false when nothing is masked.
bool redactInto(std::string_view s, std::string& out) {
  const bool folds = holdsASCIIFoldForm(s);
  std::string bearers;
  bool masked = folds ? replaceAll(s, bearerPattern(), "Bearer ***", bearers) : replaceBearers(s, bearers);
  std::string_view rest = masked ? std::string_view(bearers) : s;
  if (folds ? replaceAll(rest, bareTokenPattern(), "\\1***", out) : replaceTokens(rest, out)) return true;
  if (masked) out.swap(bearers);
  return masked;
}

}  // namespace

bool holdsASCIIFoldForm(std::string_view s) {
  for (std::string_view form : kASCIIFoldForms) {
    if (s.find(form) != npos) return true;
  }
  return false;
}

bool sensitiveKey(std::string_view key) {
  if (holdsASCIIFoldForm(key)) return RE2::PartialMatch(key, sensitiveKeyPattern());
  // Every spelling the pattern knows holds one of these words, and each word
  // is one of its spellings.
  std::string folded(key.size(), ' ');
  for (size_t i = 0; i < key.size(); ++i) folded[i] = lower(key[i]);
  static constexpr std::string_view kWords[] = {"apikey", "api_key", "api-key", "token", "password",
                                                "secret", "authorization", "cookie", "credential"};
  return std::any_of(std::begin(kWords), std::end(kWords),
                     [&](std::string_view w) { return folded.find(w) != std::string::npos; });
}

// Without the fold forms, the bearer pass makes a new text only when it
// masks something, and the token pass then works in place: a long text is
// held at most twice, never three times.
std::string redactText(std::string s) {
  std::string out;
  if (holdsASCIIFoldForm(s)) {
    if (redactInto(s, out)) return out;
    return s;
  }
  if (replaceBearers(s, out)) {
    std::string().swap(s);
    replaceTokensInPlace(out);
    return out;
  }
  replaceTokensInPlace(s);
  return s;
}

std::string redactedCopy(std::string_view s) {
  std::string out;
  if (holdsASCIIFoldForm(s)) {
    if (redactInto(s, out)) return out;
    return std::string(s);
  }
  if (replaceBearers(s, out)) {
    replaceTokensInPlace(out);
    return out;
  }
  if (replaceTokens(s, out)) return out;
  return std::string(s);
}

}  // namespace pelorin::session
