/*
 * Answers pages' permission requests from decisions kept per origin or from a prompt, and keeps
 * the answers in a JSON file. The first use loads the file; each request then hands a copy of the
 * rules to the prompt logic, which allows, denies, asks or joins the prompt already showing.
 * Callbacks of asked and joined requests wait under tickets until one answer settles them
 * together. One lock guards the rules and another the file writes; where both are needed, the
 * write lock is taken first. Prompts, tickets and waiting callbacks have no lock and stay on the
 * event loop.
 */
#include "shell/page/permissions.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/files.h"

namespace cinevo::shell::page {
namespace {

using platform::Permission;
using platform::PermissionRequest;
using platform::PromptAnswer;

// These strings are the file's format, used for both reading and writing: after a key is changed
// here, decisions stored under the old one are skipped on load.
constexpr std::pair<Permission, std::string_view> kKeys[] = {
    {Permission::notifications, "notifications"},   {Permission::geolocation, "geolocation"},
    {Permission::microphone, "microphone"},         {Permission::camera, "camera"},
    {Permission::clipboard_read, "clipboard-read"}, {Permission::pointer_lock, "pointer-lock"},
};

bool has(const std::vector<Permission>& kinds, Permission k) {
  return std::find(kinds.begin(), kinds.end(), k) != kinds.end();
}

// Makes lists comparable as sets: {camera, microphone, camera} and {microphone, camera} come out
// equal.
std::vector<Permission> sorted_kinds(std::vector<Permission> kinds) {
  std::sort(kinds.begin(), kinds.end());
  kinds.erase(std::unique(kinds.begin(), kinds.end()), kinds.end());
  return kinds;
}

}  // namespace

std::string_view permission_key(Permission kind) {
  for (const auto& [k, key] : kKeys)
    if (k == kind) return key;
  return "unknown";
}

std::optional<Permission> permission_from_key(std::string_view key) {
  for (const auto& [k, name] : kKeys)
    if (name == key) return k;
  return std::nullopt;
}

// A denial wins wherever it stands in the list. With camera undecided and microphone denied, the
// loop passes over camera and still returns false; with microphone allowed instead, the result is
// none and the user is asked about both.
std::optional<bool> PermissionRules::decided(const std::string& origin,
                                             const std::vector<Permission>& kinds) const {
  auto site = rules_.find(origin);
  // An empty list has to stop here, since the loop would leave `all_allowed` true and grant it.
  if (site == rules_.end() || kinds.empty()) return std::nullopt;
  bool all_allowed = true;
  for (auto k : kinds) {
    auto it = site->second.find(k);
    if (it == site->second.end()) {
      all_allowed = false;
      continue;
    }
    if (!it->second) return false;
  }
  if (all_allowed) return true;
  return std::nullopt;
}

// A later answer replaces the earlier one for the same origin and kind. Other kinds of that origin
// keep theirs.
void PermissionRules::remember(const std::string& origin, const std::vector<Permission>& kinds,
                               bool allow) {
  if (!is_web_origin(origin)) return;
  for (auto k : kinds) rules_[origin][k] = allow;
}

platform::NotificationOrigins PermissionRules::origins_for(Permission kind) const {
  platform::NotificationOrigins origins;
  for (const auto& [origin, kinds] : rules_) {
    auto it = kinds.find(kind);
    if (it != kinds.end()) (it->second ? origins.allowed : origins.denied).push_back(origin);
  }
  return origins;
}

base::Result<PermissionRules> PermissionRules::parse(std::string_view text) {
  // The third argument turns exceptions off, so malformed text comes back as a discarded value
  // instead of a throw.
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded()) return base::fail("permissions", "not JSON");
  if (!json.is_object()) return base::fail("permissions", "not an object");
  PermissionRules rules;
  for (const auto& [origin, kinds] : json.items()) {
    if (!kinds.is_object()) return base::fail("permissions", "not an object: " + origin);
    if (!is_web_origin(origin)) continue;
    for (const auto& [key, value] : kinds.items()) {
      auto kind = permission_from_key(key);
      if (!kind || !value.is_string()) continue;
      const auto& v = value.get_ref<const std::string&>();
      // The origin's entry is created only here, so a site with nothing but unknown kinds or
      // values leaves no empty entry behind.
      if (v == "allow" || v == "deny") rules.rules_[origin][*kind] = v == "allow";
    }
  }
  return rules;
}

