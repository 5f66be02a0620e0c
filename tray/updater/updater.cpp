/*
 * Turns the updater's JSON settings into an Updater, asks the endpoints for a release manifest,
 * and fetches and verifies the package that manifest names. obtain_updater gathers settings,
 * version, name and arguments; check then produces an AvailableUpdate that carries its own copy of
 * what the later steps need. install_update works from that value alone: it streams the package
 * through download_update_to into a fresh folder and hands the verified file to install_file.
 * download_update is the in-memory alternative and writes no file. Failures travel back as Result
 * or Status values, and a step that fails stops the ones after it.
 */
#include "tray/updater/updater.h"

#include "base/text.h"
#include "base/url.h"
#include "platform/platform.h"
#include "tray/updater/io.h"

namespace cinevo::updater {
namespace {

using nlohmann::json;

const char* const insecure_endpoint =
    "The configured updater endpoint must use a secure protocol like `https`.";

// Replaces each occurrence in one pass from left to right. `from` must not be empty, since an
// empty match is found at every position and the loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Skipping past the inserted text keeps a value that itself contains `from` from being
    // expanded again, which could otherwise repeat forever.
    pos += to.size();
  }
}

// Only the header's own name is lowered, so `name` has to be passed in lower case or nothing will
// match.
bool has_header(const std::vector<http::Header>& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (base::ascii_lower(n) == name) return true;
  return false;
}

// The two defaults are added only where the caller has not set them, in whatever letter case: an
// extra header `Accept: text/plain` stays and no second `accept` joins it.
std::vector<http::Header> request_headers(const std::vector<http::Header>& extra,
                                          std::string_view accept, const std::string& agent) {
  std::vector<http::Header> headers = extra;
  if (!has_header(headers, "accept")) headers.emplace_back("accept", std::string(accept));
  if (!has_header(headers, "user-agent")) headers.emplace_back("user-agent", agent);
  return headers;
}

