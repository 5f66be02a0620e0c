/*
 * Turns a download request into an exclusively created empty file in the downloads folder and
 * later reports how the download ended. On a request the hook derives a plain name from the
 * engine's proposal or the URL, tries it and then numbered variants until one can be created, and
 * gives that path to the engine. The reservation set remembers which paths were created this way,
 * so a failed download removes a file only if its path is still held. A finish event that carries
 * a path ends any hold on it before the notification goes out.
 */
#include "shell/page/downloads.h"

#include <cstdlib>

#include "base/files.h"
#include "base/text.h"

namespace cinevo::shell::page {
namespace {

namespace fs = std::filesystem;

// Room for the longest conflict suffix, " (9999)", within the usual 255-byte name limit.
constexpr std::size_t kMaxNameBytes = 255 - 7;
// Longer endings after the last dot are not kept as an extension when shortening.
constexpr std::size_t kMaxKeptExtension = 32;

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Cuts `s` to at most `bytes` without splitting a UTF-8 sequence.
std::string cut_utf8(std::string_view s, std::size_t bytes) {
  if (s.size() <= bytes) return std::string(s);
  // The byte at `end` is the first one dropped. While it is a continuation byte the cut lies
  // inside a character, so it moves back to that character's first byte: "aé" (3 bytes) cut at 2
  // becomes "a".
  std::size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end));
}

// The path of a URL as written: from the end of the authority to the query or fragment.
std::string_view url_path(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme_end + 3);
  const auto authority_end = rest.find_first_of("/?#");
  // When "?" or "#" comes before the first slash there is no path, and a slash inside the query
  // must not be taken for one.
  if (authority_end == std::string_view::npos || rest[authority_end] != '/') return {};
  rest.remove_prefix(authority_end);
  return rest.substr(0, rest.find_first_of("?#"));
}

std::string_view last_segment(std::string_view path) {
  const auto slash = path.rfind('/');
  // A path that ends in a slash gives an empty segment, which sends download_name on to its
  // default.
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string plain_file_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    // Replacing both kinds of slash leaves a single path component, so "a/b" becomes "a_b". Bytes
    // from 0x80 up pass unchanged, which keeps UTF-8 text whole.
    out.push_back(c == '/' || c == '\\' || is_control(u) ? '_' : c);
  }
  // A leading dot would hide the file; "." and ".." are no names at all.
  out.erase(0, out.find_first_not_of('.'));
  if (out.size() > kMaxNameBytes) {
    const auto dot = out.rfind('.');
    // The extension is set aside before the cut and its length taken off the limit: a 300-byte
    // ASCII name ending in ".zip" keeps 244 bytes of stem plus 4 of extension, 248 in all.
    const std::string ext =
        (dot != std::string::npos && dot > 0 && out.size() - dot <= kMaxKeptExtension)
            ? out.substr(dot)
            : std::string();
    out = cut_utf8(std::string_view(out).substr(0, out.size() - ext.size()),
                   kMaxNameBytes - ext.size()) +
          ext;
  }
  // A name made only of dots ends up here, because the search above finds nothing and the erase
  // then removes the whole string.
  if (out.empty()) return std::string(kDefaultDownloadName);
  return out;
}

std::string download_name(const fs::path& proposed, std::string_view url) {
  if (const std::string engine = proposed.filename().string(); !engine.empty())
    return plain_file_name(engine);
  if (const auto segment = last_segment(url_path(url)); !segment.empty())
    return plain_file_name(segment);
  return std::string(kDefaultDownloadName);
}

fs::path conflict_path(const fs::path& candidate, int counter) {
  const fs::path parent = candidate.has_parent_path() ? candidate.parent_path() : fs::path(".");
  // Only the last extension is split off, so "a.tar.gz" with counter 1 becomes "a.tar (1).gz".
  std::string stem = candidate.stem().string();
  if (stem.empty() || !base::valid_utf8(stem)) stem = std::string(kDefaultDownloadName);
  std::string ext = candidate.extension().string();
  if (!base::valid_utf8(ext)) ext.clear();
  return parent / (stem + " (" + std::to_string(counter) + ")" + ext);
}

fs::path downloads_folder(platform::App& app) {
  if (auto dir = app.downloads_dir(); dir && !dir->empty()) return *dir;
  // An empty HOME counts as unset; otherwise the result would be a relative path.
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / "Downloads";
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return (ec ? fs::path(".") : cwd) / "Downloads";
}

