#include "base/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>

#include "base/console.h"
#include "base/duration.h"
#include "base/json.h"
#include "base/local_time.h"
#include "base/text.h"

namespace pelorin::log {
namespace {

std::atomic<int> g_level{static_cast<int>(Level::Info)};
std::atomic<Format> g_format{Format::Text};
std::mutex g_sink_mu;
std::function<void(std::string_view)>* g_sink = nullptr;

const char* LevelName(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b == ' ' || b == '=' || b == '"' || b < 0x20 || b == 0x7F) return true;
      ++i;
      continue;
    }
    auto [r, l] = text::DecodeRune(s, i);
    if ((r == text::kReplacement && l == 1) || text::IsSpace(r) || (r >= 0x80 && r < 0xA0) ||
        r == 0x2028 || r == 0x2029 || r == 0xFEFF) {
      return true;
    }
    i += l;
  }
  return false;
}

void AppendValue(std::string& out, std::string_view s) {
  if (!NeedsQuoting(s)) {
    out += s;
    return;
  }
  static const char hex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (b < 0x20 || b == 0x7F) {
            out += "\\x";
            out += hex[b >> 4];
            out += hex[b & 0xF];
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    auto [r, l] = text::DecodeRune(s, i);
    if (r == text::kReplacement && l == 1) {
      out += "\\x";
      out += hex[b >> 4];
      out += hex[b & 0xF];
    } else if ((r >= 0x80 && r < 0xA0) || r == 0x2028 || r == 0x2029 || r == 0xFEFF) {
      char buf[12];
      snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
      out += buf;
    } else {
      out.append(s.data() + i, l);
    }
    i += l;
  }
  out += '"';
}

void AppendTime(std::string& out) {
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::system_clock::to_time_t(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  LocalTime local = ToLocalTime(secs);
  const std::tm& tm = local.tm;
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  n += static_cast<size_t>(snprintf(buf + n, sizeof buf - n, ".%03d", static_cast<int>(ms)));
  long off = local.utc_offset;
  if (off == 0) {
    snprintf(buf + n, sizeof buf - n, "Z");
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    snprintf(buf + n, sizeof buf - n, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  }
  out += buf;
}

}  // namespace

void WriteStderr(std::string_view s) {
  // A console shows the text as UTF-16; a file or pipe gets the UTF-8 bytes.
  if (console::WriteIfConsole(STDERR_FILENO, s)) return;
  const char* p = s.data();
  size_t left = s.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

Attr::Attr(std::string_view k, double v) : key(k), value(json::FormatGeneric(v)) {}
Attr::Attr(std::string_view k, Duration v) : key(k), value(FormatDuration(v)) {}

Level ParseLevel(std::string_view t) {
  std::string up = text::ToUpperASCII(text::TrimSpace(t));
  if (up == "DEBUG") return Level::Debug;
  if (up == "WARN" || up == "WARNING") return Level::Warn;
  if (up == "ERROR") return Level::Error;
  return Level::Info;
}

void SetLevel(Level level) { g_level.store(static_cast<int>(level)); }
void SetFormat(Format format) { g_format.store(format); }
Level GetLevel() { return static_cast<Level>(g_level.load()); }
bool Enabled(Level level) { return static_cast<int>(level) >= g_level.load(); }

void SetSink(std::function<void(std::string_view)> sink) {
  std::lock_guard<std::mutex> g(g_sink_mu);
  delete g_sink;
  g_sink = sink ? new std::function<void(std::string_view)>(std::move(sink)) : nullptr;
}

std::string FormatRecord(Level level, std::string_view msg, std::span<const Attr> attrs) {
  std::string line = "time=";
  AppendTime(line);
  line += " level=";
  line += LevelName(level);
  line += " msg=";
  AppendValue(line, msg);
  for (const Attr& a : attrs) {
    line += ' ';
    line += a.key;
    line += '=';
    AppendValue(line, a.value);
  }
  return line;
}

std::string FormatJSONRecord(Level level, std::string_view msg, std::span<const Attr> attrs) {
  std::string line = "{\"time\":\"";
  AppendTime(line);
  line += "\",\"level\":\"";
  line += LevelName(level);
  line += "\",\"msg\":";
  json::AppendQuoted(line, msg, false);
  for (const Attr& a : attrs) {
    line += ',';
    json::AppendQuoted(line, a.key, false);
    line += ':';
    json::AppendQuoted(line, a.value, false);
  }
  line += '}';
  return line;
}

void Write(Level level, std::string_view msg, std::span<const Attr> attrs) {
  if (!Enabled(level)) return;
  std::string line = g_format.load() == Format::Json ? FormatJSONRecord(level, msg, attrs)
                                                     : FormatRecord(level, msg, attrs);
  line += '\n';
  std::lock_guard<std::mutex> g(g_sink_mu);
  if (g_sink) {
    (*g_sink)(line);
  } else {
    WriteStderr(line);
  }
}

}  // namespace pelorin::log
