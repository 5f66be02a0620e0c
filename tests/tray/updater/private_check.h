// Whether a file or folder only the current user can open: no group or other mode bits, or on
// Windows an access list of the user and the system account alone.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#else
#include <sys/stat.h>
#endif

namespace cinevo::updater::test {

#ifdef _WIN32
// The access list's entries, as "type:SID" texts. Entries inherited from the parent folder
// would show here too. (Wine does not report the list's protected flag, so it is not read.)
inline std::set<std::string> private_entries(const std::filesystem::path& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS)
    return {"(unreadable)"};
  std::set<std::string> out;
  for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    char* sid = nullptr;
    ConvertSidToStringSidA(&allowed->SidStart, &sid);
    out.insert(std::to_string(allowed->Header.AceType) + ":" + (sid ? sid : "?"));
    LocalFree(sid);
  }
  LocalFree(sd);
  return out;
}

inline std::string current_user_sid() {
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  unsigned char buffer[256];
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size);
  CloseHandle(token);
  char* sid = nullptr;
  ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &sid);
  std::string out = sid ? sid : "";
  LocalFree(sid);
  return out;
}

inline void expect_private(const std::filesystem::path& path) {
  // Allowed entries (type 0) for the user and the system account, nothing inherited.
  const std::set<std::string> expected = {"0:" + current_user_sid(), "0:S-1-5-18"};
  EXPECT_EQ(private_entries(path), expected) << path.string();
}
#else
inline void expect_private(const std::filesystem::path& path) {
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u) << path.string();
}
#endif

}  // namespace cinevo::updater::test
