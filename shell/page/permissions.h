// What pages may do that needs the user's say (notifications, location, microphone, camera,
// clipboard read, pointer lock): the decisions kept per origin in permissions.json, and the
// one prompt at a time that asks for the rest. Pure rules here; the wiring below them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/platform.h"

namespace cinevo::shell::page {

inline constexpr const char* kPermissionFile = "permissions.json";
// A few hundred sites' decisions take a few tens of kilobytes; anything larger is not ours.
inline constexpr std::uintmax_t kPermissionFileCap = 256 * 1024;

// The file's name for each kind ("notifications", "clipboard-read", ...).
std::string_view permission_key(platform::Permission kind);
std::optional<platform::Permission> permission_from_key(std::string_view key);

// Decisions per origin and kind.
class PermissionRules {
 public:
  // The kept answer for all of `kinds`: denied when any is denied, allowed when all are
  // allowed, none when something is still undecided.
  std::optional<bool> decided(const std::string& origin,
                              const std::vector<platform::Permission>& kinds) const;
  void remember(const std::string& origin, const std::vector<platform::Permission>& kinds,
                bool allow);
  // The origins with a kept answer for `kind`.
  platform::NotificationOrigins origins_for(platform::Permission kind) const;
  void forget_all() { rules_.clear(); }
  bool empty() const { return rules_.empty(); }

  // {"<origin>": {"<kind>": "allow" | "deny", ...}, ...}; unknown kinds and values are
  // skipped (a later version may know more), anything else is refused ("permissions: ...").
  static base::Result<PermissionRules> parse(std::string_view text);
  std::string serialise() const;

 private:
  std::map<std::string, std::map<platform::Permission, bool>> rules_;
};

// Whether an origin may have decisions at all: only web pages ("http(s)://host[:port]").
bool is_web_origin(std::string_view origin);

// "<host> wants to show notifications", naming the site without its scheme for https.
std::string permission_question(const platform::PermissionRequest& request);

// One prompt at a time. A request is answered from the rules, or asked, or, while a prompt
// shows, joins it when it asks the same and is denied otherwise: a page that asks again and
// again never stacks prompts nor waits behind another site's.
class PermissionPrompts {
 public:
  using Ticket = std::uint64_t;
  enum class Step { allow, deny, ask, joined };
  Step request(const platform::PermissionRequest& request, Ticket ticket,
               const PermissionRules& rules);

  struct Settled {
    std::vector<std::pair<Ticket, bool>> answers;         // every ticket of the prompt, in order
    std::optional<platform::PermissionRequest> remember;  // the answer to keep, if any
    bool allow = false;
  };
  // The prompt's answer (or the prompt could not be shown: dismissed).
  Settled answered(platform::PromptAnswer answer);
  bool showing() const { return showing_.has_value(); }

 private:
  std::optional<platform::PermissionRequest> showing_;
  std::vector<Ticket> tickets_;
};

// Wiring: the hook that answers a web view's requests, with permissions.json in the data
// folder (read on the first request, written through its own temporary file and a rename).
void install_permission_hook(platform::WindowConfig& config,
                             const std::shared_ptr<platform::App>& app);
// Sign-out: forgets every decision, in memory and on disk (with any temporary file a cut-short
// write left).
base::Status forget_permissions(platform::App& app);

}  // namespace cinevo::shell::page
