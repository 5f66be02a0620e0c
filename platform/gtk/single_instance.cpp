#include "platform/gtk/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

namespace cinevo::platform::gtk {
namespace {

std::string errno_text(int err) { return std::strerror(err); }

// Keeps the folder name to characters that are safe in a path component.
std::string safe_name(const std::string& identifier) {
  std::string out;
  for (char c : identifier) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == '_';
    out.push_back(ok ? c : '_');
  }
  if (out.empty() || out == "." || out == "..") out = "app";
  return out;
}

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof addr.sun_path) return base::fail("socket path too long: " + text);
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

bool peer_is_us(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == geteuid();
}

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(errno_text(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Hands the message over and waits (bounded) until the running copy has read it.
Status send_launch(int fd, const std::string& message) {
  if (!peer_is_us(fd)) return base::fail("the running copy belongs to another user");
  if (message.size() > max_launch_message) return base::fail("launch message too large");
  if (auto st = write_all(fd, message); !st) return st;
  ::shutdown(fd, SHUT_WR);
  pollfd p{fd, POLLIN, 0};
  char buf[64];
  for (int waited_ms = 0; waited_ms < 5000; waited_ms += 100) {
    const int r = ::poll(&p, 1, 100);
    if (r < 0 && errno != EINTR) break;
    if (r > 0) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
    }
  }
  return {};
}

enum class ConnectResult { delivered, absent, stale };

Result<ConnectResult> try_deliver(const sockaddr_un& addr, const std::string& message) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::fail("socket: " + errno_text(errno));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == ENOENT) return ConnectResult::absent;
    if (err == ECONNREFUSED) return ConnectResult::stale;
    return base::fail("connect: " + errno_text(err));
  }
  Status st = send_launch(fd, message);
  ::close(fd);
  if (!st) return base::fail("hand-off: " + st.error());
  return ConnectResult::delivered;
}

Result<int> listen_at(const sockaddr_un& addr) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::fail("socket: " + errno_text(errno));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    ::close(fd);
    return base::fail(err == EADDRINUSE ? std::string("in use") : "bind: " + errno_text(err));
  }
  ::chmod(addr.sun_path, 0600);
  if (::listen(fd, 8) != 0) {
    const int err = errno;
    ::close(fd);
    return base::fail("listen: " + errno_text(err));
  }
  return fd;
}

}  // namespace

std::string encode_launch(const LaunchMessage& launch) {
  nlohmann::json j = {{"args", launch.args}, {"cwd", launch.cwd}};
  // Invalid UTF-8 in an argument is replaced rather than failing the hand-off.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<LaunchMessage> decode_launch(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  LaunchMessage out;
  auto args = j.find("args");
  if (args == j.end() || !args->is_array()) return std::nullopt;
  for (const auto& a : *args) {
    if (!a.is_string()) return std::nullopt;
    out.args.push_back(a.get<std::string>());
  }
  auto cwd = j.find("cwd");
  if (cwd != j.end() && cwd->is_string()) out.cwd = cwd->get<std::string>();
  return out;
}

std::vector<RuntimeBase> runtime_bases() {
  std::vector<RuntimeBase> out;
  if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir && dir[0] == '/')
    out.push_back({dir, "", false});
  // Named apart from the data and cache folders of the same identifier.
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && cache[0] == '/')
    out.push_back({cache, ".run", true});
  // The user database rather than $HOME, which `su` may have kept from another user.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && found->pw_dir[0] == '/') {
    RuntimeBase home{std::filesystem::path(found->pw_dir) / ".cache", ".run", true};
    if (out.empty() || out.back().dir != home.dir) out.push_back(std::move(home));
  }
  return out;
}

