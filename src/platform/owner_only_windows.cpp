#include "platform/owner_only_windows.h"

#include <aclapi.h>

#include "platform/win32.h"

namespace pelorin::platform {
namespace {

Result<std::vector<BYTE>> CurrentUserSid() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) {
    return Fail(Win32Error("OpenProcessToken", ""));
  }
  UniqueHandle token(raw);
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buf(size);
  if (size == 0 || !GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size)) {
    return Fail(Win32Error("GetTokenInformation", ""));
  }
  PSID sid = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
  std::vector<BYTE> out(GetLengthSid(sid));
  if (!CopySid(static_cast<DWORD>(out.size()), out.data(), sid)) return Fail(Win32Error("CopySid", ""));
  return out;
}

Result<std::vector<BYTE>> WellKnownSid(WELL_KNOWN_SID_TYPE type) {
  std::vector<BYTE> out(SECURITY_MAX_SID_SIZE);
  DWORD size = static_cast<DWORD>(out.size());
  if (!CreateWellKnownSid(type, nullptr, out.data(), &size)) {
    return Fail(Win32Error("CreateWellKnownSid", ""));
  }
  out.resize(size);
  return out;
}

}  // namespace

Result<OwnerOnlySecurity> OwnerOnlySecurity::Make(bool directory) {
  OwnerOnlySecurity s;
  auto user = CurrentUserSid();
  if (!user) return Fail(user.error());
  auto system = WellKnownSid(WinLocalSystemSid);
  if (!system) return Fail(system.error());
  auto admins = WellKnownSid(WinBuiltinAdministratorsSid);
  if (!admins) return Fail(admins.error());
  s.user_ = std::move(*user);
  s.system_ = std::move(*system);
  s.admins_ = std::move(*admins);

  const DWORD inherit = directory ? (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE) : 0;
  DWORD size = sizeof(ACL);
  for (auto* sid : {&s.user_, &s.system_, &s.admins_}) {
    size += static_cast<DWORD>(sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + sid->size());
  }
  s.acl_.assign((size + 3) & ~3u, 0);
  PACL acl = s.acl();
  if (!InitializeAcl(acl, static_cast<DWORD>(s.acl_.size()), ACL_REVISION)) {
    return Fail(Win32Error("InitializeAcl", ""));
  }
  for (auto* sid : {&s.user_, &s.system_, &s.admins_}) {
    if (!AddAccessAllowedAceEx(acl, ACL_REVISION, inherit, FILE_ALL_ACCESS, sid->data())) {
      return Fail(Win32Error("AddAccessAllowedAceEx", ""));
    }
  }
  s.Link();
  return s;
}

OwnerOnlySecurity::OwnerOnlySecurity(OwnerOnlySecurity&& o) noexcept
    : user_(std::move(o.user_)),
      system_(std::move(o.system_)),
      admins_(std::move(o.admins_)),
      acl_(std::move(o.acl_)) {
  // The descriptor points into the buffers, which moved with their data.
  Link();
}

void OwnerOnlySecurity::Link() {
  descriptor_ = {};
  attributes_ = {};
  if (acl_.empty()) return;
  InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION);
  SetSecurityDescriptorDacl(&descriptor_, TRUE, acl(), FALSE);
  SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
  attributes_.nLength = sizeof attributes_;
  attributes_.lpSecurityDescriptor = &descriptor_;
  attributes_.bInheritHandle = FALSE;
}

Status RestrictHandleToOwner(HANDLE h, const std::string& path, bool directory) {
  auto sec = OwnerOnlySecurity::Make(directory);
  if (!sec) return Fail(sec.error());
  DWORD rc = SetSecurityInfo(h, SE_FILE_OBJECT,
                             DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                             nullptr, nullptr, sec->acl(), nullptr);
  if (rc != ERROR_SUCCESS) return Fail(Win32Error("SetSecurityInfo", path, rc));
  return Ok();
}

}  // namespace pelorin::platform
