// Build step: compresses files with zlib and writes them out as embedded assets: a C++
// source defining one platform::EmbeddedAsset per file and a header declaring them.
// usage: embed OUT.cpp NAMESPACE (SYMBOL INPUT)...   (the header is OUT with .h)
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string mime_type(const std::filesystem::path& file) {
  const std::string ext = file.extension().string();
  if (ext == ".html") return "text/html";
  if (ext == ".js") return "text/javascript";
  if (ext == ".png") return "image/png";
  return "application/octet-stream";
}

bool write(const std::filesystem::path& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
  return static_cast<bool>(f);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || argc % 2 != 1) {
    std::cerr << "usage: embed OUT.cpp NAMESPACE (SYMBOL INPUT)...\n";
    return 2;
  }
  const std::filesystem::path out_cpp = argv[1];
  std::filesystem::path out_h = out_cpp;
  out_h.replace_extension(".h");
  const std::string ns = argv[2];

  std::ostringstream header;
  header << "// Generated at build time. Do not edit.\n#pragma once\n\n"
         << "#include \"platform/context.h\"\n\nnamespace " << ns << " {\n";
  std::ostringstream source;
  source << "// Generated at build time. Do not edit.\n#include \"" << out_h.filename().string()
         << "\"\n\nnamespace " << ns << " {\n";
  for (int i = 3; i + 1 < argc; i += 2) {
    const std::string symbol = argv[i];
    const std::filesystem::path input = argv[i + 1];
    std::ifstream in(input, std::ios::binary);
    if (!in) {
      std::cerr << "embed: cannot read " << input << '\n';
      return 1;
    }
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    uLongf len = compressBound(static_cast<uLong>(data.size()));
    std::vector<unsigned char> z(len);
    if (compress2(z.data(), &len, reinterpret_cast<const Bytef*>(data.data()),
                  static_cast<uLong>(data.size()), Z_BEST_COMPRESSION) != Z_OK) {
      std::cerr << "embed: compression failed\n";
      return 1;
    }
    header << "extern const ::cinevo::platform::EmbeddedAsset " << symbol << ";\n";
    source << "namespace {\nconst unsigned char " << symbol << "_data[] = {";
    for (uLongf k = 0; k < len; ++k)
      source << (k % 16 ? "" : "\n  ") << static_cast<int>(z[k]) << ',';
    source << "\n};\n}  // namespace\nconst ::cinevo::platform::EmbeddedAsset " << symbol << "{\""
           << mime_type(input) << "\", " << symbol << "_data, " << len << ", " << data.size()
           << "};\n";
  }
  header << "}  // namespace " << ns << '\n';
  source << "}  // namespace " << ns << '\n';
  return write(out_h, header.str()) && write(out_cpp, source.str()) ? 0 : 1;
}