base::Result<bool> DownloadReservations::reserve(const fs::path& path) {
  // One lock spans the lookup, the creation and the insert, so another thread cannot see the new
  // file's name as not held.
  std::lock_guard lock(mutex_);
  // A held name is refused even if its file has meanwhile disappeared from the disk.
  if (held_.contains(path)) return false;
  // Exclusive creation also refuses a dangling link: nothing is written through a link.
  auto created = base::create_new_file(path);
  if (created && *created) held_.insert(path);
  return created;
}

bool DownloadReservations::holds(const fs::path& path) const {
  std::lock_guard lock(mutex_);
  return held_.contains(path);
}

void DownloadReservations::release(const fs::path& path) {
  std::lock_guard lock(mutex_);
  held_.erase(path);
}

base::Result<fs::path> reserve_download_path(DownloadReservations& reservations,
                                             const fs::path& dir, const fs::path& proposed,
                                             std::string_view url) {
  (void)base::create_dirs(dir, 0755);
  const std::string name = download_name(proposed, url);
  const fs::path candidate = dir / name;
  // Counter 0 is the plain name. Each later name is built from the original candidate, not from
  // the previous try, so "a (1).txt" is followed by "a (2).txt" and suffixes never pile up.
  for (int counter = 0; counter <= kMaxConflictCounter; ++counter) {
    const fs::path path = counter == 0 ? candidate : conflict_path(candidate, counter);
    auto reserved = reservations.reserve(path);
    // A folder that refuses a new file for another reason than the name refuses them all.
    if (!reserved) return base::fail("reserve " + path.string(), reserved.error());
    if (*reserved) return path;
  }
  return base::fail("reserve " + name, "every name is taken");
}

base::Result<fs::path> download_destination(platform::App& app, DownloadReservations& reservations,
                                            const fs::path& proposed, std::string_view url) {
  return reserve_download_path(reservations, downloads_folder(app), proposed, url);
}

std::string notification_name(const std::optional<fs::path>& path) {
  if (!path) return std::string(kUnnamedDownload);
  const std::string name = path->filename().string();
  if (name.empty() || !base::valid_utf8(name)) return std::string(kUnnamedDownload);
  return name;
}

platform::DownloadHook download_hook(const std::shared_ptr<platform::App>& app, std::string title) {
  // Copies of the returned hook share this one set, so a request and its finish event see the same
  // reservations.
  auto reservations = std::make_shared<DownloadReservations>();
  // The hook must not keep the application alive. Once the application is gone, events are
  // answered with cancel.
  std::weak_ptr<platform::App> weak = app;
  return [weak, reservations, title = std::move(title)](
             platform::WebView&, platform::DownloadEvent& event) -> platform::Decision {
    auto app = weak.lock();
    if (!app) return platform::Decision::cancel;
    const std::string failed = title + " download failed";
    if (event.kind == platform::DownloadEvent::Kind::requested) {
      auto destination = download_destination(*app, *reservations, event.destination, event.url);
      if (!destination) {
        // Handing the engine an existing file would cost the user that file.
        (void)app->notify(failed,
                          "Could not download " + download_name(event.destination, event.url));
        return platform::Decision::cancel;
      }
      event.destination = *destination;
      event.reserved = true;
      return platform::Decision::allow;
    }

    const std::string name = notification_name(event.path);
    if (!event.success) {
      // Whatever is left under a reserved name is the program's own: an empty placeholder or a
      // partial file.
      if (event.path && reservations->holds(*event.path)) {
        std::error_code ec;
        // The file goes before the hold does. In the reverse order another request could reserve
        // the freed name and lose its new file to this removal.
        fs::remove(*event.path, ec);
        reservations->release(*event.path);
      }
      (void)app->notify(failed, "Could not download " + name);
      return platform::Decision::allow;
    }
    // Stays empty when the engine reports no path, as there is then no file to show.
    std::function<void()> reveal;
    if (event.path) {
      // The hold is no longer needed: the saved file itself now makes exclusive creation fail for
      // this name.
      reservations->release(*event.path);
      // The action may run long after this event, so it copies the path and looks the application
      // up again.
      reveal = [weak, file = *event.path] {
        if (auto a = weak.lock()) (void)a->show_in_file_manager(file);
      };
    }
    (void)app->notify_with_action(title + " download complete", name + " saved to Downloads",
                                  std::move(reveal));
    return platform::Decision::allow;
  };
}

void install_download_hook(platform::WindowConfig& config,
                           const std::shared_ptr<platform::App>& app, std::string title) {
  config.on_download = download_hook(app, std::move(title));
}

}  // namespace cinevo::shell::page
