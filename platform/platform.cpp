#include "platform/platform.h"

#include "base/text.h"
#include "base/url.h"

namespace cinevo::platform {

Status WebView::ask_user(const std::string&, std::function<void(PromptAnswer)>) {
  return base::fail("ask", "this backend shows no prompts");
}

Status App::emit(const std::string& event, const Json& payload) {
  std::string text;
  try {
    text = payload.dump();
  } catch (const Json::exception& e) {
    return base::fail("emit", e.what());
  }
  std::vector<std::shared_ptr<Listener>> targets;
  {
    std::lock_guard lock(listeners_mutex_);
    auto [first, last] = listeners_.equal_range(event);
    for (auto it = first; it != last; ++it) targets.push_back(it->second);
  }
  // Called without the lock so a listener may listen or emit in turn.
  for (const auto& listener : targets) (*listener)(text);
  return {};
}

void App::listen(const std::string& event, Listener listener) {
  std::lock_guard lock(listeners_mutex_);
  listeners_.emplace(event, std::make_shared<Listener>(std::move(listener)));
}

Status App::open_url(const std::string& url) {
  const auto colon = url.find(':');
  const std::string scheme = base::ascii_lower(url.substr(0, colon == std::string::npos ? 0 : colon));
  // Pages can ask for any URL; only web and mail links leave the program.
  if (scheme == "mailto") return do_open_url(url);
  if (scheme != "http" && scheme != "https")
    return base::fail("open url", "scheme not allowed: " + scheme);
  auto parsed = base::Url::parse(url);
  if (!parsed) return base::fail("open url", parsed.error());
  return do_open_url(parsed->text());
}

}  // namespace cinevo::platform

#ifndef _WIN32
// The Windows backend reads its command line from the system instead.
#include "base/files.h"

namespace cinevo::platform {

std::vector<std::string> process_args() {
  std::vector<std::string> args;
  auto text = base::read_file("/proc/self/cmdline");
  if (!text) return args;
  std::string::size_type start = 0;
  while (start < text->size()) {
    const auto end = text->find('\0', start);
    args.push_back(text->substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return args;
}

}  // namespace cinevo::platform
#endif
