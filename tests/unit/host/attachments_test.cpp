#include "host/attachments.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "support/temp_dir.h"

namespace pelorin::host {
namespace {

using json::Json;

TEST(SafeAttachmentName, LastElementOnly) {
  const std::string cjk200 = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "文";
    return s;
  }();
  const struct {
    std::string in, out;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"../../etc/passwd", "passwd"},
      {"C:\\Users\\me\\..\\shot.png", "shot.png"},
      {"dir/sub/", "sub"},
      {"  spaced name.txt  ", "spaced name.txt"},
      {std::string("a\0b.txt", 7), "ab.txt"},
      {"   ", "attachment"},
      {"", "attachment"},
      {"..", "attachment"},
      {"a/.", "attachment"},
      {"///", "attachment"},
      {std::string(300, 'x'), std::string(255, 'x')},
      // 255 bytes is the POSIX limit: 85 three-byte characters fit.
      {cjk200, cjk200.substr(0, 85 * 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(safeAttachmentName(c.in), c.out);
  }
}

TEST(MessageSource, FirstNonBlankKind) {
  const struct {
    Json message;
    const char* source;
  } cases[] = {
      {{{"sender_type", "user"}}, "用户"},
      {{{"sender_type", "  "}, {"role", "user"}}, "用户"},
      {{{"sender_type", "agent"}, {"sender_id", "agt_7"}}, "团队 Agent agt_7"},
      {{{"role", "agent"}}, "团队 Agent"},
      {{{"sender_type", " user "}}, "未知来源"},
      {Json::object(), "未知来源"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message.dump());
    EXPECT_EQ(messageSource(c.message), c.source);
  }
}

TEST(InboxPrompt, AttachmentSections) {
  StagedAttachment a{"att_1", "a.png", "image/png", 42, "/w/.pelorin/attachments/att_1/a.png"};
  EXPECT_EQ(inboxPromptText({{"sender_type", "user"}}, "  look  ", {}, {}),
            "[Pelorin 消息来源：用户]\nlook");
  EXPECT_EQ(inboxPromptText({{"sender_type", "user"}}, "look", {a}, {"b.txt: 404: gone"}),
            "[Pelorin 消息来源：用户]\nlook\n\n[Pelorin 附件]\n"
            "- a.png (image/png, 42 bytes): /w/.pelorin/attachments/att_1/a.png\n"
            "图片请用 UnderstandImage 读取本地路径；其他文件请用文件读取工具打开本地路径。\n\n"
            "[附件下载失败]\n- b.txt: 404: gone");
  // Attachments alone: the header, then the section (the empty prompt is trimmed away).
  EXPECT_EQ(attachmentPrompt("", {a}, {}),
            "[Pelorin 附件]\n- a.png (image/png, 42 bytes): /w/.pelorin/attachments/att_1/a.png\n"
            "图片请用 UnderstandImage 读取本地路径；其他文件请用文件读取工具打开本地路径。");
}

TEST(DownloadAttachment, RefusesIdsThatAreNotOneDirectoryName) {
  pelorin::testing::TempDir dir;
  net::HttpClient http;
  const struct {
    Json attachment;
    const char* error;
  } cases[] = {
      {{{"id", "  "}}, "附件缺少 id"},
      {{{"filename", "x"}}, "附件缺少 id"},
      {{{"id", ".."}}, "附件 id 不能用作目录名: .."},
      {{{"id", "a/b"}}, "附件 id 不能用作目录名: a/b"},
      {{{"id", "a\\b"}}, "附件 id 不能用作目录名: a\\b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attachment.dump());
    // The address is never dialled: every case fails before the request.
    auto r = downloadAttachment(Context::Background(), http, "http://127.0.0.2:9", "pa_x",
                                dir.path(), c.attachment);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

}  // namespace
}  // namespace pelorin::host
