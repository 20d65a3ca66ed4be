#include "session/events.h"

#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "session/values.h"

namespace pelorin::session {
namespace {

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

// The first of `keys` whose text is not blank, untrimmed; "" when none.
std::string firstNonBlank(const Json& event, std::initializer_list<std::string_view> keys) {
  for (auto k : keys) {
    std::string s = stringValue(member(event, k));
    if (!text::TrimSpace(s).empty()) return s;
  }
  return "";
}

// "input" or, when missing or null, "tool_input" (and likewise for results).
const Json* firstPresent(const Json& event, std::string_view a, std::string_view b) {
  const Json* v = member(event, a);
  if (isNil(v)) v = member(event, b);
  return v;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool isTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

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
  static constexpr size_t npos = std::string_view::npos;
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
    for (size_t i = marks_.Next(from + 2); i != std::string_view::npos; i = marks_.Next(i + 1)) {
      char a = lower(s_[i - 2]), b = lower(s_[i - 1]);
      if (s_[i] == '_' ? a == 'p' && (b == 'a' || b == 'r') : a == 's' && b == 'k') return i - 2;
    }
    return std::string_view::npos;
  }

 private:
  std::string_view s_;
  BytePairScan marks_;
};

bool holdsBearerWord(std::string_view s) {
  BytePairScan starts(s, 'b', 'B');
  constexpr std::string_view kWord = "bearer";
  for (size_t i = starts.Next(0); i != std::string_view::npos && s.size() - i >= kWord.size();
       i = starts.Next(i + 1)) {
    if (text::EqualFoldASCII(s.substr(i, kWord.size()), kWord)) return true;
  }
  return false;
}

// Rewrites the matches of one pattern in a text, as RE2::GlobalReplace does
// (leftmost, non-overlapping; neither pattern here matches empty text), but
// searching only the ranges it is given and copying the text once, and only
// when something matches. GlobalReplace grows its output from nothing, which
// on a multi-megabyte text costs more than the search.
class Rewriter {
 public:
  Rewriter(const std::string& text, const RE2& re, std::string_view rewrite)
      : text_(text), re_(re), rewrite_(rewrite.data(), rewrite.size()),
        groups_(std::min(kGroups, 1 + RE2::MaxSubmatch(rewrite_))) {}

  // Rewrites every match inside [from, to).
  void Range(size_t from, size_t to) {
    re2::StringPiece all(text_);
    re2::StringPiece m[kGroups];
    while (from < to && re_.Match(all, from, to, RE2::UNANCHORED, m, groups_)) {
      size_t start = static_cast<size_t>(m[0].data() - text_.data());
      if (out_.empty()) out_.reserve(text_.size());
      out_.append(text_, copied_, start - copied_);
      re_.Rewrite(&out_, rewrite_, m, groups_);
      copied_ = start + m[0].size();
      from = m[0].empty() ? start + 1 : copied_;
    }
  }
  // Puts the rewritten text into `text`; unchanged when nothing matched.
  void Finish(std::string& text) {
    if (copied_ == 0 && out_.empty()) return;
    out_.append(text_, copied_, std::string::npos);
    text.swap(out_);
  }

 private:
  static constexpr int kGroups = 2;  // the rewrites here name group 1 at most
  const std::string& text_;
  const RE2& re_;
  re2::StringPiece rewrite_;
  int groups_;
  std::string out_;
  size_t copied_ = 0;
};

bool isKnownScope(std::string_view s) { return s == "partial" || s == "tool_output"; }

bool isKnownPhase(std::string_view s) {
  return s == "start" || s == "summary_delta" || s == "summary" || s == "memory_start" ||
         s == "memory_end" || s == "end";
}

// A copy of a value whose members under a sensitive key, at any depth, read
// "***"; the shape stays whole.
Json withoutSensitiveValues(const Json& value) {
  Json copy = value;
  std::vector<Json*> open{&copy};
  while (!open.empty()) {
    Json* v = open.back();
    open.pop_back();
    for (auto it = v->begin(); it != v->end(); ++it) {
      if (v->is_object() && sensitiveKey(it.key())) {
        *it = "***";
      } else if (it->is_structured()) {
        open.push_back(&*it);
      }
    }
  }
  return copy;
}

// Compact JSON of a value with its secrets masked: sensitive members, bearer
// credentials and bare tokens.
std::string maskedJSON(const Json& value) {
  return redactText(json::Marshal(withoutSensitiveValues(value)));
}

}  // namespace

