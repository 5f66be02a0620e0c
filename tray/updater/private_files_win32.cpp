#include <windows.h>
#include <bcrypt.h>
#include <sddl.h>

#include <memory>
#include <utility>

#include "base/utf16.h"
#include "tray/updater/private_files.h"

namespace cinevo::updater::files {
namespace {

using base::narrow;
using base::widen;



std::string error_text(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = n ? std::wstring(buffer, n) : std::wstring();
  if (buffer) LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' '))
    text.pop_back();
  if (text.empty()) return "system error " + std::to_string(code);
  return narrow(text);
}

std::string last_error() { return error_text(GetLastError()); }

struct LocalDeleter {
  void operator()(void* p) const { LocalFree(p); }
};

// Security attributes that let only the current user (and the system account, which runs
// the Windows Installer service that reads an MSI package) open the object; inherited
// entries of the parent folder are cut off. Directories pass the same to what is made in them.
class PrivateSecurity {
 public:
  static base::Result<PrivateSecurity> make(bool directory) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return base::fail(last_error());
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    auto buffer = std::make_unique<unsigned char[]>(size ? size : 1);
    const BOOL got = GetTokenInformation(token, TokenUser, buffer.get(), size, &size);
    const DWORD code = GetLastError();
    CloseHandle(token);
    if (!got) return base::fail(error_text(code));
    wchar_t* sid = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid, &sid))
      return base::fail(last_error());
    const std::wstring user(sid);
    LocalFree(sid);
    const std::wstring flags = directory ? L"OICI" : L"";
    const std::wstring sddl =
        L"D:P(A;" + flags + L";FA;;;" + user + L")(A;" + flags + L";FA;;;SY)";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr))
      return base::fail(last_error());
    PrivateSecurity out;
    out.descriptor_.reset(descriptor);
    out.attributes_.nLength = sizeof out.attributes_;
    out.attributes_.lpSecurityDescriptor = descriptor;
    out.attributes_.bInheritHandle = FALSE;
    return out;
  }
  SECURITY_ATTRIBUTES* get() { return &attributes_; }

 private:
  std::unique_ptr<void, LocalDeleter> descriptor_;
  SECURITY_ATTRIBUTES attributes_{};
};

base::Result<std::wstring> random_suffix(std::size_t length) {
  // Lower case and digits: names differ in more than letter case, which Windows ignores.
  constexpr std::wstring_view alphabet = L"abcdefghijklmnopqrstuvwxyz0123456789";
  std::string bytes(length, '\0');
  if (BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(bytes.data()),
                      static_cast<ULONG>(bytes.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0)
    return base::fail("the system's random number generator failed");
  std::wstring out;
  for (char b : bytes) out += alphabet[static_cast<unsigned char>(b) % alphabet.size()];
  return out;
}

}  // namespace

base::Result<std::filesystem::path> make_private_temp_dir(const std::filesystem::path& root,
                                                          const std::string& prefix) {
  auto security = PrivateSecurity::make(true);
  if (!security) return base::fail(security.error());
  const std::wstring stem = (root / widen(prefix)).wstring();
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto suffix = random_suffix(8);
    if (!suffix) return base::fail(suffix.error());
    const std::wstring path = stem + *suffix;
    if (CreateDirectoryW(path.c_str(), security->get())) return std::filesystem::path(path);
    if (GetLastError() != ERROR_ALREADY_EXISTS) return base::fail(last_error());
  }
  return base::fail(error_text(ERROR_ALREADY_EXISTS));
}

base::Status make_private_dir(const std::filesystem::path& path) {
  auto security = PrivateSecurity::make(true);
  if (!security) return base::fail(security.error());
  if (CreateDirectoryW(path.c_str(), security->get())) return {};
  if (GetLastError() != ERROR_ALREADY_EXISTS) return base::fail(last_error());
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return base::fail(last_error());
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
    return base::fail(error_text(ERROR_DIRECTORY));
  return {};
}

base::Result<NewFile> NewFile::create(const std::filesystem::path& path) {
  auto security = PrivateSecurity::make(false);
  if (!security) return base::fail(security.error());
  // CREATE_NEW fails on any existing name, a link included; the link is never followed.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, security->get(), CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return base::fail(last_error());
  return NewFile(reinterpret_cast<std::intptr_t>(file));
}

NewFile::NewFile(NewFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

NewFile::~NewFile() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

base::Status NewFile::write(std::string_view data) {
  while (!data.empty()) {
    const DWORD piece = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
    DWORD written = 0;
    if (!WriteFile(reinterpret_cast<HANDLE>(handle_), data.data(), piece, &written, nullptr))
      return base::fail(last_error());
    data.remove_prefix(written);
  }
  return {};
}

base::Status NewFile::close() {
  const auto handle = std::exchange(handle_, -1);
  if (handle != -1 && !CloseHandle(reinterpret_cast<HANDLE>(handle))) return base::fail(last_error());
  return {};
}

base::Result<MappedFile> MappedFile::open(const std::filesystem::path& path) {
  // Sharing delete lets the caller remove the name while the mapping is in use.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return base::fail(last_error());
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file, &size)) {
    const std::string e = last_error();
    CloseHandle(file);
    return base::fail(e);
  }
  MappedFile m;
  if (size.QuadPart > 0) {
    HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (mapping == nullptr) {
      const std::string e = last_error();
      CloseHandle(file);
      return base::fail(e);
    }
    // The view keeps the mapping and the file open by itself.
    const void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
    const std::string e = view ? std::string() : last_error();
    CloseHandle(mapping);
    if (view == nullptr) {
      CloseHandle(file);
      return base::fail(e);
    }
    m.data_ = view;
    m.size_ = static_cast<std::size_t>(size.QuadPart);
  }
  CloseHandle(file);
  return m;
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile::~MappedFile() {
  if (data_ != nullptr) UnmapViewOfFile(data_);
}

base::Result<std::string> read_head(const std::filesystem::path& path, std::size_t count) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return base::fail(last_error());
  std::string head(count, '\0');
  std::size_t got = 0;
  while (got < count) {
    DWORD n = 0;
    if (!ReadFile(file, head.data() + got, static_cast<DWORD>(count - got), &n, nullptr)) {
      const std::string e = last_error();
      CloseHandle(file);
      return base::fail(e);
    }
    if (n == 0) break;
    got += n;
  }
  CloseHandle(file);
  head.resize(got);
  return head;
}

bool running_as_administrator() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  const BOOL ok = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size);
  CloseHandle(token);
  return ok && elevation.TokenIsElevated;
}

}  // namespace cinevo::updater::files