// Accepts the whole array or nothing: ["a", 1] fails rather than giving a list with just "a". An
// empty array is valid and gives an empty list. `name` serves only the error message.
base::Result<std::vector<std::string>> string_array(const json& value, const char* name) {
  const std::string bad = std::string("the updater setting `") + name + "` must be an array of strings";
  if (!value.is_array()) return base::fail(bad);
  std::vector<std::string> out;
  for (const auto& item : value) {
    if (!item.is_string()) return base::fail(bad);
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace

// Checks shape, not meaning: addresses and the key are taken as plain strings. `pubkey` is the one
// required setting; missing endpoints leave an empty list, which obtain_updater refuses earlier on
// its own. Settings that are absent keep the defaults of UpdaterSettings.
base::Result<UpdaterSettings> read_updater_settings(const json& settings) {
  if (!settings.is_object()) return base::fail("the updater settings must be an object");
  UpdaterSettings out;
  if (const auto it = settings.find("endpoints"); it != settings.end()) {
    auto endpoints = string_array(*it, "endpoints");
    if (!endpoints) return base::fail(endpoints.error());
    out.endpoints = std::move(*endpoints);
  }
  const auto pubkey = settings.find("pubkey");
  if (pubkey == settings.end() || !pubkey->is_string())
    return base::fail("the updater setting `pubkey` must be a string");
  out.pubkey = pubkey->get<std::string>();
  const auto windows = settings.find("windows");
  // A null `windows` counts as absent, whereas a null `installMode` or `installerArgs` inside it
  // is an error, because neither is then a string or an array.
  if (windows != settings.end() && !windows->is_null()) {
    if (!windows->is_object()) return base::fail("the updater setting `windows` must be an object");
    if (const auto mode = windows->find("installMode"); mode != windows->end()) {
      // A value that is not a string and a string that parse_install_mode does not know both end
      // as an empty optional, so one message covers the two cases.
      const auto parsed = mode->is_string() ? parse_install_mode(mode->get<std::string>())
                                            : std::nullopt;
      if (!parsed)
        return base::fail(
            "the updater setting `windows.installMode` must be \"basicUi\", \"quiet\" or "
            "\"passive\"");
      out.install_mode = *parsed;
    }
    if (const auto args = windows->find("installerArgs"); args != windows->end()) {
      auto list = string_array(*args, "windows.installerArgs");
      if (!list) return base::fail(list.error());
      out.installer_args = std::move(*list);
    }
  }
  return out;
}

// Endpoints are parsed here as templates, with their variables still in place, so a template must
// already be a valid address before anything is filled in. The first bad endpoint decides the
// error; an empty list passes.
base::Status validate_updater_settings(const json& settings) {
  auto parsed = read_updater_settings(settings);
  if (!parsed) return base::fail(parsed.error());
  for (const auto& endpoint : parsed->endpoints) {
    auto url = base::Url::parse(endpoint);
    if (!url) return base::fail(url.error());
    if (url->scheme() != "https") return base::fail(insecure_endpoint);
  }
  return {};
}

Updater::Updater(UpdaterSettings settings, std::string app_name, Version current,
                 std::vector<std::string> current_args, UpdaterOptions options)
    : settings_(std::move(settings)),
      app_name_(std::move(app_name)),
      current_(std::move(current)),
      current_args_(std::move(current_args)),
      options_(std::move(options)) {}

std::string Updater::user_agent() const { return "cinevo-updater/" + current_.text(); }

// Parses, fills in and parses again. The first parse settles which braces were encoded, and the
// second rejects an address that the inserted values have broken and normalises the rest.
base::Result<std::string> Updater::endpoint_url(const std::string& endpoint) const {
  auto parsed = base::Url::parse(endpoint);
  if (!parsed) return base::fail(parsed.error());
  std::string text = parsed->text();
  // `values` and `names` are matched by index, so both lists and the bound of 4 in the two loops
  // must change together.
  const std::string values[] = {current_.text(), options_.build.target, options_.build.arch,
                                bundle_type(options_.build)};
  const char* names[] = {"current_version", "target", "arch", "bundle_type"};
  // Normalising percent-encodes the braces of a template in some parts of an address.
  for (int i = 0; i < 4; ++i)
    replace_all(text, std::string("%7B%7B") + names[i] + "%7D%7D", values[i]);
  // Second pass for the parts where the braces stayed as written. With target `windows`, both
  // `%7B%7Btarget%7D%7D` and `{{target}}` become `windows`.
  for (int i = 0; i < 4; ++i) replace_all(text, std::string("{{") + names[i] + "}}", values[i]);
  auto again = base::Url::parse(text);
  if (!again) return base::fail(again.error());
  return again->text();
}

// Tries the endpoints in order until one gives a manifest that parses. That manifest is final: if
// it offers nothing newer, or decide_update fails on it, the remaining endpoints are not asked.
base::Result<std::optional<AvailableUpdate>> Updater::check() const {
  const auto headers = request_headers(options_.headers, "application/json", user_agent());
  std::optional<std::string> last_error;
  std::optional<ReleaseManifest> manifest;
  for (const auto& endpoint : settings_.endpoints) {
    auto url = endpoint_url(endpoint);
    // An address that cannot be built ends the whole check, unlike a failed request, which moves
    // on to the next endpoint.
    if (!url) return base::fail(url.error());
    http::Request request{*url, headers, options_.max_manifest_bytes, {}};
    auto response = io::http_get(request, options_.http);
    if (!response) {
      last_error = response.error();
      continue;
    }
    // Status 204 is a full answer meaning no update, so it ends the loop. It has to be tested
    // before the 2xx range, where its body would go to the manifest parser.
    if (response->status == 204) return std::optional<AvailableUpdate>();
    // A refused status leaves last_error alone. If the first endpoint fails to connect and the
    // second answers 404, the connection error is reported; if all answer 404, the general message
    // is.
    if (response->status < 200 || response->status > 299) continue;
    auto parsed = parse_manifest(response->body);
    if (!parsed) {
      last_error = parsed.error();
      continue;
    }
    manifest = std::move(*parsed);
    break;
  }
  if (!manifest)
    return base::fail(last_error.value_or("Could not fetch a valid release JSON from the remote"));

  auto entry = decide_update(*manifest, current_, platform_keys(options_.build));
  if (!entry) return base::fail(entry.error());
  // The outer result holds a failure, the inner optional the decision: an empty one means there is
  // nothing to install and is not an error.
  if (!*entry) return std::optional<AvailableUpdate>();

  AvailableUpdate update;
  update.version = manifest->version.text();
  update.current_version = current_.text();
  update.notes = manifest->notes;
  update.date = manifest->pub_date;
  update.download_url = (*entry)->url;
  update.signature = (*entry)->signature;
  update.pubkey = settings_.pubkey;
  update.install_mode = settings_.install_mode;
  update.installer_args = settings_.installer_args;
  update.app_name = app_name_;
  update.current_args = current_args_;
  update.user_agent = user_agent();
  update.options = options_;
  return std::optional<AvailableUpdate>(std::move(update));
}

base::Result<Updater> obtain_updater(const platform::App& app, UpdaterOptions options) {
  const auto& context = app.context();
  const json settings = context.plugins.contains("updater") ? context.plugins.at("updater")
                                                            : json::object();
  // Gives missing or empty endpoints their own message. Settings that are not an object, or
  // endpoints of another type, fall through to read_updater_settings, which names the fault.
  if (settings.is_object()) {
    const auto endpoints = settings.find("endpoints");
    if (endpoints == settings.end() || (endpoints->is_array() && endpoints->empty()))
      return base::fail("Updater does not have any endpoints set.");
  }
  auto parsed = read_updater_settings(settings);
  if (!parsed) return base::fail(parsed.error());
  auto current = parse_version(context.package.version);
  if (!current) return base::fail("current version", current.error());
  std::string name = context.product_name.empty() ? context.package.name : context.product_name;
  // A package name already set by the caller wins over the one from the configuration.
  if (options.install.package_name.empty()) options.install.package_name = context.package.name;
  // The program path is not passed on to the installer.
  const auto& all = app.args();
  // With no arguments at all, begin() + 1 would step past the end, so the range then starts at
  // end() and is empty.
  std::vector<std::string> args(all.empty() ? all.end() : all.begin() + 1, all.end());
  return Updater(std::move(*parsed), std::move(name), std::move(*current), std::move(args),
                 std::move(options));
}

base::Result<Updater> obtain_updater(const platform::App& app) {
  return obtain_updater(app, UpdaterOptions{});
}

base::Result<std::string> download_update(const AvailableUpdate& update,
                                          const http::ChunkCallback& on_chunk,
                                          const FinishedCallback& on_finished) {
  const auto headers =
      request_headers(update.options.headers, "application/octet-stream", update.user_agent);
  http::Request request{update.download_url, headers, update.options.max_package_bytes, on_chunk};
  auto response = io::http_get(request, update.options.http);
  if (!response) return base::fail(response.error());
  if (response->status < 200 || response->status > 299)
    return base::fail("Download request failed with status: " +
                      http::status_text(response->status, response->reason));
  // The callback marks the end of the transfer, not success: the signature is checked after it and
  // can still fail.
  if (on_finished) on_finished();
  if (auto st = io::verify_package(update.pubkey, update.signature, response->body); !st)
    return base::fail(st.error());
  // The body is a member of the result rather than a local variable, so without the move the whole
  // package would be copied.
  return std::move(response->body);
}

base::Result<std::filesystem::path> download_update_to(const AvailableUpdate& update,
                                                       const std::filesystem::path& file,
                                                       const http::ChunkCallback& on_chunk,
                                                       const FinishedCallback& on_finished) {
  // Key and signature are read first: a package that cannot verify is not fetched.
  auto started = io::start_verifier(update.pubkey, update.signature);
  if (!started) return base::fail(started.error());
  auto& verifier = *started;
  auto sink = PackageFile::create(file);
  if (!sink) return base::fail("write package", sink.error());
  const auto headers =
      request_headers(update.options.headers, "application/octet-stream", update.user_agent);
  http::Request request{update.download_url, headers, update.options.max_package_bytes, on_chunk};
  // Each piece goes to the verifier and to the file, so the package is read from the network once.
  // The lambda holds references to locals of this function and must not outlive this call.
  request.sink = [&](std::string_view piece) -> base::Status {
    verifier->update(piece);
    return sink->write(piece);
  };
  auto response = io::http_get(request, update.options.http);
  if (!response) return base::fail(response.error());
  if (response->status < 200 || response->status > 299)
    return base::fail("Download request failed with status: " +
                      http::status_text(response->status, response->reason));
  // Closing comes before on_finished and before the mapping below, so a write error that surfaces
  // only on close is reported and the legacy check reads a finished file.
  if (auto st = sink->close(); !st) return base::fail("write package", st.error());
  if (on_finished) on_finished();
  // A prehashed signature covers the hash built up piece by piece, so finish needs no further look
  // at the data.
  if (verifier->prehashed()) {
    if (auto st = verifier->finish(); !st) return base::fail(st.error());
  } else {
    // Legacy signatures cover the raw bytes: the written file is mapped, not read into memory.
    auto mapped = sink->map();
    if (!mapped) return base::fail("read package", mapped.error());
    if (auto st = verifier->finish_legacy(mapped->view()); !st) return base::fail(st.error());
  }
  return file;
}

base::Status install_update(platform::App& app, const AvailableUpdate& update,
                            const http::ChunkCallback& on_chunk,
                            const FinishedCallback& on_finished) {
  // Starts from the environment part in the options and lays the values of this update over it;
  // package_name, for example, stays as obtain_updater left it.
  InstallSettings settings = update.options.install;
  settings.app_name = update.app_name;
  settings.version = update.version;
  settings.mode = update.install_mode;
  settings.installer_args = update.installer_args;
  settings.current_args = update.current_args;
  // A copy that cannot install says so before it downloads anything.
  if (auto st = check_installable(settings); !st) return st;
  auto dir = make_update_dir(settings);
  if (!dir) return base::fail(dir.error());
  // The package streams into its owner-only folder while it is hashed; a failed download or
  // signature takes the folder with it, and nothing is run before the signature holds.
  auto file = download_update_to(update, *dir / (package_stem(settings) + ".download"), on_chunk,
                                 on_finished);
  if (!file) {
    std::error_code ignored;
    // The error_code overload does not throw on a file system error, so a folder that cannot be
    // removed does not hide the download error returned next.
    std::filesystem::remove_all(*dir, ignored);
    return base::fail(file.error());
  }
  return install_file(app, *dir, *file, settings);
}

}  // namespace cinevo::updater

namespace cinevo::updater {

// The path is kept beside the open file because map() opens the file again by path once writing is
// over.
base::Result<PackageFile> PackageFile::create(const std::filesystem::path& path) {
  auto file = files::NewFile::create(path);
  if (!file) return base::fail(file.error());
  return PackageFile(path, std::move(*file));
}

}  // namespace cinevo::updater
