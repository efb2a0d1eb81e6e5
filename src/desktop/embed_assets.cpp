// Build-time tool: turns the front-end folder into one C++ source, so the
// program serves its page from memory and needs no files beside it.
//   embed_assets OUT.cpp ROOT FILE...   (FILE paths relative to ROOT, "/"-separated)
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: embed_assets OUT.cpp ROOT FILE...\n");
    return 2;
  }
  const std::string out = argv[1];
  const std::string root = argv[2];
  std::ostringstream src;
  src << "// Generated from frontend/ at build time; do not edit.\n"
         "#include \"desktop/assets.hpp\"\n\nnamespace tq::desktop {\nnamespace {\n";
  std::vector<std::pair<std::string, size_t>> entries;
  for (int i = 3; i < argc; ++i) {
    const std::string rel = argv[i];
    std::ifstream in(root + "/" + rel, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "embed_assets: cannot read %s/%s\n", root.c_str(), rel.c_str());
      return 1;
    }
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    src << "const unsigned char kAsset" << entries.size() << "[] = {";
    for (size_t k = 0; k < data.size(); ++k) {
      if (k % 40 == 0) src << "\n";
      src << static_cast<unsigned>(static_cast<unsigned char>(data[k])) << ',';
    }
    src << "0};\n";
    entries.emplace_back(rel, data.size());
  }
  src << "const EmbeddedFile kFiles[] = {\n";
  for (size_t k = 0; k < entries.size(); ++k) {
    src << "    {\"/" << entries[k].first << "\", std::string_view(reinterpret_cast<const char*>(kAsset" << k
        << "), " << entries[k].second << ")},\n";
  }
  if (entries.empty()) src << "    {\"\", {}},\n";
  src << "};\n}  // namespace\n\nstd::span<const EmbeddedFile> EmbeddedFiles() { return {kFiles, "
      << entries.size() << "}; }\n\n}  // namespace tq::desktop\n";
  const std::string text = src.str();
  {
    std::ifstream old(out, std::ios::binary);
    if (old) {
      std::string prev((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
      if (prev == text) return 0;
    }
  }
  std::ofstream o(out, std::ios::binary | std::ios::trunc);
  o << text;
  return o ? 0 : 1;
}