// Empty rules become "{}" and a newline, which parse reads back as no decisions.
std::string PermissionRules::serialise() const {
  nlohmann::json json = nlohmann::json::object();
  for (const auto& [origin, kinds] : rules_)
    for (const auto& [kind, allow] : kinds)
      json[origin][std::string(permission_key(kind))] = allow ? "allow" : "deny";
  return json.dump(2) + "\n";
}

bool is_web_origin(std::string_view origin) {
  std::string_view rest;
  if (origin.starts_with("https://"))
    rest = origin.substr(8);
  else if (origin.starts_with("http://"))
    rest = origin.substr(7);
  else
    return false;
  if (rest.empty() || rest.front() == ':') return false;
  return std::all_of(rest.begin(), rest.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == ':' ||
           c == '[' || c == ']';
  });
}

std::string permission_question(const PermissionRequest& request) {
  std::string site = request.origin;
  if (site.starts_with("https://")) site = site.substr(8);
  const auto& k = request.kinds;
  std::vector<std::string> wants;
  if (has(k, Permission::notifications)) wants.emplace_back("show notifications");
  if (has(k, Permission::geolocation)) wants.emplace_back("know your location");
  // Camera and microphone together make one phrase, so the list below doesn't say "use your" twice
  // for a video call.
  if (has(k, Permission::camera) && has(k, Permission::microphone))
    wants.emplace_back("use your camera and microphone");
  else if (has(k, Permission::camera))
    wants.emplace_back("use your camera");
  else if (has(k, Permission::microphone))
    wants.emplace_back("use your microphone");
  if (has(k, Permission::clipboard_read)) wants.emplace_back("see what you copied");
  if (has(k, Permission::pointer_lock)) wants.emplace_back("hide your pointer");
  std::string text = site + " wants to ";
  // With three wants, the second is preceded by ", " and the last by " and ": "example.com wants
  // to show notifications, know your location and use your camera".
  for (std::size_t i = 0; i < wants.size(); ++i) {
    if (i) text += i + 1 == wants.size() ? " and " : ", ";
    text += wants[i];
  }
  return text;
}

PermissionPrompts::Step PermissionPrompts::request(const PermissionRequest& request, Ticket ticket,
                                                   const PermissionRules& rules) {
  if (request.kinds.empty() || !is_web_origin(request.origin)) return Step::deny;
  // Browsers grant pointer lock without asking and say how to get the pointer back.
  if (request.kinds == std::vector<Permission>{Permission::pointer_lock}) return Step::allow;
  // Comes before the check for a showing prompt, so a site with kept decisions gets its answer
  // even while another site is being asked about.
  if (auto kept = rules.decided(request.origin, request.kinds))
    return *kept ? Step::allow : Step::deny;
  if (showing_) {
    if (showing_->origin == request.origin &&
        sorted_kinds(showing_->kinds) == sorted_kinds(request.kinds)) {
      tickets_.push_back(ticket);
      return Step::joined;
    }
    return Step::deny;
  }
  showing_ = request;
  tickets_ = {ticket};
  return Step::ask;
}

// Ends the showing prompt and gives each of its tickets the same answer. A second answer to the
// same prompt finds nothing showing and settles nothing.
PermissionPrompts::Settled PermissionPrompts::answered(PromptAnswer answer) {
  Settled settled;
  if (!showing_) return settled;
  settled.allow = answer == PromptAnswer::allow;
  for (auto t : tickets_) settled.answers.emplace_back(t, settled.allow);
  // A dismissal denies the waiting requests but is not kept, so the site's next request asks
  // again.
  if (answer != PromptAnswer::dismissed) settled.remember = std::move(showing_);
  // A moved-from optional still holds a value; without the reset the prompt would count as
  // showing, and later undecided requests would be joined or denied.
  showing_.reset();
  tickets_.clear();
  return settled;
}

// ---------------------------------------------------------------------------------------------
// Wiring

