// ks_embedgen PAGE_DIR OUT_CPP OUT_BLOB
//
// Turns the built page into the table the program serves: every file Brotli-compressed, files
// with identical bytes sharing one block, a perfect hash over the request paths, the media type
// of each file, and the SHA-256 sources of the script files for the page security policy.
#include <brotli/encode.h>
#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "embedded.h"

namespace fs = std::filesystem;

namespace {

const char* mime_for(std::string ext) {
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::map<std::string, const char*> types = {
      {".html", "text/html"},        {".js", "text/javascript"},    {".mjs", "text/javascript"},
      {".css", "text/css"},          {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},         {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},         {".webp", "image/webp"},       {".ico", "image/x-icon"},
      {".ttf", "font/ttf"},          {".otf", "font/otf"},          {".woff", "font/woff"},
      {".woff2", "font/woff2"},      {".txt", "text/plain"},        {".wasm", "application/wasm"},
      {".map", "application/json"},  {".webmanifest", "application/manifest+json"}};
  auto it = types.find(ext);
  return it == types.end() ? "application/octet-stream" : it->second;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string brotli(const std::string& raw) {
  std::size_t out_size = BrotliEncoderMaxCompressedSize(raw.size());
  if (out_size == 0) out_size = raw.size() + 1024;
  std::string out(out_size, '\0');
  if (!BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                             reinterpret_cast<const uint8_t*>(raw.data()), &out_size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    std::cerr << "ks_embedgen: brotli failed\n";
    std::exit(1);
  }
  out.resize(out_size);
  return out;
}

std::string sha256_source(const std::string& raw) {
  GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(sum, reinterpret_cast<const guchar*>(raw.data()), raw.size());
  guint8 digest[32];
  gsize len = sizeof digest;
  g_checksum_get_digest(sum, digest, &len);
  g_checksum_free(sum);
  gchar* b64 = g_base64_encode(digest, len);
  std::string s = std::string("'sha256-") + b64 + "'";
  g_free(b64);
  return s;
}

std::string c_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') out += '\\', out += static_cast<char>(c);
    else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else out += static_cast<char>(c);
  }
  return out + "\"";
}

// Displacements so that every path lands in its own slot (hash and displace).
std::vector<std::uint32_t> perfect_hash(const std::vector<std::string>& keys,
                                        std::vector<std::size_t>& slot_of) {
  const std::size_t n = keys.size();
  std::vector<std::vector<std::size_t>> buckets(n);
  for (std::size_t i = 0; i < n; ++i)
    buckets[config::embedded::path_hash(keys[i], 0) % n].push_back(i);
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](auto a, auto b) { return buckets[a].size() > buckets[b].size(); });
  std::vector<std::uint32_t> disp(n, 0);
  std::vector<bool> taken(n, false);
  slot_of.assign(n, 0);
  for (std::size_t b : order) {
    if (buckets[b].empty()) continue;
    for (std::uint32_t d = 1;; ++d) {
      std::vector<std::size_t> slots;
      bool ok = true;
      for (std::size_t k : buckets[b]) {
        std::size_t s = config::embedded::path_hash(keys[k], d) % n;
        if (taken[s] || std::find(slots.begin(), slots.end(), s) != slots.end()) {
          ok = false;
          break;
        }
        slots.push_back(s);
      }
      if (!ok) continue;
      for (std::size_t j = 0; j < slots.size(); ++j) {
        taken[slots[j]] = true;
        slot_of[buckets[b][j]] = slots[j];
      }
      disp[b] = d;
      break;
    }
  }
  return disp;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: ks_embedgen PAGE_DIR OUT_CPP OUT_BLOB\n";
    return 2;
  }
  const fs::path root = argv[1];
  std::vector<fs::path> files;
  for (auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  if (files.empty()) {
    std::cerr << "ks_embedgen: no files in " << root << "\n";
    return 1;
  }

  struct Block {
    std::uint32_t offset, size, raw_size;
  };
  std::map<std::string, Block> blocks;  // raw bytes -> its block
  std::string blob;
  std::vector<std::string> keys;
  std::vector<Block> entry_block;
  std::vector<std::string> mimes;
  std::vector<std::string> hashes;
  for (auto& f : files) {
    std::string raw = read_all(f);
    std::string key = "/";
    key += fs::relative(f, root).generic_string();
    keys.push_back(std::move(key));
    mimes.push_back(mime_for(f.extension().string()));
    auto it = blocks.find(raw);
    if (it == blocks.end()) {
      std::string packed = brotli(raw);
      Block b{static_cast<std::uint32_t>(blob.size()), static_cast<std::uint32_t>(packed.size()),
              static_cast<std::uint32_t>(raw.size())};
      blob += packed;
      it = blocks.emplace(raw, b).first;
    }
    entry_block.push_back(it->second);
    if (f.extension() == ".js" || f.extension() == ".mjs") hashes.push_back(sha256_source(raw));
  }

  std::vector<std::size_t> slot_of;
  auto disp = perfect_hash(keys, slot_of);
  // The reader's lookup must find every path where the table puts it.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    auto d = disp[config::embedded::path_hash(keys[i], 0) % keys.size()];
    if (config::embedded::path_hash(keys[i], d) % keys.size() != slot_of[i]) {
      std::cerr << "ks_embedgen: the perfect hash misplaces " << keys[i] << "\n";
      return 1;
    }
  }
  std::vector<std::size_t> key_at(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) key_at[slot_of[i]] = i;

  std::ofstream(argv[3], std::ios::binary) << blob;

  std::ostringstream out;
  out << "// Generated by ks_embedgen from the built page. Do not edit.\n"
      << "#include \"embedded.h\"\n\n"
      << "__asm__(\".section .rodata\\n.balign 16\\n.global ks_page_blob\\n"
         ".type ks_page_blob, @object\\nks_page_blob:\\n.incbin \\\"";
  std::string blob_path = fs::absolute(argv[3]).string();
  if (blob_path.find_first_of("\"\\\n") != std::string::npos) {
    std::cerr << "ks_embedgen: the build folder's path has a quote or backslash\n";
    return 1;
  }
  out << blob_path;
  out << "\\\"\\n.byte 0\\n.previous\\n\");\n\n"
      << "namespace config::embedded {\n\n"
      << "const std::size_t kCount = " << keys.size() << ";\n\n"
      << "const Entry kEntries[] = {\n";
  for (std::size_t s = 0; s < keys.size(); ++s) {
    std::size_t i = key_at[s];
    out << "    {" << c_string(keys[i]) << ", " << entry_block[i].offset << ", "
        << entry_block[i].size << ", " << entry_block[i].raw_size << ", " << c_string(mimes[i])
        << "},\n";
  }
  out << "};\n\nconst std::uint32_t kDisplacements[] = {";
  for (std::size_t i = 0; i < disp.size(); ++i) out << (i ? ", " : "") << disp[i];
  out << "};\n\nconst std::size_t kScriptHashCount = " << hashes.size() << ";\n"
      << "const char* const kScriptHashes[] = {";
  for (auto& h : hashes) out << c_string(h) << ", ";
  out << "nullptr};\n\n}  // namespace config::embedded\n";
  std::ofstream(argv[2]) << out.str();
  return 0;
}
