#pragma once
// Reading a file's access list back, for the tests of owner-only files: what
// keeps it from being the protected owner, SYSTEM and Administrators list,
// and a way to give a folder a broad inheritable entry first (so that an
// inherited entry would show).
//
// Wine keeps a file's access only as its Unix mode bits: the list given
// when a file is created becomes the mode (owner and Everyone entries), a
// list set on an existing file is accepted and dropped, and reading back
// gives SYSTEM, the owner and, for group or world bits, Everyone. Under wine
// the check is therefore what wine can show: no entry beyond the three and
// the owner's present; the protected bit and the Administrators entry are
// checked on Windows only.

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <string>
#include <vector>

#include "platform/win32.h"

namespace pelorin::testing {

inline bool UnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

inline std::vector<BYTE> SidOf(WELL_KNOWN_SID_TYPE type) {
  std::vector<BYTE> sid(SECURITY_MAX_SID_SIZE);
  DWORD n = static_cast<DWORD>(sid.size());
  if (!CreateWellKnownSid(type, nullptr, sid.data(), &n)) return {};
  sid.resize(n);
  return sid;
}

inline std::vector<BYTE> CurrentUserSidForTest() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  platform::UniqueHandle owned(token);
  DWORD n = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &n);
  std::vector<BYTE> buf(n);
  if (!GetTokenInformation(token, TokenUser, buf.data(), n, &n)) return {};
  PSID sid = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
  auto* p = static_cast<BYTE*>(sid);
  return std::vector<BYTE>(p, p + GetLengthSid(sid));
}

inline std::string SidText(PSID sid) {
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "?";
  std::string out = platform::Narrow(text);
  LocalFree(text);
  return out;
}

// "" when `path` has a protected access list of allow entries for exactly
// the current user, SYSTEM and Administrators, none inherited; otherwise
// what is wrong.
inline std::string OwnerOnlyFault(const std::string& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring wide = platform::Widen(path);
  DWORD rc = GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                   nullptr, &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return "GetNamedSecurityInfoW failed: " + std::to_string(rc);
  struct Free {
    PSECURITY_DESCRIPTOR p;
    ~Free() { LocalFree(p); }
  } freeSd{sd};
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!GetSecurityDescriptorControl(sd, &control, &revision)) return "no control bits";
  std::string faults;
  const bool wine = UnderWine();
  if (!(control & SE_DACL_PROTECTED) && !wine) faults += "access list not protected; ";
  if (!dacl) return faults + "no access list (everyone has access)";
  std::vector<std::vector<BYTE>> wanted = {CurrentUserSidForTest(), SidOf(WinLocalSystemSid),
                                           SidOf(WinBuiltinAdministratorsSid)};
  std::vector<bool> seen(wanted.size());
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) return faults + "unreadable entry";
    auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      faults += "entry of type " + std::to_string(header->AceType) + "; ";
      continue;
    }
    PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    if (header->AceFlags & INHERITED_ACE) faults += "inherited entry for " + SidText(sid) + "; ";
    bool known = false;
    for (size_t k = 0; k < wanted.size(); ++k) {
      if (!wanted[k].empty() && EqualSid(sid, wanted[k].data())) known = seen[k] = true;
    }
    if (!known) faults += "entry for " + SidText(sid) + "; ";
  }
  for (size_t k = 0; k < wanted.size(); ++k) {
    if (wine && k == 2) continue;  // wine has no Administrators entry on files
    if (!seen[k]) faults += "no entry for wanted account " + std::to_string(k) + "; ";
  }
  return faults;
}

// Adds an inheritable full-access entry for Everyone to the folder's list.
inline bool GrantEveryoneInherited(const std::string& dir) {
  std::vector<BYTE> everyone = SidOf(WinWorldSid);
  EXPLICIT_ACCESSW ea{};
  ea.grfAccessPermissions = GENERIC_ALL;
  ea.grfAccessMode = GRANT_ACCESS;
  ea.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
  ea.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  ea.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
  ea.Trustee.ptstrName = reinterpret_cast<LPWSTR>(everyone.data());
  std::wstring wide = platform::Widen(dir);
  PACL old = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, &old, nullptr, &sd) != ERROR_SUCCESS) {
    return false;
  }
  PACL updated = nullptr;
  DWORD rc = SetEntriesInAclW(1, &ea, old, &updated);
  LocalFree(sd);
  if (rc != ERROR_SUCCESS) return false;
  rc = SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                             updated, nullptr);
  LocalFree(updated);
  return rc == ERROR_SUCCESS;
}

}  // namespace pelorin::testing
