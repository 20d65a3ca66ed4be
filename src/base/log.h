#pragma once
// The process-wide structured logger: one record per line on standard error,
// "time=... level=INFO msg=\"...\" key=value ...", or the same fields as one
// JSON object per line ({"time":...,"level":...,"msg":...,"key":"value"},
// keys in that order, then the attributes in the order given). Each record is
// one write, so records from many threads never interleave. Secrets are never
// passed in.

#include <concepts>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace pelorin::log {

enum class Level { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// One key/value attribute; the value is kept as text.
struct Attr {
  Attr(std::string_view k, std::string_view v) : key(k), value(v) {}
  Attr(std::string_view k, const char* v) : key(k), value(v ? v : "") {}
  Attr(std::string_view k, const std::string& v) : key(k), value(v) {}
  Attr(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Attr(std::string_view k, T v) : key(k), value(std::to_string(v)) {}
  Attr(std::string_view k, double v);
  Attr(std::string_view k, Duration v);
  Attr(std::string_view k, const pelorin::Error& e) : key(k), value(e.message()) {}

  std::string key;
  std::string value;
};

// Maps a configured level word: trimmed, upper-cased; DEBUG, WARN/WARNING,
// ERROR, anything else INFO.
Level ParseLevel(std::string_view text);
void SetLevel(Level level);
enum class Format { Text, Json };
void SetFormat(Format format);
Level GetLevel();
bool Enabled(Level level);

// Replaces where records go (tests); nullptr restores standard error.
void SetSink(std::function<void(std::string_view line)> sink);

void Write(Level level, std::string_view msg, std::span<const Attr> attrs);
inline void Write(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  Write(level, msg, std::span<const Attr>(attrs.begin(), attrs.size()));
}
inline void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Write(Level::Debug, msg, attrs);
}
inline void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Write(Level::Info, msg, attrs);
}
inline void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Write(Level::Warn, msg, attrs);
}
inline void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Write(Level::Error, msg, attrs);
}

// Writes the text to standard error in as few writes as it takes; errors are
// dropped, there being nowhere left to report them.
void WriteStderr(std::string_view text);

// The record text without the trailing newline (exposed for tests).
std::string FormatRecord(Level level, std::string_view msg, std::span<const Attr> attrs);
inline std::string FormatRecord(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  return FormatRecord(level, msg, std::span<const Attr>(attrs.begin(), attrs.size()));
}
std::string FormatJSONRecord(Level level, std::string_view msg, std::span<const Attr> attrs);

}  // namespace pelorin::log
