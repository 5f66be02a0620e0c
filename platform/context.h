// The application context: build-time configuration, package information, embedded assets,
// the default window icon and the command-grant table. Built once and moved into the builder.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace cinevo::platform {

struct Icon {
  std::vector<std::uint8_t> png;  // PNG file bytes
};

struct PackageInfo {
  std::string name;         // executable and package name
  std::string version;      // semantic version text
  std::string description;
  std::string authors;
};

struct WindowDeclaration {
  std::string label;
  std::string url;
  std::string title;
  double width = 0;
  double height = 0;
  bool create = true;  // false: the platform does not create it from the configuration
};

// A file served as the application's own page; stored compressed (zlib) in the executable.
struct EmbeddedAsset {
  std::string mime_type;
  const unsigned char* data = nullptr;
  std::size_t compressed_size = 0;
  std::size_t size = 0;
};

struct CommandGrant {
  std::string command;   // "family:command" or "family:default"
  std::string window;    // the window label the grant applies to
  bool local_only = true;  // only the application's own pages may invoke it
};

struct AppContext {
  std::string product_name;
  std::string identifier;
  PackageInfo package;
  std::vector<WindowDeclaration> windows;
  nlohmann::json plugins = nlohmann::json::object();  // plug-in settings by plug-in name
  std::map<std::string, EmbeddedAsset> assets;        // by path, e.g. "/index.html"
  std::optional<Icon> default_window_icon;
  std::vector<CommandGrant> grants;
};

// Decompresses an embedded asset.
base::Result<std::string> asset_text(const EmbeddedAsset& asset);

}  // namespace cinevo::platform
