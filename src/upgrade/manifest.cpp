#include "upgrade/manifest.h"

#include "base/json.h"
#include "base/text.h"
#include "base/url.h"
#include "session/quandrel_version.h"
#include "upgrade/upgrade_version.h"

namespace pelorin::upgrade {
namespace {

// A string field; absent and null read as "".
Result<std::string> StringField(const json::Json& obj, const char* key, const std::string& where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) {
    return Fail("json: cannot unmarshal " + std::string(it->type_name()) + " into " + where + key);
  }
  return it->get<std::string>();
}

}  // namespace

Result<upgradeManifest> decodeUpgradeManifest(std::string_view body) {
  // One value, as a streaming decoder reads it: bytes after it do not matter.
  auto doc = json::ParseFirst(body);
  if (!doc) return Fail(doc.error());
  upgradeManifest m;
  if (doc->is_null()) return m;
  if (!doc->is_object()) {
    return Fail("json: cannot unmarshal " + std::string(doc->type_name()) + " into manifest");
  }
  auto version = StringField(*doc, "version", "manifest.");
  if (!version) return Fail(version.error());
  m.version = *version;
  auto assets = doc->find("assets");
  if (assets == doc->end() || assets->is_null()) return m;
  if (!assets->is_object()) {
    return Fail("json: cannot unmarshal " + std::string(assets->type_name()) +
                " into manifest.assets");
  }
  for (const auto& [key, value] : assets->items()) {
    upgradeAsset a;
    if (!value.is_null()) {
      if (!value.is_object()) {
        return Fail("json: cannot unmarshal " + std::string(value.type_name()) +
                    " into manifest.assets." + key);
      }
      const std::string where = "manifest.assets." + key + ".";
      auto file = StringField(value, "file", where);
      if (!file) return Fail(file.error());
      auto url = StringField(value, "url", where);
      if (!url) return Fail(url.error());
      auto sha = StringField(value, "sha256", where);
      if (!sha) return Fail(sha.error());
      a = {*file, *url, *sha};
    }
    m.assets[key] = std::move(a);
  }
  return m;
}

Result<upgradeManifest> fetchUpgradeManifest(const Context& ctx, net::HttpClient& client,
                                             const std::string& manifest_url) {
  auto parsed = ParseURL(manifest_url);
  if (!parsed) return Fail(Error::Wrap("创建 manifest 请求失败", parsed.error()));
  net::Request req;
  req.url = manifest_url;
  auto resp = client.Do(ctx, req, kMaxManifestBytes);
  if (!resp) return Fail(Error::Wrap("获取 manifest 失败", resp.error()));
  if (resp->status != 200) {
    std::string_view excerpt = text::TrimSpace(text::CutBytes(resp->body, net::kErrorExcerpt));
    return Fail("获取 manifest 失败: HTTP " + std::to_string(resp->status) + " " +
                std::string(excerpt));
  }
  auto m = decodeUpgradeManifest(resp->body);
  if (!m) return Fail(Error::Wrap("解析 manifest 失败", m.error()));
  m->version = normalizeVersion(m->version);
  if (m->version.empty()) return Fail("manifest 缺少 version");
  if (!session::ParseVersion(m->version)) return Fail("manifest 版本格式不正确: " + m->version);
  if (m->assets.empty()) return Fail("manifest 缺少 assets");
  return m;
}

}  // namespace pelorin::upgrade
