#include "terminal/terminal_environment.h"

#include <array>
#include <map>
#include <string_view>

#include "base/text.h"
#include "platform/subprocess.h"

namespace pelorin::terminal {
namespace {

// Names that, upper-cased, start with one of these: the runner's and the
// agent CLI's own settings, the providers' keys, and every GIT_ variable
// (they choose the repository, the configuration, the programs git starts
// and the credentials it sends).
constexpr std::array<std::string_view, 8> kSecretPrefixes = {
    "PELORIN_", "QUANDREL_", "OPENAI_", "ANTHROPIC_", "AWS_", "AZURE_", "GOOGLE_", "GIT_"};
constexpr std::array<std::string_view, 9> kSecretWords = {
    "TOKEN", "SECRET", "PASSWORD", "PASSWD", "API_KEY", "APIKEY", "CREDENTIAL", "AUTH", "SSH_AUTH_SOCK"};
constexpr std::array<std::string_view, 1> kSecretSuffixes = {"_PAT"};

bool secretName(std::string_view name) {
  std::string upper = text::ToUpper(name);
  for (auto p : kSecretPrefixes) {
    if (text::HasPrefix(upper, p)) return true;
  }
  for (auto w : kSecretWords) {
    if (upper.find(w) != std::string::npos) return true;
  }
  for (auto s : kSecretSuffixes) {
    if (upper.ends_with(s)) return true;
  }
  return false;
}

// True when the value holds a URL with a password in it
// ("scheme://user:password@host..."), anywhere in the value.
bool holdsURLPassword(std::string_view value) {
  for (size_t at = value.find("://"); at != std::string_view::npos; at = value.find("://", at + 3)) {
    std::string_view rest = value.substr(at + 3);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?# \t\n,;"));
    size_t atSign = authority.rfind('@');
    if (atSign != std::string_view::npos && authority.substr(0, atSign).find(':') != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

void appendUTF16(std::u16string& out, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto [r, n] = text::DecodeRune(s, i);
    i += n;
    if (r >= 0x10000) {
      char32_t v = r - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(r));
    }
  }
}

}  // namespace

std::vector<std::string> terminalEnvironment(const std::vector<std::string>& entries) {
  std::map<std::string, std::string> kept;
  for (const auto& e : entries) {
    size_t eq = e.find('=');
    if (eq == std::string::npos) continue;
    std::string name = e.substr(0, eq);
    if (secretName(name) || holdsURLPassword(std::string_view(e).substr(eq + 1))) continue;
    kept[name] = e.substr(eq + 1);
  }
  std::vector<std::string> out;
  out.reserve(kept.size());
  for (const auto& [name, value] : kept) out.push_back(name + "=" + value);
  return out;
}

std::vector<std::string> terminalEnvironment() {
  return terminalEnvironment(platform::CurrentEnvironment());
}

std::u16string windowsEnvironmentBlock(const std::vector<std::string>& entries) {
  std::u16string block;
  for (const auto& e : entries) {
    if (e.find('\0') != std::string::npos) continue;
    appendUTF16(block, e);
    block.push_back(u'\0');
  }
  block.push_back(u'\0');
  return block;
}

}  // namespace pelorin::terminal
