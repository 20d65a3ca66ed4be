#include "host/attachments.h"

#include <cerrno>

#include <fmt/format.h>

#include "base/text.h"
#include "base/url.h"
#include "control/loose_readers.h"
#include "host/host_os.h"
#include "platform/fs.h"
#include "platform/unique_fd.h"

namespace pelorin::host {

namespace {

constexpr size_t kMaxNameRunes = 255;
constexpr size_t kMaxNameBytes = 255;
constexpr size_t kErrorBodyBytes = 200;

std::string trimmedString(const json::Json& obj, std::string_view key) {
  return std::string(text::TrimSpace(control::stringValue(control::Member(obj, key))));
}

// An id is one directory name below the attachment store.
bool safeIDComponent(std::string_view id) {
  if (id == "." || id == "..") return false;
  return id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::string trimBase(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

}  // namespace

std::string attachmentStore(const std::string& workdir) {
  return platform::JoinPath(platform::JoinPath(workdir, ".pelorin"), "attachments");
}

std::string safeAttachmentName(std::string_view name) {
  while (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.remove_suffix(1);
  if (size_t cut = name.find_last_of("/\\"); cut != std::string_view::npos) {
    name = name.substr(cut + 1);
  }
  std::string base;
  for (char c : name) {
    if (c != '\0') base.push_back(c);
  }
  std::string out = plainFileName(std::string(text::TrimSpace(base)));
  if (out.empty() || out == "." || out == "..") return "attachment";
  out = std::string(text::CutRunes(out, kMaxNameRunes));
  // The cut may end the name where Windows drops characters.
  out = plainFileName(std::string(text::CutBytes(out, kMaxNameBytes)));
  return out.empty() ? "attachment" : out;
}

Result<StagedAttachment> downloadAttachment(const Context& ctx, net::HttpClient& http,
                                            std::string_view apiURL, std::string_view token,
                                            const std::string& workdir,
                                            const json::Json& attachment) {
  StagedAttachment staged;
  staged.AttachmentID = trimmedString(attachment, "id");
  if (staged.AttachmentID.empty()) return Fail("附件缺少 id");
  staged.Filename =
      safeAttachmentName(control::stringValue(control::Member(attachment, "filename")));
  staged.ContentType = trimmedString(attachment, "content_type").empty()
                           ? "application/octet-stream"
                           : control::stringValue(control::Member(attachment, "content_type"));
  if (!safeIDComponent(staged.AttachmentID)) {
    return Fail(fmt::format("附件 id 不能用作目录名: {}", staged.AttachmentID));
  }
  const std::string dir = platform::JoinPath(attachmentStore(workdir), staged.AttachmentID);
  staged.Path = platform::JoinPath(dir, staged.Filename);
  if (auto st = platform::MkdirAll(dir, 0755); !st) return Fail(st.error());

  net::Request req;
  req.method = "GET";
  req.url = trimBase(apiURL) + "/api/v1/agent/attachments/" + PathEscape(staged.AttachmentID);
  req.headers.Set("Authorization", "Bearer " + std::string(token));

  int status = 0;
  std::string errorBody;
  platform::UniqueFd file;
  std::optional<Error> writeError;
  int64_t written = 0;
  net::StreamHandler handler;
  handler.head = [&](const net::Response& head) -> Status {
    status = head.status;
    if (status >= 400) return Ok();
    auto created = createPrivateFile(staged.Path);
    if (!created) return Fail(created.error());
    file = std::move(*created);
    return Ok();
  };
  handler.body = [&](std::string_view chunk) -> bool {
    if (status >= 400) {
      errorBody.append(chunk.substr(0, kErrorBodyBytes - std::min(errorBody.size(), kErrorBodyBytes)));
      return errorBody.size() < kErrorBodyBytes;
    }
    if (auto st = platform::WriteAll(file.get(), chunk); !st) {
      writeError = st.error();
      return false;
    }
    written += static_cast<int64_t>(chunk.size());
    return true;
  };
  auto resp = http.Stream(ctx, req, handler);
  if (!resp) return Fail(resp.error());
  if (status >= 400) {
    return Fail(fmt::format("{}: {}: {}", staged.AttachmentID, status,
                            text::TrimSpace(text::CutBytes(errorBody, kErrorBodyBytes))));
  }
  if (writeError) return Fail(*writeError);
  if (::close(file.release()) != 0) return Fail(Error::FromErrno("close", staged.Path, errno));
  staged.SizeBytes = written;
  return staged;
}

std::string messageSource(const json::Json& message) {
  std::string kind;
  for (const char* key : {"sender_type", "role"}) {
    std::string v = control::stringValue(control::Member(message, key));
    if (!text::TrimSpace(v).empty()) {
      kind = v;
      break;
    }
  }
  if (kind == "user") return "用户";
  if (kind == "agent") {
    std::string sender = control::stringValue(control::Member(message, "sender_id"));
    return sender.empty() ? "团队 Agent" : "团队 Agent " + sender;
  }
  return "未知来源";
}

std::string attachmentPrompt(std::string_view prompt, const std::vector<StagedAttachment>& staged,
                             const std::vector<std::string>& failures) {
  if (staged.empty() && failures.empty()) return std::string(text::TrimSpace(prompt));
  std::vector<std::string> lines{std::string(text::TrimSpace(prompt))};
  if (!staged.empty()) {
    lines.emplace_back("");
    lines.emplace_back("[Pelorin 附件]");
    for (const auto& a : staged) {
      lines.push_back(
          fmt::format("- {} ({}, {} bytes): {}", a.Filename, a.ContentType, a.SizeBytes, a.Path));
    }
    lines.emplace_back("图片请用 UnderstandImage 读取本地路径；其他文件请用文件读取工具打开本地路径。");
  }
  if (!failures.empty()) {
    lines.emplace_back("");
    lines.emplace_back("[附件下载失败]");
    for (const auto& f : failures) lines.push_back("- " + f);
  }
  return std::string(text::TrimSpace(text::Join(lines, "\n")));
}

std::string inboxPromptText(const json::Json& message, std::string_view prompt,
                            const std::vector<StagedAttachment>& staged,
                            const std::vector<std::string>& failures) {
  // Put together by hand: it is built between the inbox answer and the turn
  // registration, where a format string's parse shows.
  std::string out = "[Pelorin 消息来源：";
  out += messageSource(message);
  out += "]\n";
  out += attachmentPrompt(prompt, staged, failures);
  return out;
}

}  // namespace pelorin::host
