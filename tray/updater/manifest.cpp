#include "tray/updater/manifest.h"

#include <set>

#ifdef _WIN32
#include <windows.h>

#include <filesystem>
#endif

#include <nlohmann/json.hpp>

#include "base/url.h"
#include "tray/updater/rfc3339.h"
#include "tray/updater/text.h"

namespace cinevo::updater {
namespace {

using nlohmann::json;

struct DuplicateMember {
  std::string key;
};

base::Result<ReleaseManifest> invalid(const std::string& why) {
  return base::fail("invalid release manifest: " + why);
}

std::string ticked(std::string_view name) { return "`" + detail::shorten(name) + "`"; }

// Absent and null read as nothing; any type but a string is an error.
base::Result<std::optional<std::string>> optional_string(const json& object,
                                                         const std::string& member,
                                                         const std::string& where) {
  const auto it = object.find(member);
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return base::fail(where + ticked(member) + " must be a string");
  return std::optional<std::string>(it->get<std::string>());
}

base::Status check_url(const std::string& url, const std::string& where) {
  auto parsed = base::Url::parse(url);
  if (!parsed) return base::fail(where + "`url` is not a valid URL: " + parsed.error());
  return {};
}

base::Result<ReleasePlatformEntry> read_entry(const std::string& key, const json& value) {
  const std::string where = "in platform " + ticked(key) + ": ";
  if (!value.is_object()) return base::fail(where + "the entry must be an object");
  auto url = optional_string(value, "url", where);
  if (!url) return base::fail(url.error());
  if (!*url) return base::fail(where + "missing member `url`");
  auto signature = optional_string(value, "signature", where);
  if (!signature) return base::fail(signature.error());
  if (!*signature) return base::fail(where + "missing member `signature`");
  if (auto st = check_url(**url, where); !st) return base::fail(st.error());
  return ReleasePlatformEntry{std::move(**url), std::move(**signature)};
}

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

#ifdef _WIN32
std::wstring registry_text(const std::wstring& key, const wchar_t* name) {
  DWORD size = 0;
  if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name, RRF_RT_REG_SZ, nullptr, nullptr,
                   &size) != ERROR_SUCCESS || size == 0)
    return {};
  std::wstring out(size / sizeof(wchar_t), L'\0');
  if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name, RRF_RT_REG_SZ, nullptr, out.data(),
                   &size) != ERROR_SUCCESS)
    return {};
  out.resize(wcsnlen(out.c_str(), out.size()));
  return out;
}

// One program file goes into both installers, so the kind is what the installer noted, and
// only for the copy in the folder it installed.
std::string installed_kind() {
  const std::wstring key = L"Software\\" CINEVO_UPDATER_IDENTIFIER_W;
  const std::wstring kind = registry_text(key, L"Installer");
  if (kind != L"nsis" && kind != L"msi") return {};
  std::wstring dir = registry_text(key, L"InstallDir");
  // The MSI notes the folder with a trailing separator, which the file calls refuse.
  while (dir.size() > 3 && (dir.back() == L'\\' || dir.back() == L'/')) dir.pop_back();
  std::wstring exe(32768, L'\0');
  exe.resize(GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size())));
  std::error_code ec;
  if (dir.empty() || exe.empty() ||
      !std::filesystem::equivalent(std::filesystem::path(exe).parent_path(), dir, ec))
    return {};
  return kind == L"nsis" ? "nsis" : "msi";
}
#endif

}  // namespace

BuildTarget BuildTarget::current() {
  std::string installer = CINEVO_UPDATER_INSTALLER;
#ifdef _WIN32
  if (installer.empty()) installer = installed_kind();
#endif
  return BuildTarget{CINEVO_UPDATER_TARGET, CINEVO_UPDATER_ARCH, std::move(installer)};
}

std::vector<std::string> platform_keys(const BuildTarget& build) {
  const std::string base = build.target + "-" + build.arch;
  if (build.installer.empty()) return {base};
  return {base + "-" + build.installer, base};
}

std::string bundle_type(const BuildTarget& build) {
  return build.installer.empty() ? "unknown" : build.installer;
}

