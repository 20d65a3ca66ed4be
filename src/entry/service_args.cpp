#include "entry/service_args.h"

#include <set>

#include "base/json.h"

namespace pelorin::entry {

ServiceFlags splitServiceFlags(const std::vector<std::string>& flags, const config::Config& cfg) {
  std::set<size_t> drop;
  for (const auto& span : config::secretArgumentSpans(flags)) {
    drop.insert(span.index);
    // "--agent-token VALUE": the flag's own word goes with its value.
    if (span.offset == 0 && span.index > 0) drop.insert(span.index - 1);
  }
  ServiceFlags out;
  for (size_t i = 0; i < flags.size(); ++i) {
    if (!drop.contains(i)) out.args.push_back(flags[i]);
  }
  json::Json creds = json::Json::object();
  if (!cfg.AgentToken.empty()) creds["agent_token"] = cfg.AgentToken;
  if (!cfg.JoinToken.empty()) creds["join_token"] = cfg.JoinToken;
  if (!creds.empty()) out.credentials = json::Indented(creds, 2);
  return out;
}

Result<std::vector<std::string>> joinServiceFlags(std::string_view credentials,
                                                  const std::vector<std::string>& args) {
  std::vector<std::string> out;
  if (!credentials.empty()) {
    auto doc = json::Parse(credentials);
    if (!doc || !doc->is_object()) return Fail("服务凭据文件不是合法 JSON 对象");
    for (const auto& [key, flag] : {std::pair{"agent_token", "--agent-token="},
                                    std::pair{"join_token", "--join-token="}}) {
      auto it = doc->find(key);
      if (it == doc->end()) continue;
      if (!it->is_string()) return Fail(std::string("服务凭据文件的 ") + key + " 不是字符串");
      out.push_back(flag + it->get<std::string>());
    }
  }
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

Status checkServiceName(std::string_view name) {
  bool ok = !name.empty() && name.size() <= 80 && name.front() != '.';
  for (char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.';
    ok = ok && plain;
  }
  if (!ok) return Fail("服务名只能由 1 到 80 个字母、数字、'-'、'_'、'.' 组成，且不以 '.' 开头: " + std::string(name));
  return Ok();
}

}  // namespace pelorin::entry
