#include "base/flags.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "base/json.h"
#include "base/log.h"

namespace pelorin {
namespace {

Result<bool> ParseBool(std::string_view s) {
  static const char* yes[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* no[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* y : yes) {
    if (s == y) return true;
  }
  for (const char* n : no) {
    if (s == n) return false;
  }
  return pelorin::Fail("parse error");
}

Result<double> ParseFloat(std::string_view s) {
  std::string text(s);
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) {
    return pelorin::Fail("parse error");
  }
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return pelorin::Fail("parse error");
  if (errno == ERANGE && std::isinf(v)) return pelorin::Fail("value out of range");
  return v;
}

}  // namespace

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

void FlagSet::String(std::string name, std::string* target, std::string def, std::string usage) {
  *target = def;
  Info info{name, Kind::String, def.empty() ? "" : json::Quote(def, false), std::move(usage)};
  flags_[name] = Flag{std::move(info), [target](std::string_view v) -> Status {
                        *target = std::string(v);
                        return Ok();
                      }};
}

void FlagSet::Bool(std::string name, bool* target, bool def, std::string usage) {
  *target = def;
  Info info{name, Kind::Bool, def ? "true" : "", std::move(usage)};
  flags_[name] = Flag{std::move(info), [target](std::string_view v) -> Status {
                        auto b = ParseBool(v);
                        if (!b) return pelorin::Fail(b.error());
                        *target = *b;
                        return Ok();
                      }};
}

void FlagSet::Float(std::string name, double* target, double def, std::string usage) {
  *target = def;
  Info info{name, Kind::Float, def == 0 ? "" : json::FormatGeneric(def), std::move(usage)};
  flags_[name] = Flag{std::move(info), [target](std::string_view v) -> Status {
                        auto d = ParseFloat(v);
                        if (!d) return pelorin::Fail(d.error());
                        *target = *d;
                        return Ok();
                      }};
}

void FlagSet::HideDefault(std::string_view name) {
  if (auto it = flags_.find(name); it != flags_.end()) it->second.info.default_text.clear();
}

void FlagSet::List(std::string name, std::vector<std::string>* target, std::string usage) {
  target->clear();
  Info info{name, Kind::List, "", std::move(usage)};
  flags_[name] = Flag{std::move(info), [target](std::string_view v) -> Status {
                        target->emplace_back(v);
                        return Ok();
                      }};
}

void FlagSet::Print(std::string_view s) const {
  if (out_) {
    out_(s);
  } else {
    log::WriteStderr(s);
  }
}

Status FlagSet::Fail(std::string message) {
  Print(message + "\n" + Usage());
  return pelorin::Fail(std::move(message));
}

bool FlagSet::Given(std::string_view name) const {
  return std::find(given_.begin(), given_.end(), name) != given_.end();
}

Status FlagSet::Parse(const std::vector<std::string>& args) {
  rest_.clear();
  given_.clear();
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail("bad flag syntax: " + arg);
    }
    ++i;
    bool has_value = false;
    std::string value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h") {
        Print(Usage());
        return pelorin::Fail(ErrorKind::HelpRequested, "flag: help requested");
      }
      return Fail("flag provided but not defined: -" + name);
    }
    Flag& f = it->second;
    if (f.info.kind == Kind::Bool) {
      if (!has_value) value = "true";
      if (auto st = f.set(value); !st) {
        return Fail("invalid boolean value " + json::Quote(value, false) + " for -" + name + ": " +
                    st.error().message());
      }
    } else {
      if (!has_value) {
        if (i >= args.size()) return Fail("flag needs an argument: -" + name);
        value = args[i++];
      }
      if (auto st = f.set(value); !st) {
        return Fail("invalid value " + json::Quote(value, false) + " for flag -" + name + ": " +
                    st.error().message());
      }
    }
    given_.push_back(name);
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Ok();
}

void FlagSet::SetEnv(std::string_view name, std::string variable) {
  if (auto it = flags_.find(name); it != flags_.end()) it->second.info.env = std::move(variable);
}

std::vector<FlagSet::Info> FlagSet::Flags() const {
  std::vector<Info> out;
  for (const auto& [name, f] : flags_) out.push_back(f.info);
  return out;
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + name_ + ":\n";
  for (const auto& [name, f] : flags_) {
    out += "  -" + name;
    switch (f.info.kind) {
      case Kind::String: out += " string"; break;
      case Kind::Float: out += " float"; break;
      case Kind::List: out += " value"; break;
      case Kind::Bool: break;
    }
    out += "\n    \t" + f.info.usage;
    if (!f.info.default_text.empty()) out += " (default " + f.info.default_text + ")";
    if (!f.info.env.empty()) out += " [$" + f.info.env + "]";
    out += "\n";
  }
  return out + epilogue_;
}

}  // namespace pelorin
