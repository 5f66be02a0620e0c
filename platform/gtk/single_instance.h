// The single-instance guard: a Unix stream socket in a folder that only this user can enter.
// The first copy listens; a later launch hands its arguments and working directory to it and
// ends. Nothing here touches the toolkit; the backend watches the listening socket.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace cinevo::platform::gtk {

using base::Result;
using base::Status;

// Larger messages are dropped unread: a launch is a few hundred bytes.
inline constexpr std::size_t max_launch_message = std::size_t{64} * 1024;
// The socket's name in the runtime folder.
inline constexpr char instance_socket_name[] = "instance.sock";

struct LaunchMessage {
  std::vector<std::string> args;
  std::string cwd;
};

std::string encode_launch(const LaunchMessage& launch);
std::optional<LaunchMessage> decode_launch(std::string_view text);

// A folder the runtime folder may be made in.
struct RuntimeBase {
  std::filesystem::path dir;
  std::string suffix;   // added to the runtime folder's name
  bool create = false;  // made (0700) when missing: a cache folder a fresh account lacks
};
// Where the runtime folder may go, best first: $XDG_RUNTIME_DIR when set and absolute; then,
// for a session without one (or with one that is not ours), the user's own cache folder:
// $XDG_CACHE_HOME when absolute, and the home folder's .cache from the user database. Never
// a folder of a name others can take first, as one in /tmp would be.
std::vector<RuntimeBase> runtime_bases();

// The application's private runtime folder inside `base`, which must be a directory of ours
// that no one else may write to: created 0700 (unless `make` is false), or accepted only when
// it is a real directory owned by us with no group or other access.
Result<std::filesystem::path> private_runtime_dir(const RuntimeBase& base,
                                                  const std::string& identifier, bool make = true);

// The first of `bases` that gives a private runtime folder, whose socket path fits a Unix
// socket address; each base passed over adds its reason to `passed_over`.
Result<std::filesystem::path> choose_runtime_dir(const std::vector<RuntimeBase>& bases,
                                                 const std::string& identifier,
                                                 std::vector<std::string>& passed_over);

struct Claim {
  bool primary = false;  // false: the message went to the running copy
  int listen_fd = -1;    // primary only: the bound, listening socket (non-blocking)
  // primary only: identity of the socket file, so only our own file is removed later.
  unsigned long long file_dev = 0;
  unsigned long long file_ino = 0;
};

// Hands `message` to a copy listening at `socket_path`: true when one took it, false when none
// listens there.
Result<bool> deliver_launch(const std::filesystem::path& socket_path, const std::string& message);

// Becomes the listening copy at `socket_path`, or delivers `message` to the copy that listens
// there. A socket left by a copy that died (connection refused) is removed and taken over.
Result<Claim> claim_instance(const std::filesystem::path& socket_path, const std::string& message);

struct Accepted {
  int fd = -1;  // the connection (non-blocking), or -1
  // No connection for want of descriptors or memory (EMFILE, ENFILE, ENOBUFS, ENOMEM): the
  // peer stays queued, so the listening socket stays readable until the caller waits.
  bool out_of_resources = false;
};
// Accepts one pending connection and returns it when the peer runs as our user; fd -1 when
// there is none, when the peer was refused, or when the process is out of resources.
Accepted accept_launch(int listen_fd);

enum class ReadState { more, done, failed };
// Reads what is available from `fd` into `buffer`. done at end of stream; failed on an error
// or once the message grows past max_launch_message.
ReadState read_launch(int fd, std::string& buffer);

// Closes the listening socket and removes the socket file when it is still the one this copy
// bound.
void release_instance(const std::filesystem::path& socket_path, const Claim& claim);

}  // namespace cinevo::platform::gtk
