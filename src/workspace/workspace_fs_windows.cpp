// The Windows form of the workspace view's file-system work. Every entry is
// opened by its long path ("\\?\", so that Windows renames nothing on the way)
// with FILE_FLAG_OPEN_REPARSE_POINT, so a final link is opened as itself; a
// handle is used only when its final path is the path the checks approved,
// so a junction, a symbolic link or a short name met on the way is refused.
// Directories that an operation is about to change are opened without
// FILE_SHARE_DELETE while it runs: they can be neither renamed nor removed
// meanwhile.

#include <windows.h>

#include <cerrno>
#include <vector>

#include "base/codec.h"
#include "base/id.h"
#include "base/text.h"
#include "platform/fs.h"
#include "platform/win32.h"
#include "workspace/workspace_error.h"
#include "workspace/workspace_fs.h"

namespace pelorin::workspace {

namespace {

using platform::UniqueHandle;
using platform::Win32Error;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD kSharePinned = FILE_SHARE_READ | FILE_SHARE_WRITE;
// IsReparseTagNameSurrogate: the reparse point names another entry (a
// symbolic link, a junction), as opposed to a file kept elsewhere (cloud
// placeholders, deduplicated files), which is the file itself. A reparse
// point without a tag is taken for a link: that is how wine shows a
// symbolic link of the Unix file system.
constexpr DWORD kNameSurrogate = 0x20000000;

bool isLinkAttrs(DWORD attrs, DWORD tag) {
  return (attrs & FILE_ATTRIBUTE_REPARSE_POINT) && (tag == 0 || (tag & kNameSurrogate));
}

int64_t fileTime(const FILETIME& t) {
  return static_cast<int64_t>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
}

HANDLE openPath(const std::string& path, DWORD access, DWORD share, DWORD flags,
                DWORD disposition = OPEN_EXISTING) {
  return CreateFileW(longPath(path).c_str(), access, share, nullptr, disposition,
                     flags | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

struct handleInfo {
  BY_HANDLE_FILE_INFORMATION basic;
  DWORD tag = 0;
  bool link() const { return isLinkAttrs(basic.dwFileAttributes, tag); }
  bool dir() const { return (basic.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !link(); }
};

Result<handleInfo> infoOfHandle(HANDLE h, std::string_view what) {
  handleInfo i{};
  if (!GetFileInformationByHandle(h, &i.basic)) return Fail(Win32Error("stat", what));
  if (i.basic.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    FILE_ATTRIBUTE_TAG_INFO t{};
    if (GetFileInformationByHandleEx(h, FileAttributeTagInfo, &t, sizeof t)) i.tag = t.ReparseTag;
  }
  return i;
}

workspaceFileInfo fileInfoOf(const handleInfo& i, HANDLE h) {
  workspaceFileInfo out;
  out.isLink = i.link();
  out.isDir = i.dir();
  out.isRegular = !out.isLink && !(i.basic.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                  GetFileType(h) == FILE_TYPE_DISK;
  out.size = static_cast<int64_t>((static_cast<uint64_t>(i.basic.nFileSizeHigh) << 32) |
                                  i.basic.nFileSizeLow);
  out.modified = fromFileTime(fileTime(i.basic.ftLastWriteTime));
  out.created = workspaceCreatedAt(fileTime(i.basic.ftCreationTime));
  return out;
}

Result<workspaceFileInfo> inspect(const std::string& osPath, bool follow) {
  UniqueHandle h(openPath(osPath, FILE_READ_ATTRIBUTES, kShareAll,
                          follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT));
  if (!h) return Fail(Win32Error("lstat", osPath));
  auto i = infoOfHandle(h.get(), osPath);
  if (!i) return Fail(i.error());
  if (follow) return fileInfoOf(*i, h.get());
  // The entry itself from its attribute data: wine opens a symbolic link of
  // the Unix file system as its target even with FILE_FLAG_OPEN_REPARSE_POINT,
  // and only the attribute data shows the reparse point.
  WIN32_FILE_ATTRIBUTE_DATA d;
  if (!GetFileAttributesExW(longPath(osPath).c_str(), GetFileExInfoStandard, &d)) {
    return Fail(Win32Error("lstat", osPath));
  }
  i->basic.dwFileAttributes = d.dwFileAttributes;
  i->basic.ftCreationTime = d.ftCreationTime;
  i->basic.ftLastWriteTime = d.ftLastWriteTime;
  i->basic.nFileSizeHigh = d.nFileSizeHigh;
  i->basic.nFileSizeLow = d.nFileSizeLow;
  if (!(d.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) i->tag = 0;
  return fileInfoOf(*i, h.get());
}

std::string nativeSeparators(std::string s) {
  for (auto& c : s) {
    if (c == '/') c = '\\';
  }
  return s;
}

std::string joinNative(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '\\') out += '\\';
  out += name;
  return out;
}

// The entries of an open directory ("." and ".." left out).
struct rawEntry {
  std::string name;
  DWORD attrs;
  DWORD tag;
  int64_t size, created, modified;
};

Result<std::vector<rawEntry>> readEntries(HANDLE dir, std::string_view what) {
  std::vector<rawEntry> out;
  std::vector<LONGLONG> buf(8192);  // 64 KiB, aligned for the records
  FILE_INFO_BY_HANDLE_CLASS cls = FileIdBothDirectoryRestartInfo;
  for (;;) {
    if (!GetFileInformationByHandleEx(dir, cls, buf.data(),
                                      static_cast<DWORD>(buf.size() * sizeof(LONGLONG)))) {
      DWORD e = GetLastError();
      if (e == ERROR_NO_MORE_FILES) break;
      return Fail(Win32Error("readdir", what, e));
    }
    cls = FileIdBothDirectoryInfo;
    auto* p = reinterpret_cast<const char*>(buf.data());
    for (;;) {
      auto* r = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(p);
      std::wstring_view wname(r->FileName, r->FileNameLength / sizeof(WCHAR));
      if (wname != L"." && wname != L"..") {
        rawEntry e;
        e.name = platform::Narrow(wname);
        e.attrs = r->FileAttributes;
        // For a reparse point the record's EA size holds its tag.
        e.tag = (r->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? r->EaSize : 0;
        e.size = r->EndOfFile.QuadPart;
        e.created = r->CreationTime.QuadPart;
        e.modified = r->LastWriteTime.QuadPart;
        out.push_back(std::move(e));
      }
      if (r->NextEntryOffset == 0) break;
      p += r->NextEntryOffset;
    }
  }
  return out;
}

// Marks an open entry for deletion (done when its last handle closes); a
// read-only file loses that attribute first, as a delete from Explorer does.
bool deleteHandle(HANDLE h) {
  FILE_DISPOSITION_INFO d{};
  d.DeleteFile = TRUE;
  if (SetFileInformationByHandle(h, FileDispositionInfo, &d, sizeof d)) return true;
  if (GetLastError() != ERROR_ACCESS_DENIED) return false;
  FILE_BASIC_INFO b{};
  if (!GetFileInformationByHandleEx(h, FileBasicInfo, &b, sizeof b) ||
      !(b.FileAttributes & FILE_ATTRIBUTE_READONLY)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  b.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  if (b.FileAttributes == 0) b.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  if (!SetFileInformationByHandle(h, FileBasicInfo, &b, sizeof b)) return false;
  return SetFileInformationByHandle(h, FileDispositionInfo, &d, sizeof d);
}

constexpr DWORD kDeleteAccess = DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES;

// Removes what the open directory `dir` (at `path`) holds, never following a
// link: a link is removed itself.
Status removeChildren(HANDLE dir, const std::string& path) {
  auto entries = readEntries(dir, path);
  if (!entries) return Fail(entries.error());
  for (const auto& e : *entries) {
    std::string child = joinNative(path, e.name);
    bool subdir = (e.attrs & FILE_ATTRIBUTE_DIRECTORY) && !isLinkAttrs(e.attrs, e.tag);
    UniqueHandle h(openPath(child, kDeleteAccess | (subdir ? FILE_LIST_DIRECTORY : 0),
                            subdir ? kSharePinned : kShareAll, FILE_FLAG_OPEN_REPARSE_POINT));
    if (!h) {
      DWORD err = GetLastError();
      if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) continue;
      return Fail(Win32Error("remove", child, err));
    }
    auto i = infoOfHandle(h.get(), child);
    if (!i) return Fail(i.error());
    if (i->dir()) {
      if (!subdir) {
        // It became a directory after the listing: open it again for listing.
        h.Reset(openPath(child, kDeleteAccess | FILE_LIST_DIRECTORY, kSharePinned,
                         FILE_FLAG_OPEN_REPARSE_POINT));
        if (!h) return Fail(Win32Error("remove", child));
        auto again = infoOfHandle(h.get(), child);
        if (!again) return Fail(again.error());
        if (!again->dir()) return Fail(Error::FromErrno("remove", child, EBUSY));
      }
      if (auto st = removeChildren(h.get(), child); !st) return st;
    }
    if (!deleteHandle(h.get())) return Fail(Win32Error("remove", child));
  }
  return Ok();
}

}  // namespace

Result<workspaceFileInfo> inspectNoFollow(const std::string& osPath) {
  return inspect(osPath, false);
}

Result<workspaceFileInfo> inspectFollow(const std::string& osPath) { return inspect(osPath, true); }

Result<std::string> resolveLinks(const std::string& osPath) {
  UniqueHandle h(openPath(osPath, FILE_READ_ATTRIBUTES, kShareAll, 0));
  if (!h) return Fail(Win32Error("realpath", osPath));
  return finalPath(h.get());
}

Result<std::shared_ptr<const workspaceFS>> workspaceFS::newWorkspaceFS(std::string_view workdir) {
  if (text::TrimSpace(workdir).empty()) return Fail("工作目录为空");
  std::string abs = platform::AbsolutePath(workdir);
  if (auto st = platform::MkdirAll(abs, 0755); !st) return Fail(st.error());
  HANDLE raw = openPath(abs, FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY, kShareAll, 0);
  if (raw == INVALID_HANDLE_VALUE) return Fail(Win32Error("open", abs));
  UniqueHandle h(raw);
  auto i = infoOfHandle(h.get(), abs);
  if (!i) return Fail(i.error());
  if (!(i->basic.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return Fail(Error::FromErrno("mkdir", abs, ENOTDIR));
  }
  auto real = finalPath(h.get());
  if (!real) return Fail(real.error());
  fileIdentity id{i->basic.dwVolumeSerialNumber,
                  (static_cast<uint64_t>(i->basic.nFileIndexHigh) << 32) | i->basic.nFileIndexLow};
  auto fd = adoptHandle(h.release());
  if (!fd) return Fail(fd.error());
  return std::shared_ptr<const workspaceFS>(new workspaceFS(abs, *real, std::move(*fd), id));
}

Result<uniqueFd> workspaceFS::openReal(std::string_view real, unsigned long access, bool forWrite,
                                       bool allowLink, bool pin) const {
  std::string rel = relativePath(realRoot_, real);
  if (rel.empty() || rel == ".." || text::HasPrefix(rel, "../")) {
    return Fail(workspaceError(code::kDenied, "路径超出工作区"));
  }
  const std::string full = rel == "." ? realRoot_ : joinNative(realRoot_, nativeSeparators(rel));
  const DWORD share = pin ? kSharePinned : kShareAll;
  UniqueHandle h(openPath(full, access | FILE_READ_ATTRIBUTES, share, FILE_FLAG_OPEN_REPARSE_POINT));
  if (!h) return Fail(workspaceIOError(Win32Error("open", full)));
  auto i = infoOfHandle(h.get(), full);
  if (!i) return Fail(workspaceIOError(i.error()));
  const char* linkMessage = forWrite ? "不支持写入符号链接" : "不支持访问符号链接";
  // Wine shows a Unix symbolic link in the path's attributes only.
  DWORD pathAttrs = GetFileAttributesW(longPath(full).c_str());
  bool link = i->link() || (pathAttrs != INVALID_FILE_ATTRIBUTES && isLinkAttrs(pathAttrs, i->tag));
  if (link && !allowLink) return Fail(workspaceError(code::kSymlink, linkMessage));
  if ((i->basic.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && !i->link()) {
    // Not a link but a file kept elsewhere: open the file itself.
    h.Reset(openPath(full, access | FILE_READ_ATTRIBUTES, share, 0));
    if (!h) return Fail(workspaceIOError(Win32Error("open", full)));
  }
  auto fin = finalPath(h.get());
  if (!fin) return Fail(workspaceIOError(fin.error()));
  if (relativePath(full, *fin) != ".") {
    // Reached through something else than its names: a link swapped in, a
    // short name, a mount point.
    if (!withinRoot(*fin)) return Fail(workspaceError(code::kDenied, "路径超出工作区"));
    if (!realPathAllowed(*fin)) return Fail(workspaceError(code::kDenied, "平台目录不可访问"));
    return Fail(workspaceError(code::kSymlink, linkMessage));
  }
  auto fd = adoptHandle(h.release());
  if (!fd) return Fail(workspaceIOError(fd.error()));
  return fd;
}

Result<workspaceListing> workspaceFS::List(std::string_view path) const {
  auto rp = resolveExisting(path, false);
  if (!rp) return Fail(rp.error());
  auto dir = openReal(rp->real, FILE_LIST_DIRECTORY);
  if (!dir) return Fail(dir.error());
  HANDLE h = handleOf(dir->get());
  auto i = infoOfHandle(h, rp->real);
  if (!i) return Fail(workspaceIOError(i.error()));
  if (!i->dir()) return Fail(workspaceError(code::kNotDir, "目标不是目录"));
  auto raw = readEntries(h, rp->real);
  if (!raw) return Fail(workspaceIOError(raw.error()));
  std::vector<workspaceDirEntry> entries;
  entries.reserve(raw->size());
  for (auto& r : *raw) {
    workspaceFileInfo info;
    info.isLink = isLinkAttrs(r.attrs, r.tag);
    info.isDir = (r.attrs & FILE_ATTRIBUTE_DIRECTORY) && !info.isLink;
    info.isRegular = !info.isLink && !(r.attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE));
    info.size = r.size;
    info.modified = fromFileTime(r.modified);
    info.created = workspaceCreatedAt(r.created);
    entries.push_back(workspaceDirEntry{std::move(r.name), info, Error()});
  }
  return buildListing(rp->ws, std::move(entries));
}

Result<workspaceReadFile> workspaceFS::OpenRead(std::string_view path) const {
  auto rp = resolveExisting(path, false);
  if (!rp) return Fail(rp.error());
  auto fd = openReal(rp->real, GENERIC_READ);
  if (!fd) return Fail(fd.error());
  HANDLE h = handleOf(fd->get());
  auto i = infoOfHandle(h, rp->real);
  if (!i) return Fail(workspaceIOError(i.error()));
  if (i->basic.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    return Fail(workspaceError(code::kNotFile, "目标是一个目录"));
  }
  if (GetFileType(h) != FILE_TYPE_DISK) {
    return Fail(workspaceError(code::kNotFile, "目标不是普通文件"));
  }
  workspaceReadFile out;
  out.file = std::move(*fd);
  out.name = std::string(baseName(rp->real));
  out.size = static_cast<int64_t>((static_cast<uint64_t>(i->basic.nFileSizeHigh) << 32) |
                                  i->basic.nFileSizeLow);
  return out;
}

Result<std::shared_ptr<workspaceWriteTarget>> workspaceFS::BeginWrite(std::string_view path) const {
  auto rp = resolveForWrite(path);
  if (!rp) return Fail(rp.error());
  const std::string dirReal = dirName(rp->real);
  auto dir = openReal(dirReal, FILE_LIST_DIRECTORY, true, false, true);
  if (!dir) return Fail(dir.error());
  std::string name(baseName(rp->real));
  if (auto st = refuseGitMetadata(dir->get(), rootId_, name); !st) return Fail(st.error());
  for (int attempt = 0; attempt < 100; attempt++) {
    std::string temp = std::string(kUploadPrefix) + HexEncode(RandomBytes(8));
    std::string tempPath = joinNative(dirReal, temp);
    HANDLE h = openPath(tempPath, GENERIC_WRITE | DELETE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ,
                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, CREATE_NEW);
    if (h == INVALID_HANDLE_VALUE) {
      DWORD e = GetLastError();
      if (e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS) continue;
      return Fail(workspaceIOError(Win32Error("create", tempPath, e)));
    }
    auto fd = adoptHandle(h);
    if (!fd) return Fail(workspaceIOError(fd.error()));
    return std::make_shared<workspaceWriteTarget>(std::move(*dir), std::move(*fd), temp, name,
                                                  rp->real, rootId_);
  }
  return Fail(workspaceIOErrno("create", EEXIST));
}

Status workspaceFS::Delete(std::string_view path, bool recursive) const {
  auto rp = resolveExisting(path, true);
  if (!rp) return Fail(rp.error());
  if (rp->ws == "/") return Fail(workspaceError(code::kDenied, "不能删除工作区根目录"));
  auto dir = openReal(dirName(rp->real), FILE_LIST_DIRECTORY, false, false, true);
  if (!dir) return Fail(dir.error());
  if (auto gst = refuseGitMetadata(dir->get(), rootId_); !gst) return Fail(gst.error());
  auto target = openReal(rp->real, kDeleteAccess, false, true);
  if (!target) return Fail(target.error());
  auto i = infoOfHandle(handleOf(target->get()), rp->real);
  if (!i) return Fail(workspaceIOError(i.error()));
  if (!i->dir()) {
    if (!deleteHandle(handleOf(target->get()))) {
      return Fail(workspaceIOError(Win32Error("remove", rp->real)));
    }
    return Ok();
  }
  // A Git directory itself goes no more than what it holds.
  if (isGitDirectoryAt(target->get())) {
    return Fail(workspaceError(code::kDenied, "平台目录不可访问"));
  }
  if (!recursive) return Fail(workspaceError(code::kIsDir, "删除目录需要递归确认"));
  // Listed and removed through a handle that keeps the directory in place.
  target->reset();
  auto tree = openReal(rp->real, kDeleteAccess | FILE_LIST_DIRECTORY, false, false, true);
  if (!tree) return Fail(tree.error());
  if (auto st = removeChildren(handleOf(tree->get()), rp->real); !st) {
    return Fail(workspaceIOError(st.error()));
  }
  if (!deleteHandle(handleOf(tree->get()))) {
    return Fail(workspaceIOError(Win32Error("remove", rp->real)));
  }
  return Ok();
}

}  // namespace pelorin::workspace
