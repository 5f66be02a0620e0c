// Build step: compresses files with zlib and writes them out as a C++ source of byte arrays.
// usage: embed OUT.cpp NAMESPACE (SYMBOL INPUT)...
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 5) {
    std::cerr << "usage: embed OUT.cpp NAMESPACE (SYMBOL INPUT)...\n";
    return 2;
  }
  std::ostringstream out;
  out << "// Generated at build time. Do not edit.\n#include <cstddef>\n\nnamespace " << argv[2]
      << " {\n";
  for (int i = 3; i + 1 < argc; i += 2) {
    const std::string symbol = argv[i];
    std::ifstream in(argv[i + 1], std::ios::binary);
    if (!in) {
      std::cerr << "embed: cannot read " << argv[i + 1] << '\n';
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
    out << "extern const unsigned char " << symbol << "[] = {";
    for (uLongf k = 0; k < len; ++k) out << (k % 16 ? "" : "\n  ") << static_cast<int>(z[k]) << ',';
    out << "\n};\nextern const std::size_t " << symbol << "_compressed_size = " << len
        << ";\nextern const std::size_t " << symbol << "_size = " << data.size() << ";\n";
  }
  out << "}  // namespace " << argv[2] << '\n';
  std::ofstream f(argv[1], std::ios::binary);
  f << out.str();
  return f ? 0 : 1;
}
