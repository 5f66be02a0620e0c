// The file operations of base/files.h in Windows' own calls: paths go to the wide-character
// API as UTF-16, errors read as the system's message. Modes are POSIX bits; Windows gives a
// new file in the user's profile to that user alone by the folder's inherited ACL, so they
// are not translated.
#include <windows.h>

#include <string>

#include "base/files.h"

namespace cinevo::base {
namespace {

// Gives the system's text for an error code as UTF-8, or "error 5" style text when Windows has no
// message for it.
std::string system_message(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring wide = n ? std::wstring(text, n) : L"error " + std::to_wstring(code);
  // FORMAT_MESSAGE_ALLOCATE_BUFFER makes Windows allocate the text, so it has to be given back
  // with LocalFree once copied.
  if (text) LocalFree(text);
  // System messages usually end in a full stop and a line break; both go, so the text can stand
  // inside a longer message.
  while (!wide.empty() && (wide.back() == L'\n' || wide.back() == L'\r' || wide.back() == L'.' ||
                           wide.back() == L' '))
    wide.pop_back();
  // The first call has no output buffer and only measures; the second fills a string of exactly
  // that size.
  const int len = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                      nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(len), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), len,
                      nullptr, nullptr);
  return out;
}

// Has to run straight after the failed call, since another system call may overwrite the thread's
// last error.
std::string last_error() { return system_message(GetLastError()); }

// Closes the handle when it goes.
class File {
 public:
  explicit File(HANDLE h) : h_(h) {}
  // Not copyable, because two owners would close the same handle twice.
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() {
    if (ok()) CloseHandle(h_);
  }
  bool ok() const { return h_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return h_; }
  // Closes now; false (with the error kept) when closing failed.
  bool close() {
    const bool closed = CloseHandle(h_) != 0;
    // Marks the handle as gone so that the destructor does not close it again.
    h_ = INVALID_HANDLE_VALUE;
    return closed;
  }

 private:
  HANDLE h_;
};

// Other programs may read the file while this handle is open, but not write, rename or delete it.
// On failure the result is INVALID_HANDLE_VALUE, which File::ok() tests for.
HANDLE open_for_write(const std::filesystem::path& path, DWORD disposition) {
  return CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, disposition,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

Status write_all(HANDLE h, std::string_view data) {
  while (!data.empty()) {
    // WriteFile takes a 32-bit length, so larger data goes in pieces of at most 1 GiB: 2.5 GiB
    // takes pieces of 1, 1 and 0.5. The loop advances by the count actually written, not by the
    // piece size.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(h, data.data(), chunk, &written, nullptr)) return fail(last_error());
    data.remove_prefix(written);
  }
  return {};
}

Status write_with(const std::filesystem::path& path, std::string_view data, bool sync) {
  File f(open_for_write(path, CREATE_ALWAYS));
  if (!f.ok()) return fail(last_error());
  Status st = write_all(f.get(), data);
  // As each step runs or reports only while the status is good, the first error survives. The
  // explicit close() is there because the destructor would drop a failure to close.
  if (st && sync && !FlushFileBuffers(f.get())) st = fail(last_error());
  if (!f.close() && st) st = fail(last_error());
  return st;
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) {
  // Sharing for writing lets the read succeed while another program, or open_for_write() above,
  // still has the file open for writing.
  File f(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f.ok()) return fail(last_error());
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    // The error text is built before the File destructor runs, so closing the handle cannot change
    // it.
    if (!ReadFile(f.get(), buf, sizeof buf, &n, nullptr)) return fail(last_error());
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

tl::expected<std::string, DataReadError> read_data_file(const std::filesystem::path& path,
                                                        std::uint64_t max_bytes) {
  using Kind = DataReadError::Kind;
  auto error = [](Kind kind, std::string message) {
    return tl::unexpected(DataReadError{kind, std::move(message)});
  };
  File f(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f.ok()) {
    const DWORD code = GetLastError();
    const bool missing = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
    return error(missing ? Kind::missing : Kind::failed, system_message(code));
  }
  if (GetFileType(f.get()) != FILE_TYPE_DISK) return error(Kind::refused, "not a regular file");
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(f.get(), &size)) return error(Kind::failed, last_error());
  const std::string too_large = "larger than " + std::to_string(max_bytes) + " bytes";
  if (static_cast<std::uint64_t>(size.QuadPart) > max_bytes) return error(Kind::refused, too_large);
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(f.get(), buf, sizeof buf, &n, nullptr)) return error(Kind::failed, last_error());
    if (n == 0) break;
    out.append(buf, n);
    if (out.size() > max_bytes) return error(Kind::refused, too_large);
  }
  return out;
}