Result<std::filesystem::path> private_runtime_dir(const RuntimeBase& base,
                                                  const std::string& identifier, bool make) {
  if (make && base.create && ::mkdir(base.dir.c_str(), 0700) != 0 && errno != EEXIST)
    return base::fail("runtime dir: " + base.dir.native() + ": " + errno_text(errno));
  struct stat parent {};
  if (::stat(base.dir.c_str(), &parent) != 0)
    return base::fail("runtime dir: " + base.dir.native() + ": " + errno_text(errno));
  if (!S_ISDIR(parent.st_mode))
    return base::fail("runtime dir: not a directory: " + base.dir.native());
  // Another user's folder (`su` keeps the variable) or one others may write to: they could
  // take our folder's name first, or move it away.
  if (parent.st_uid != geteuid())
    return base::fail("runtime dir: owned by another user: " + base.dir.native());
  if ((parent.st_mode & 022) != 0)
    return base::fail("runtime dir: writable by other users: " + base.dir.native());

  const std::filesystem::path dir = base.dir / (safe_name(identifier) + base.suffix);
  if (make && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return base::fail("runtime dir: " + errno_text(errno));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return base::fail("runtime dir: " + errno_text(errno));
  if (!S_ISDIR(st.st_mode)) return base::fail("runtime dir: not a directory: " + dir.native());
  if (st.st_uid != geteuid())
    return base::fail("runtime dir: owned by another user: " + dir.native());
  if ((st.st_mode & 077) != 0)
    return base::fail("runtime dir: open to other users: " + dir.native());
  return dir;
}

Result<std::filesystem::path> choose_runtime_dir(const std::vector<RuntimeBase>& bases,
                                                 const std::string& identifier,
                                                 std::vector<std::string>& passed_over) {
  std::string reasons;
  for (const auto& base : bases) {
    auto dir = private_runtime_dir(base, identifier);
    if (dir && !socket_address(*dir / instance_socket_name))
      dir = base::fail("runtime dir: too long for a socket path: " + dir->native());
    if (dir) return dir;
    passed_over.push_back(dir.error());
    reasons += (reasons.empty() ? "" : "; ") + dir.error();
  }
  return base::fail(reasons.empty() ? std::string("runtime dir: no folder to make it in")
                                    : reasons);
}

Result<bool> deliver_launch(const std::filesystem::path& socket_path, const std::string& message) {
  auto addr = socket_address(socket_path);
  if (!addr) return base::fail(addr.error());
  auto delivered = try_deliver(*addr, message);
  if (!delivered) return base::fail(delivered.error());
  return *delivered == ConnectResult::delivered;
}

Result<Claim> claim_instance(const std::filesystem::path& socket_path, const std::string& message) {
  auto addr = socket_address(socket_path);
  if (!addr) return base::fail(addr.error());
  // Two rounds cover a copy that starts listening between our connect and our bind.
  for (int round = 0; round < 2; ++round) {
    auto delivered = try_deliver(*addr, message);
    if (!delivered) return base::fail(delivered.error());
    if (*delivered == ConnectResult::delivered) return Claim{false, -1};
    if (*delivered == ConnectResult::stale && ::unlink(socket_path.c_str()) != 0 && errno != ENOENT)
      return base::fail("remove stale socket: " + errno_text(errno));
    auto fd = listen_at(*addr);
    if (fd) {
      Claim claim{true, *fd};
      struct stat st {};
      if (::stat(socket_path.c_str(), &st) == 0) {
        claim.file_dev = st.st_dev;
        claim.file_ino = st.st_ino;
      }
      return claim;
    }
    if (fd.error() != "in use") return base::fail(fd.error());
  }
  return base::fail("bind: " + errno_text(EADDRINUSE));
}

Accepted accept_launch(int listen_fd) {
  for (;;) {
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      const int err = errno;
      if (err == EINTR || err == ECONNABORTED) continue;
      return {-1, err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM};
    }
    if (peer_is_us(fd)) return {fd, false};
    ::close(fd);
  }
}

ReadState read_launch(int fd, std::string& buffer) {
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n == 0) return ReadState::done;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadState::more;
      return ReadState::failed;
    }
    buffer.append(chunk, static_cast<std::size_t>(n));
    if (buffer.size() > max_launch_message) return ReadState::failed;
  }
}

void release_instance(const std::filesystem::path& socket_path, const Claim& claim) {
  if (!claim.primary || claim.listen_fd < 0) return;
  struct stat there {};
  if (::stat(socket_path.c_str(), &there) == 0 && there.st_ino == claim.file_ino &&
      there.st_dev == claim.file_dev) {
    ::unlink(socket_path.c_str());
  }
  ::close(claim.listen_fd);
}

}  // namespace cinevo::platform::gtk