base::Result<ReleaseManifest> parse_manifest(std::string_view json_text) {
  json doc;
  try {
    // One set of seen keys per open object.
    std::vector<std::set<std::string>> open;
    const json::parser_callback_t callback = [&open](int, json::parse_event_t event,
                                                     json& parsed) {
      switch (event) {
        case json::parse_event_t::object_start:
          open.emplace_back();
          break;
        case json::parse_event_t::object_end:
          open.pop_back();
          break;
        case json::parse_event_t::key: {
          std::string key = parsed.get<std::string>();
          if (!open.back().insert(key).second) throw DuplicateMember{std::move(key)};
          break;
        }
        default:
          break;
      }
      return true;
    };
    doc = json::parse(json_text.begin(), json_text.end(), callback);
  } catch (const DuplicateMember& dup) {
    return invalid("member " + ticked(dup.key) + " is given twice");
  } catch (const json::exception& e) {
    return base::fail(e.what());
  }

  if (!doc.is_object()) return invalid("expected a JSON object");
  ReleaseManifest m;

  auto version = optional_string(doc, "version", "");
  if (!version) return invalid(version.error());
  if (!*version) return invalid("missing member `version`");
  std::string_view v = **version;
  while (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  auto parsed = parse_version(v);
  if (!parsed) return invalid(parsed.error());
  m.version = std::move(*parsed);

  auto notes = optional_string(doc, "notes", "");
  if (!notes) return invalid(notes.error());
  m.notes = std::move(*notes);

  auto pub_date = optional_string(doc, "pub_date", "");
  if (!pub_date) return invalid(pub_date.error());
  if (*pub_date && !is_rfc3339_date_time(**pub_date))
    return invalid("`pub_date` is not an RFC 3339 date-time: " + ticked(**pub_date));
  m.pub_date = std::move(*pub_date);

  auto url = optional_string(doc, "url", "");
  if (!url) return invalid(url.error());
  if (*url) {
    if (auto st = check_url(**url, ""); !st) return invalid(st.error());
  }
  m.url = std::move(*url);
  auto signature = optional_string(doc, "signature", "");
  if (!signature) return invalid(signature.error());
  m.signature = std::move(*signature);

  const auto platforms = doc.find("platforms");
  if (platforms != doc.end() && !platforms->is_null()) {
    if (!platforms->is_object()) return invalid("`platforms` must be an object or null");
    std::map<std::string, ReleasePlatformEntry> entries;
    for (const auto& [key, value] : platforms->items()) {
      auto entry = read_entry(key, value);
      if (!entry) return invalid(entry.error());
      entries.emplace(key, std::move(*entry));
    }
    m.platforms = std::move(entries);
  } else {
    if (!m.url) return base::fail("the `url` field was not set on the updater response");
    if (!m.signature)
      return base::fail("the `signature` field was not set on the updater response");
  }
  return m;
}

base::Result<ReleasePlatformEntry> select_entry(const ReleaseManifest& manifest,
                                                const std::vector<std::string>& keys) {
  for (const auto& key : keys) {
    if (manifest.platforms) {
      const auto it = manifest.platforms->find(key);
      if (it != manifest.platforms->end()) return it->second;
    } else if (manifest.url && manifest.signature) {
      return ReleasePlatformEntry{*manifest.url, *manifest.signature};
    }
  }
  std::string list = "[";
  for (std::size_t i = 0; i < keys.size(); ++i) list += (i ? ", " : "") + json_string(keys[i]);
  list += "]";
  return base::fail("None of the fallback platforms `" + list +
                    "` were found in the response `platforms` object");
}

base::Result<std::optional<ReleasePlatformEntry>> decide_update(
    const ReleaseManifest& manifest, const Version& current,
    const std::vector<std::string>& keys) {
  auto entry = select_entry(manifest, keys);
  if (!entry) return base::fail(entry.error());
  if (manifest.version > current) return std::optional<ReleasePlatformEntry>(std::move(*entry));
  return std::optional<ReleasePlatformEntry>();
}

}  // namespace cinevo::updater