Status make_private(const std::filesystem::path&, unsigned, bool) { return {}; }

Result<bool> create_new_file(const std::filesystem::path& path, unsigned) {
  File f(open_for_write(path, CREATE_NEW));
  if (!f.ok()) {
    // The code is read once and kept, as it decides between "already there" and a real failure and
    // then also makes the message.
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) return false;
    return fail(system_message(code));
  }
  return true;
}

Status write_file(const std::filesystem::path& path, std::string_view data, unsigned) {
  return write_with(path, data, false);
}

Status write_file_synced(const std::filesystem::path& path, std::string_view data, unsigned) {
  return write_with(path, data, true);
}

Status rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return fail(last_error());
  return {};
}

Status create_dirs(const std::filesystem::path& dir, unsigned) {
  if (dir.empty()) return {};
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    // Drive and root parts ("C:", "\") exist already.
    if (!partial.has_relative_path()) continue;
    // For "C:\a\b" this makes "C:\a" and then "C:\a\b"; a part that already exists is accepted.
    if (!CreateDirectoryW(partial.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
      return fail(last_error());
  }
  // A regular file of the same name also reports ERROR_ALREADY_EXISTS, so the final path is
  // checked for being a directory.
  const DWORD attrs = GetFileAttributesW(dir.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return fail(last_error());
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) return fail(system_message(ERROR_DIRECTORY));
  return {};
}

tl::expected<void, ReplaceError> replace_file_durably(const std::filesystem::path& path,
                                                      const std::filesystem::path& temp,
                                                      std::string_view data, unsigned) {
  using Step = ReplaceError::Step;
  File f(open_for_write(temp, CREATE_NEW));
  // The temporary file is left alone here: CREATE_NEW fails when one already exists, and that one
  // is not ours to delete.
  if (!f.ok()) return tl::unexpected(ReplaceError{Step::write_temp, last_error()});
  Status st = write_all(f.get(), data);
  if (st && !FlushFileBuffers(f.get())) st = fail(last_error());
  // The handle must be closed before the move or the delete below, because it was opened without
  // delete sharing and both would fail while it is open.
  if (!f.close() && st) st = fail(last_error());
  if (!st) {
    DeleteFileW(temp.c_str());
    return tl::unexpected(ReplaceError{Step::write_temp, st.error()});
  }
  // Write-through: the move is on disk when the call returns.
  if (!MoveFileExW(temp.c_str(), path.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    // Taken before DeleteFileW, which may overwrite the last error.
    const std::string message = last_error();
    DeleteFileW(temp.c_str());
    return tl::unexpected(ReplaceError{Step::rename, message});
  }
  return {};
}

std::filesystem::path running_executable() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    // A result equal to the buffer size means the path was cut off, so the buffer doubles and the
    // call is repeated. A path of 300 characters fills the first 260, then fits in 520.
    if (n < buf.size()) {
      buf.resize(n);
      return buf;
    }
    // Ends the doubling: once a buffer of this size is still too small, the path counts as
    // unreadable and comes back empty.
    if (buf.size() >= 32768) return {};
    buf.resize(buf.size() * 2);
  }
}

bool exists(const std::filesystem::path& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace cinevo::base
