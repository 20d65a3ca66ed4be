#pragma once
// Inbox attachments and prompt texts: downloading an attachment into
// workdir/.pelorin/attachments/<id>/<safe name>, and the texts that tell the
// agent where a message came from and which files came with it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "net/http_client.h"

namespace pelorin::host {

struct StagedAttachment {
  std::string AttachmentID;
  std::string Filename;
  std::string ContentType;
  int64_t SizeBytes = 0;
  std::string Path;
};

// workdir/.pelorin/attachments
std::string attachmentStore(const std::string& workdir);

// The last path element of `name` ("/" and "\" both separate), without NUL
// characters, trimmed; "attachment" when that leaves "", "." or "..". Cut to
// 255 code points and, because POSIX file names are limited in bytes, to at
// most 255 bytes without splitting a character.
std::string safeAttachmentName(std::string_view name);

// Downloads one attachment object ("id", "filename", "content_type") through
// `http` with the agent token. Files are written 0600, directories 0755.
Result<StagedAttachment> downloadAttachment(const Context& ctx, net::HttpClient& http,
                                            std::string_view apiURL, std::string_view token,
                                            const std::string& workdir,
                                            const json::Json& attachment);

// "用户", "团队 Agent <id>", "团队 Agent" or "未知来源".
std::string messageSource(const json::Json& message);
std::string attachmentPrompt(std::string_view prompt, const std::vector<StagedAttachment>& staged,
                             const std::vector<std::string>& failures);
std::string inboxPromptText(const json::Json& message, std::string_view prompt,
                            const std::vector<StagedAttachment>& staged,
                            const std::vector<std::string>& failures);

}  // namespace pelorin::host
