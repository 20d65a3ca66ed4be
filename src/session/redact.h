#pragma once
// Masking of secrets in the text of tool previews: bearer credentials, bare
// tokens by prefix ("pa_" platform agent tokens, "pr_" platform runner tokens,
// "sk-" model provider API keys) and keys that name a secret. Pure functions,
// safe to call from any thread.

#include <string>
#include <string_view>

namespace pelorin::session {

// Replaces bearer credentials by "Bearer ***" and bare tokens by their
// prefix followed by "***".
std::string redactText(std::string text);
// The same for a text the caller keeps: the source is copied once, into
// the result, instead of first into the argument.
std::string redactedCopy(std::string_view text);
// True when a key names a secret (api key, token, password, ...).
bool sensitiveKey(std::string_view key);

// The UTF-8 forms of the non-ASCII characters that case-insensitive matching
// takes for the ASCII letters, digits and marks of the masking patterns:
// U+017F (long s, for "s") and U+212A (Kelvin sign, for "k"). Text without
// them can only match in its ASCII bytes, which the masking then scans on its
// own; text with them goes to the regular expressions.
inline constexpr std::string_view kASCIIFoldForms[] = {"\xC5\xBF", "\xE2\x84\xAA"};
bool holdsASCIIFoldForm(std::string_view text);

}  // namespace pelorin::session
