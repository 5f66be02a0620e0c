#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace cinevo::base {
namespace {

std::string errno_text() { return std::strerror(errno); }

// write() may take fewer bytes than asked, so the loop drops what was taken and goes on with the
// rest. An interrupted call is simply repeated. Empty data succeeds without a call.
Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text());
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status write_with_flags(const std::filesystem::path& path, std::string_view data, unsigned mode,
                        bool sync) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return fail(errno_text());
  Status st = write_all(fd, data);
  // A later step replaces the status only while it is still good, so an fsync or close error never
  // hides the write error that came first. The descriptor is closed in either case.
  if (st && sync && ::fsync(fd) != 0) st = fail(errno_text());
  if (::close(fd) != 0 && st) st = fail(errno_text());
  return st;
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno_text());
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The text is taken before close(), which may change errno.
      const std::string msg = errno_text();
      ::close(fd);
      return fail(msg);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

tl::expected<std::string, DataReadError> read_data_file(const std::filesystem::path& path,
                                                        std::uint64_t max_bytes) {
  using Kind = DataReadError::Kind;
  auto error = [](Kind kind, std::string message) {
    return tl::unexpected(DataReadError{kind, std::move(message)});
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return error(errno == ENOENT ? Kind::missing : Kind::failed, errno_text());
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return error(Kind::failed, errno_text());
  if (!S_ISREG(st.st_mode)) return error(Kind::refused, "not a regular file");
  if (st.st_uid != ::geteuid()) return error(Kind::refused, "the file belongs to another user");
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes)
    return error(Kind::refused, "larger than " + std::to_string(max_bytes) + " bytes");
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return error(Kind::failed, errno_text());
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // It grew after it was measured.
    if (out.size() > max_bytes)
      return error(Kind::refused, "larger than " + std::to_string(max_bytes) + " bytes");
  }
  return out;
}

Status make_private(const std::filesystem::path& path, unsigned mode, bool follow_link) {
  // Opened without blocking and without a controlling terminal, whatever sits there.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC |
                                          (follow_link ? 0 : O_NOFOLLOW));
  if (fd < 0) return errno == ENOENT || errno == ELOOP ? Status{} : fail(errno_text());
  struct stat st {};
  Status result;
  if (::fstat(fd, &st) != 0) {
    result = fail(errno_text());
  } else if (st.st_uid != ::geteuid()) {
    result = fail("belongs to another user (uid " + std::to_string(st.st_uid) + ")");
  } else if ((st.st_mode & 07777 & ~mode) != 0 &&
             ::fchmod(fd, st.st_mode & 07777 & mode) != 0) {
    result = fail(errno_text());
  }
  ::close(fd);
  return result;
}

Result<bool> create_new_file(const std::filesystem::path& path, unsigned mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    // O_EXCL makes the check and the creation one step, so of two callers racing for the same path
    // only one gets true.
    if (errno == EEXIST) return false;
    return fail(errno_text());
  }
  ::close(fd);
  return true;
}

Status write_file(const std::filesystem::path& path, std::string_view data, unsigned mode) {
  return write_with_flags(path, data, mode, false);
}

Status write_file_synced(const std::filesystem::path& path, std::string_view data,
                         unsigned mode) {
  return write_with_flags(path, data, mode, true);
}

Status rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(errno_text());
  return {};
}

Status create_dirs(const std::filesystem::path& dir, unsigned mode) {
  if (dir.empty()) return {};
  std::filesystem::path partial;
  // For "a/b/c" this makes "a", "a/b" and "a/b/c" in turn, accepting those already there.
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) return fail(errno_text());
  }
  // EEXIST is also what mkdir reports for a regular file, so the final path still has to be
  // checked for being a directory.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return fail(errno_text());
  if (!S_ISDIR(st.st_mode)) return fail(std::strerror(ENOTDIR));
  return {};
}

tl::expected<void, ReplaceError> replace_file_durably(const std::filesystem::path& path,
                                                      const std::filesystem::path& temp,
                                                      std::string_view data, unsigned mode) {
  using Step = ReplaceError::Step;
  // The message arrives as a finished string, so the unlink cannot disturb the errno it was made
  // from.
  auto failed = [&](Step step, std::string message) {
    ::unlink(temp.c_str());
    return tl::unexpected(ReplaceError{step, std::move(message)});
  };
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  // Does not go through failed(): with O_EXCL the existing file may belong to someone else and
  // must not be removed.
  if (fd < 0) return tl::unexpected(ReplaceError{Step::write_temp, errno_text()});
  Status st = write_all(fd, data);
  if (st && ::fsync(fd) != 0) st = fail(errno_text());
  if (::close(fd) != 0 && st) st = fail(errno_text());
  if (!st) return failed(Step::write_temp, st.error());
  if (::rename(temp.c_str(), path.c_str()) != 0) return failed(Step::rename, errno_text());
  // The rename itself is only durable once the folder's entry is on disk.
  std::filesystem::path dir = path.parent_path();
  // A bare name such as "a.json" has no parent part; its folder is the current one.
  if (dir.empty()) dir = ".";
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

std::filesystem::path running_executable() {
  char buf[4096];
  // readlink() adds no terminating null, so the string is built from the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string path(buf, static_cast<std::size_t>(n));
  constexpr std::string_view deleted = " (deleted)";
  if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
  return path;
}

bool exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace cinevo::base