std::string AssistantText(const Json& event) {
  if (stringValue(member(event, "type")) != "assistant") return "";
  const Json* content = member(event, "content");
  if (const Json* msg = member(event, "message"); msg && msg->is_object()) {
    content = member(*msg, "content");
  }
  if (content == nullptr) return "";
  if (content->is_string()) return std::string(text::TrimSpace(content->get_ref<const std::string&>()));
  if (!content->is_array()) return "";
  std::string out;
  for (const auto& block : *content) {
    if (!block.is_object()) continue;
    const Json* type = member(block, "type");
    const Json* t = member(block, "text");
    if (type && type->is_string() && *type == "text" && t && t->is_string()) {
      out += t->get_ref<const std::string&>();
    }
  }
  return std::string(text::TrimSpace(out));
}

bool sensitiveKey(std::string_view key) {
  bool ascii = true;
  std::string folded(key.size(), ' ');
  for (size_t i = 0; i < key.size(); ++i) {
    ascii = ascii && static_cast<unsigned char>(key[i]) < 0x80;
    folded[i] = lower(key[i]);
  }
  if (ascii) {
    // Every spelling the pattern knows holds one of these words.
    static constexpr std::string_view kWords[] = {"apikey", "api_key", "api-key", "token", "password",
                                                  "secret", "authorization", "cookie", "credential"};
    bool any = false;
    for (auto w : kWords) any = any || folded.find(w) != std::string::npos;
    if (!any) return false;
  }
  return RE2::PartialMatch(key, sensitiveKeyPattern());
}

std::string redactText(std::string s) {
  // Text with any non-ASCII byte goes to the expressions whole, since
  // case-insensitive matching also takes letters such as the Kelvin sign for
  // "k". In ASCII text, cheap looks find the only places they can match.
  const bool ascii = text::IsASCII(s);
  if (!ascii || holdsBearerWord(s)) {
    // The pattern starts with a literal word, which RE2 finds fast on its own.
    Rewriter bearer(s, bearerPattern(), "Bearer ***");
    bearer.Range(0, s.size());
    bearer.Finish(s);
  }
  Rewriter tokens(s, bareTokenPattern(), "\\1***");
  if (!ascii) {
    tokens.Range(0, s.size());
  } else {
    // A bare token is a prefix and more token characters, so every match lies
    // in a run of token characters that holds a prefix with at least 8 more
    // after it. Only those runs are searched.
    constexpr size_t kShortest = 3 + 8;
    TokenPrefixScan prefixes(s);
    for (size_t start = prefixes.Next(0); start != std::string::npos; start = prefixes.Next(start)) {
      size_t end = start + 3;
      while (end < s.size() && isTokenChar(s[end])) ++end;
      if (end - start >= kShortest) tokens.Range(start, end);
      start = end;
    }
  }
  tokens.Finish(s);
  return s;
}

std::string preview(const Json* value) {
  if (value == nullptr) return redactText("<nil>");
  if (value->is_object()) {
    std::string out;
    bool first = true;
    for (auto it = value->begin(); it != value->end(); ++it) {
      if (!first) out += ", ";
      first = false;
      out += it.key();
      if (sensitiveKey(it.key())) {
        out += "=***";
      } else {
        out += '=';
        const json::EncodeOptions plain{.html_escape = false};
        if (it->is_structured()) {
          json::AppendEncoded(out, withoutSensitiveValues(*it), plain);
        } else {
          json::AppendEncoded(out, *it, plain);
        }
      }
    }
    return redactText(std::move(out));
  }
  if (value->is_array()) return maskedJSON(*value);
  return redactText(genericText(value));
}

