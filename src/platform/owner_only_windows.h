#pragma once
// Owner-only access on Windows, the form of mode 0600 in a 0700 folder: a
// protected access list (nothing inherited from the folder above) that
// allows the current user, SYSTEM and the Administrators group and no one
// else. Folders pass the same entries on to what is created inside them.

#include <windows.h>

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace pelorin::platform {

// A mode that gives the group and others nothing asks for owner-only access.
inline bool IsOwnerOnlyMode(mode_t mode) { return (mode & 077) == 0; }

// A security descriptor with the owner-only access list, in memory this
// object owns: pass attributes() to CreateFileW or CreateDirectoryW. Not
// copyable (the descriptor points into its own buffers).
class OwnerOnlySecurity {
 public:
  // The current user's entry and the two well-known ones; `directory` adds
  // the inheritance flags.
  static Result<OwnerOnlySecurity> Make(bool directory);
  OwnerOnlySecurity(OwnerOnlySecurity&&) noexcept;
  OwnerOnlySecurity& operator=(OwnerOnlySecurity&&) = delete;
  OwnerOnlySecurity(const OwnerOnlySecurity&) = delete;
  OwnerOnlySecurity& operator=(const OwnerOnlySecurity&) = delete;
  ~OwnerOnlySecurity() = default;

  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }
  PACL acl() { return reinterpret_cast<PACL>(acl_.data()); }

 private:
  OwnerOnlySecurity() = default;
  void Link();

  std::vector<BYTE> user_, system_, admins_, acl_;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
};

// Replaces the access list of an open file or folder (opened with WRITE_DAC)
// by the owner-only one; for a file that existed before (CreateFileW keeps
// an existing file's list).
Status RestrictHandleToOwner(HANDLE h, const std::string& path, bool directory);

}  // namespace pelorin::platform
