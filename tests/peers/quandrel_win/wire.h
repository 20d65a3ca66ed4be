#pragma once
// Text conversions, the environment, random ids and the stdout line writer of
// the Windows development Quandrel CLI.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quandrel_dev {

using Json = nlohmann::ordered_json;

std::string utf8(std::wstring_view s);
std::wstring wide(std::string_view s);
std::string pathText(const std::filesystem::path& p);

// A variable of this process's environment, absent when unset (empty counts as set).
std::optional<std::string> env(const char* name);
std::string envOr(const char* name, const std::string& fallback);

// prefix + 20 lower-case hex digits; a version 4 UUID.
std::string newId(std::string_view prefix);
std::string newUuid();

// Both standard streams in binary mode: lines end in "\n" only, bytes pass unchanged.
void binaryStdio();
// One JSON object as one stdout line, flushed; exits 1 when stdout is gone.
void emit(const Json& event);
void note(std::string_view line);  // one stderr line

}  // namespace quandrel_dev