namespace {

struct PermissionState {
  std::mutex lock;  // rules and loaded
  PermissionRules rules;
  bool loaded = false;
  std::mutex write_lock;  // one write of the file at a time
  std::atomic<std::uint64_t> temp_sequence{0};
  // Event-loop thread only.
  PermissionPrompts prompts;
  // Holds the callbacks of requests whose prompt is still open; settle removes each one as it
  // replies.
  std::map<PermissionPrompts::Ticket, std::function<void(bool)>> waiting;
  PermissionPrompts::Ticket next_ticket = 1;
};

PermissionState& permission_state(platform::App& app) {
  return *app.state_or_create<PermissionState>();
}

base::Result<std::filesystem::path> permission_file(platform::App& app) {
  auto dir = app.app_data_dir();
  if (!dir) return base::fail("app data dir", dir.error());
  return *dir / kPermissionFile;
}

// `loaded` is set before the read, so a missing or refused file is not tried again on every
// request; the rules then stay empty and users are asked. The disk is read without holding the
// rules lock.
void load_once(platform::App& app, PermissionState& state) {
  {
    std::lock_guard lock(state.lock);
    if (state.loaded) return;
    state.loaded = true;
  }
  auto path = permission_file(app);
  if (!path || !base::exists(*path)) return;
  // Read on the event loop, so only a regular file of a plausible size: a FIFO or a device
  // in its place would hold the loop in the read.
  std::error_code ec;
  // Follows symbolic links, so a link to a regular file is accepted.
  const auto status = std::filesystem::status(*path, ec);
  if (ec || !std::filesystem::is_regular_file(status)) {
    std::cerr << "[permissions] kept decisions not read: not a regular file\n";
    return;
  }
  if (const auto size = std::filesystem::file_size(*path, ec); ec || size > kPermissionFileCap) {
    std::cerr << "[permissions] kept decisions not read: larger than " << kPermissionFileCap
              << " bytes\n";
    return;
  }
  auto text = base::read_file(*path);
  auto rules = text ? PermissionRules::parse(*text)
                    : base::Result<PermissionRules>(base::fail("read", text.error()));
  if (!rules) {
    std::cerr << "[permissions] kept decisions not read: " << rules.error() << '\n';
    return;
  }
  // Reached only when the whole file parsed, so a refused file never leaves half its decisions in
  // the rules.
  std::lock_guard lock(state.lock);
  state.rules = std::move(*rules);
}

void write_now(platform::App& app, PermissionState& state) {
  // Taken before the rules are copied. Otherwise a worker with an older copy could write after one
  // with a newer copy and bring back outdated decisions.
  std::lock_guard writing(state.write_lock);
  std::string text;
  {
    // Held for the copy alone, so requests on the event loop don't wait for the disk.
    std::lock_guard lock(state.lock);
    text = state.rules.serialise();
  }
  auto path = permission_file(app);
  if (!path) {
    std::cerr << "[permissions] save: " << path.error() << '\n';
    return;
  }
  if (auto st = base::create_dirs(path->parent_path()); !st) {
    std::cerr << "[permissions] save: mkdir: " << st.error() << '\n';
    return;
  }
  auto temp = *path;
  // Gives names such as "permissions.tmp.4242.0" beside the real file, distinct per process and
  // per write. forget_permissions finds leftovers by the "permissions.tmp." prefix, so the two
  // must change together.
  temp.replace_extension("tmp." + std::to_string(app.process_id()) + "." +
                         std::to_string(state.temp_sequence.fetch_add(1)));
  if (auto done = base::replace_file_durably(*path, temp, text, 0600); !done)
    std::cerr << "[permissions] save: " << done.error().message << '\n';
}

// The write waits for the disk, so it goes off the event loop; each write takes the rules as
// they are then, so the last one leaves the latest.
void save(const std::shared_ptr<platform::App>& app) {
  std::weak_ptr<platform::App> weak = app;
  auto spawned = app->spawn("permissions", [weak] {
    if (auto a = weak.lock()) write_now(*a, permission_state(*a));
  });
  // With no worker to be had, the caller waits for the disk rather than losing the decision.
  if (!spawned) write_now(*app, permission_state(*app));
}

// Remembers the answer before replying, so a request that a reply sets off already finds the
// decision in the rules.
void settle(const std::shared_ptr<platform::App>& app, PromptAnswer answer) {
  auto& state = permission_state(*app);
  auto settled = state.prompts.answered(answer);
  if (settled.remember) {
    {
      std::lock_guard lock(state.lock);
      state.rules.remember(settled.remember->origin, settled.remember->kinds, settled.allow);
    }
    save(app);
  }
  for (const auto& [ticket, allow] : settled.answers) {
    auto it = state.waiting.find(ticket);
    if (it == state.waiting.end()) continue;
    // The callback is taken out and its entry erased before the call: it then cannot be answered
    // twice, and the iterator is no longer needed if the reply leads to new entries in `waiting`.
    auto reply = std::move(it->second);
    state.waiting.erase(it);
    reply(allow);
  }
}

}  // namespace

