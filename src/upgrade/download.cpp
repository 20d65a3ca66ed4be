#include "upgrade/download.h"

#include <cstdio>
#include <optional>

#include "base/codec.h"
#include "base/text.h"
#include "base/url.h"
#include "platform/fs.h"
#include "platform/unique_fd.h"
#include "upgrade/upgrade_os.h"

namespace pelorin::upgrade {
namespace {

bool IsHex(std::string_view s) {
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!ok) return false;
  }
  return true;
}

// The first offending byte, as a hexadecimal decoder reports it.
std::string InvalidHexByte(std::string_view s) {
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!ok) {
      char buf[32];
      auto b = static_cast<unsigned char>(c);
      if (b >= 0x20 && b < 0x7F) {
        std::snprintf(buf, sizeof buf, "U+%04X '%c'", b, c);
      } else {
        std::snprintf(buf, sizeof buf, "U+%04X", b);
      }
      return std::string("encoding/hex: invalid byte: ") + buf;
    }
  }
  return "";
}

// Removes the temporary file unless the download succeeded.
struct TempFile {
  std::string path;
  platform::UniqueFd fd;
  bool keep = false;
  ~TempFile() {
    fd.Reset();
    if (!path.empty() && !keep) removeFile(path);
  }
};

Status CreateTemp(const std::string& dir, TempFile& tmp) {
  return createTempFile(dir, kUpgradeTempPrefix, tmp.path, tmp.fd);
}

}  // namespace

Result<std::string> downloadUpgradeAsset(const Context& ctx, net::HttpClient& client,
                                         const std::string& url, const std::string& dir,
                                         std::string_view sha256) {
  std::string expected(text::TrimSpace(sha256));
  if (expected.size() != 64) return Fail("manifest 中的 SHA256 格式不正确");
  if (!IsHex(expected)) {
    return Fail(Error::Wrap("manifest 中的 SHA256 格式不正确", Error(InvalidHexByte(expected))));
  }
  if (auto u = ParseURL(url); !u) return Fail(Error::Wrap("创建下载请求失败", u.error()));

  TempFile tmp;
  Sha256 digest;
  int status = 0;
  std::string excerpt;           // body of an answer other than 200
  size_t copied = 0;
  std::optional<Error> failure;  // ends the download with this error

  net::StreamHandler h;
  h.max_body = kMaxPackageBytes + 1;
  h.head = [&](const net::Response& head) -> Status {
    status = head.status;
    if (status != 200) return Ok();
    if (auto st = CreateTemp(dir, tmp); !st) {
      failure = Error::Wrap("创建升级临时文件失败", st.error());
      return Fail(*failure);
    }
    return Ok();
  };
  h.body = [&](std::string_view chunk) {
    if (status != 200) {
      excerpt.append(chunk.substr(0, net::kErrorExcerpt - excerpt.size()));
      return excerpt.size() < net::kErrorExcerpt;
    }
    copied += chunk.size();
    if (copied > kMaxPackageBytes) return false;
    digest.Update(chunk);
    if (auto st = platform::WriteAll(tmp.fd.get(), chunk); !st) {
      failure = Error::Wrap("写入升级包失败", st.error());
      return false;
    }
    return true;
  };

  net::Request req;
  req.url = url;
  auto resp = client.Stream(ctx, req, h);
  if (failure) return Fail(*failure);
  if (!resp) {
    // Once the file exists the answer was a 200 whose body broke off.
    if (tmp.fd) return Fail(Error::Wrap("写入升级包失败", resp.error()));
    return Fail(Error::Wrap("下载升级包失败", resp.error()));
  }
  if (status != 200) {
    return Fail("下载升级包失败: HTTP " + std::to_string(status) + " " +
                std::string(text::TrimSpace(text::CutBytes(excerpt, net::kErrorExcerpt))));
  }
  if (copied == 0) return Fail("升级包为空");
  if (copied > kMaxPackageBytes) return Fail("升级包超过大小限制");
  if (auto st = syncFile(tmp.fd, tmp.path); !st) {
    return Fail(Error::Wrap("同步升级包失败", st.error()));
  }
  if (auto st = closeFile(tmp.fd, tmp.path); !st) {
    return Fail(Error::Wrap("关闭升级包失败", st.error()));
  }
  if (!text::EqualFold(digest.HexDigest(), expected)) return Fail("升级包 SHA256 校验失败");
  if (auto st = makeExecutable(tmp.path); !st) {
    return Fail(Error::Wrap("设置升级包权限失败", st.error()));
  }
  tmp.keep = true;
  return tmp.path;
}

}  // namespace pelorin::upgrade
