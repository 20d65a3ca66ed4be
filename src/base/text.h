#pragma once
// Text helpers shared by every subsystem: UTF-8 decoding, Unicode white
// space, cuts that never split a character, and case mapping.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelorin::text {

inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes the character at `pos`: (code point, byte length). An invalid or
// truncated sequence gives (U+FFFD, 1).
std::pair<char32_t, size_t> DecodeRune(std::string_view s, size_t pos);
void AppendRune(std::string& out, char32_t r);
bool ValidUTF8(std::string_view s);
// Every invalid byte becomes U+FFFD; valid text is returned unchanged.
std::string SanitizeUTF8(std::string_view s);
size_t RuneCount(std::string_view s);

// Unicode white space: ASCII blanks, U+0085, U+00A0 and the space, line and
// paragraph separators.
bool IsSpace(char32_t r);
std::string_view TrimSpace(std::string_view s);
std::string_view TrimLeftSpace(std::string_view s);
std::string_view TrimRightSpace(std::string_view s);
// Splits at runs of white space; no empty fields.
std::vector<std::string_view> Fields(std::string_view s);

// The longest prefix of at most `max_bytes` bytes that ends on a character
// boundary.
std::string_view CutBytes(std::string_view s, size_t max_bytes);
// The first `max_runes` code points (invalid bytes count as one each).
std::string_view CutRunes(std::string_view s, size_t max_runes);

std::string ToLowerASCII(std::string_view s);
std::string ToUpperASCII(std::string_view s);
// Equal when ASCII letters are compared without case (other bytes exactly).
bool EqualFoldASCII(std::string_view a, std::string_view b);
bool IsASCII(std::string_view s);
// Unicode simple lower/upper case mapping of every character.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// Simple case folding, for case-insensitive comparison of names.
std::string CaseFold(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);

bool HasPrefix(std::string_view s, std::string_view p);
bool HasSuffix(std::string_view s, std::string_view p);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

}  // namespace pelorin::text