void install_permission_hook(platform::WindowConfig& config,
                             const std::shared_ptr<platform::App>& app) {
  std::weak_ptr<platform::App> weak = app;
  config.notification_origins = [weak]() -> platform::NotificationOrigins {
    auto app = weak.lock();
    if (!app) return {};
    auto& state = permission_state(*app);
    load_once(*app, state);
    std::lock_guard lock(state.lock);
    return state.rules.origins_for(Permission::notifications);
  };
  config.on_permission = [weak](platform::WebView& view, const PermissionRequest& request,
                                std::function<void(bool)> answer) {
    auto app = weak.lock();
    if (!app) return answer(false);
    auto& state = permission_state(*app);
    load_once(*app, state);
    // The copy lets the prompt logic and the callbacks run without the rules lock.
    PermissionRules rules;
    {
      std::lock_guard lock(state.lock);
      rules = state.rules;
    }
    // Each request uses up a ticket, even one answered at once; gaps in the numbers do no harm.
    const auto ticket = state.next_ticket++;
    switch (state.prompts.request(request, ticket, rules)) {
      case PermissionPrompts::Step::allow:
        return answer(true);
      case PermissionPrompts::Step::deny:
        return answer(false);
      case PermissionPrompts::Step::joined:
        state.waiting[ticket] = std::move(answer);
        return;
      case PermissionPrompts::Step::ask:
        break;
    }
    // Stored before the prompt is shown, since an answer arriving during that call would find no
    // callback to reply to.
    state.waiting[ticket] = std::move(answer);
    auto shown = view.ask_user(permission_question(request), [weak](PromptAnswer a) {
      if (auto app = weak.lock()) settle(app, a);
    });
    // A prompt that failed to show would otherwise stay recorded as showing. Settling it as
    // dismissed denies the request, keeps no decision and lets the next request ask.
    if (!shown) {
      std::cerr << "[permissions] prompt: " << shown.error() << '\n';
      settle(app, PromptAnswer::dismissed);
    }
  };
}

base::Status forget_permissions(platform::App& app) {
  auto& state = permission_state(app);
  // Held to the end: a write already under way finishes first and its file is then removed, while
  // a later write takes the rules as they are after the clearing.
  std::lock_guard writing(state.write_lock);
  {
    std::lock_guard lock(state.lock);
    state.rules.forget_all();
    // Keeps a later request from loading the old decisions if the file could not be removed.
    state.loaded = true;
  }
  auto path = permission_file(app);
  if (!path) return base::fail(path.error());
  std::error_code ec;
  std::filesystem::remove(*path, ec);
  // Removing a file that doesn't exist is no error, so signing out with nothing kept succeeds.
  if (ec) return base::fail("remove " + std::string(kPermissionFile), ec.message());
  // A write cut short leaves its temporary file, which holds decisions too.
  const std::string stale = path->stem().string() + ".tmp.";
  for (const auto& entry : std::filesystem::directory_iterator(path->parent_path(), ec))
    if (entry.path().filename().string().starts_with(stale)) {
      std::error_code gone;
      std::filesystem::remove(entry.path(), gone);
    }
  return {};
}

}  // namespace cinevo::shell::page
