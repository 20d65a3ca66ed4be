#include "git/history_difftree.h"

namespace pelorin::git {
namespace {

// The next NUL-terminated piece; false when there is none.
bool Piece(std::string_view& rest, std::string_view& piece) {
  size_t nul = rest.find('\0');
  if (nul == std::string_view::npos) return false;
  piece = rest.substr(0, nul);
  rest.remove_prefix(nul + 1);
  return true;
}

}  // namespace

std::optional<std::vector<DiffTreeFile>> ParseDiffTreeRawNumstat(std::string_view out) {
  std::vector<DiffTreeFile> files;
  std::string_view rest = out;
  std::string_view piece;
  while (!rest.empty() && rest.front() == ':') {
    if (!Piece(rest, piece)) return std::nullopt;
    size_t sp = piece.rfind(' ');
    if (sp == std::string_view::npos || sp + 1 >= piece.size()) return std::nullopt;
    DiffTreeFile f;
    f.status = std::string(1, piece[sp + 1]);
    if (!Piece(rest, piece)) return std::nullopt;
    if (TwoPathStatus(f.status[0]) && !Piece(rest, piece)) return std::nullopt;
    files.push_back(std::move(f));
  }
  for (auto& f : files) {
    std::string_view rec;
    if (!Piece(rest, rec)) return std::nullopt;
    size_t t1 = rec.find('\t');
    if (t1 == std::string_view::npos) return std::nullopt;
    size_t t2 = rec.find('\t', t1 + 1);
    if (t2 == std::string_view::npos) return std::nullopt;
    f.added = rec.substr(0, t1);
    f.deleted = rec.substr(t1 + 1, t2 - t1 - 1);
    f.path = rec.substr(t2 + 1);
    if (TwoPathStatus(f.status[0])) {
      if (!f.path.empty()) return std::nullopt;
      if (!Piece(rest, f.source) || !Piece(rest, f.path)) return std::nullopt;
    }
  }
  return files;
}

}  // namespace pelorin::git
