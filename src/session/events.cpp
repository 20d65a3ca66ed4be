#include "session/events.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "session/values.h"

namespace pelorin::session {
namespace {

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
  if (value->is_string()) return redactedCopy(value->get_ref<const std::string&>());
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
