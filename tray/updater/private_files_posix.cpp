#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "tray/updater/private_files.h"

namespace cinevo::updater::files {
namespace {

std::string errno_text() { return std::strerror(errno); }

}  // namespace

base::Result<std::filesystem::path> make_private_temp_dir(const std::filesystem::path& root,
                                                          const std::string& prefix) {
  std::string pattern = (root / (prefix + "XXXXXX")).string();
  // mkdtemp creates the directory owner-only.
  if (::mkdtemp(pattern.data()) == nullptr) return base::fail(errno_text());
  return std::filesystem::path(pattern);
}

base::Status make_private_dir(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0700) == 0) return {};
  if (errno != EEXIST) return base::fail(errno_text());
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::fail(errno_text());
  if (!S_ISDIR(st.st_mode)) return base::fail(std::strerror(ENOTDIR));
  return {};
}

base::Result<NewFile> NewFile::create(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::fail(errno_text());
  return NewFile(fd);
}

NewFile::NewFile(NewFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

NewFile::~NewFile() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

base::Status NewFile::write(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(static_cast<int>(handle_), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(errno_text());
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

base::Status NewFile::close() {
  const auto fd = static_cast<int>(std::exchange(handle_, -1));
  if (fd >= 0 && ::close(fd) != 0) return base::fail(errno_text());
  return {};
}

base::Result<MappedFile> MappedFile::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::fail(errno_text());
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const std::string e = errno_text();
    ::close(fd);
    return base::fail(e);
  }
  MappedFile m;
  if (st.st_size > 0) {
    void* p = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
      const std::string e = errno_text();
      ::close(fd);
      return base::fail(e);
    }
    m.data_ = p;
    m.size_ = static_cast<std::size_t>(st.st_size);
  }
  ::close(fd);
  return m;
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::munmap(const_cast<void*>(data_), size_);
}

base::Result<std::string> read_head(const std::filesystem::path& path, std::size_t count) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::fail(errno_text());
  std::string head(count, '\0');
  std::size_t got = 0;
  while (got < count) {
    const ssize_t n = ::read(fd, head.data() + got, count - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const std::string e = errno_text();
      ::close(fd);
      return base::fail(e);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  head.resize(got);
  return head;
}

bool running_as_administrator() { return ::geteuid() == 0; }

}  // namespace cinevo::updater::files