std::optional<Json> BuildToolEvent(const Json& event, std::optional<int64_t> duration_ms) {
  std::string type = stringValue(member(event, "type"));
  bool use = type == "tool_use";
  if (!use && type != "tool_result") return std::nullopt;
  std::string id = use ? firstNonBlank(event, {"id", "tool_use_id"})
                       : firstNonBlank(event, {"tool_use_id", "id"});
  if (id.empty()) return std::nullopt;
  std::string name = firstNonBlank(event, {"name", "tool_name"});
  if (name.empty()) name = "tool";

  Json rec = Json::object();
  rec["tool_use_id"] = id;
  rec["name"] = name;
  if (use) {
    const Json* args = firstPresent(event, "input", "tool_input");
    rec["phase"] = "use";
    rec["detail"] = preview(isNil(args) ? nullptr : args);
    rec["input_detail"] = isNil(args) ? std::string() : maskedJSON(*args);
    rec["is_error"] = false;
    rec["duration_ms"] = nullptr;
  } else {
    const Json* result = firstPresent(event, "content", "output");
    rec["phase"] = "result";
    rec["detail"] = preview(isNil(result) ? nullptr : result);
    rec["is_error"] = boolValue(member(event, "is_error"));
    rec["duration_ms"] = duration_ms ? Json(*duration_ms) : Json(nullptr);
  }
  return rec;
}

std::optional<Json> CompactEventPayload(const Json& event) {
  std::string scope(text::TrimSpace(stringValue(member(event, "scope"))));
  std::string phase(text::TrimSpace(stringValue(member(event, "phase"))));
  if (!isKnownScope(scope) || !isKnownPhase(phase)) return std::nullopt;
  Json rec = Json::object();
  rec["scope"] = scope;
  rec["phase"] = phase;
  static const std::pair<std::string_view, size_t> kTexts[] = {
      {"status", 32}, {"trigger", 120}, {"reason", 2000},
      {"text", 20000}, {"summary", 20000}, {"error", 2000},
  };
  for (const auto& [key, limit] : kTexts) {
    const Json* v = member(event, key);
    if (isNil(v)) continue;
    std::string s = stringValue(v);
    rec[std::string(key)] = std::string(text::CutBytes(s, limit));
  }
  for (std::string_view key : {"tokens_before", "tokens_after"}) {
    auto [n, ok] = toInt(member(event, key));
    if (ok && n >= 0) rec[std::string(key)] = n;
  }
  // NaN and the infinities (a text such as "NaN") have no JSON form: left out.
  if (auto [f, ok] = toFloat(member(event, "threshold_percent")); ok && std::isfinite(f)) {
    rec["threshold_percent"] = std::clamp(f, 0.0, 100.0);
  }
  for (std::string_view key : {"committed", "changed"}) {
    const Json* v = member(event, key);
    if (!isNil(v)) rec[std::string(key)] = boolValue(v);
  }
  return rec;
}

std::vector<Json> CompactionsFromResult(const Json& result, const std::vector<Json>& turnEvents) {
  std::vector<const Json*> taken;
  if (const Json* list = member(result, "compactions"); list && list->is_array()) {
    for (const auto& e : *list) {
      if (e.is_object()) taken.push_back(&e);
    }
  }
  if (taken.empty()) {
    for (const auto& e : turnEvents) {
      if (stringValue(member(e, "type")) == "compact" &&
          stringValue(member(e, "phase")) != "summary_delta") {
        taken.push_back(&e);
      }
    }
  }
  std::vector<Json> out;
  for (const Json* e : taken) {
    auto rec = CompactEventPayload(*e);
    if (!rec || (*rec)["phase"] == "summary_delta") continue;
    out.push_back(std::move(*rec));
  }
  return out;
}

std::string rawError(const Json& event) {
  for (std::string_view key : {"error", "message", "detail", "result"}) {
    const Json* v = member(event, key);
    if (v == nullptr) continue;
    if (v->is_object() && !v->empty()) return json::Marshal(*v);
    if (v->is_string()) {
      auto t = text::TrimSpace(v->get_ref<const std::string&>());
      if (!t.empty()) return std::string(t);
    }
  }
  return "";
}

}  // namespace pelorin::session
