// Build-time packer: compresses the page's build output with Brotli and writes it, together with
// the tray images, the window icon's pixels, the page-side bridge script and its CSP hash
// source, as one generated C++ source of constant data.
//
//   pack_assets --dist DIR --bridge FILE --tray-idle PNG --tray-dim PNG --tray-bright PNG
//               --window-icon PNG --out FILE.cpp
#include <brotli/encode.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;

[[noreturn]] void fail(const std::string& message) {
  std::cerr << "pack_assets: " << message << "\n";
  std::exit(1);
}

Bytes read_file(const fs::path& path, const std::string& what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    fail("missing file: " + path.string() + " (" + what + ")");
  }
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

Bytes brotli(const Bytes& input) {
  std::size_t size = BrotliEncoderMaxCompressedSize(input.size());
  Bytes out(size == 0 ? input.size() + 1024 : size);
  size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, 22, BROTLI_MODE_GENERIC, input.size(),
                             input.data(), &size, out.data())) {
    fail("brotli compression failed");
  }
  out.resize(size);
  return out;
}

std::string sha256_source(const Bytes& text) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, text.data(), text.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

// The 32 x 32 icon as straight RGBA rows, top to bottom.
Bytes decode_window_icon(const fs::path& path) {
  read_file(path, "the window icon");
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path.c_str(), &error);
  if (!pixbuf) {
    std::string text = error ? error->message : "unknown error";
    g_clear_error(&error);
    fail("cannot decode " + path.string() + ": " + text);
  }
  if (gdk_pixbuf_get_width(pixbuf) != 32 || gdk_pixbuf_get_height(pixbuf) != 32 ||
      gdk_pixbuf_get_bits_per_sample(pixbuf) != 8) {
    g_object_unref(pixbuf);
    fail(path.string() + " must be a 32 x 32 image with 8 bits per channel");
  }
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
  g_object_unref(pixbuf);
  Bytes out;
  out.reserve(32 * 32 * 4);
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  for (int row = 0; row < 32; ++row) {
    out.insert(out.end(), pixels + row * stride, pixels + row * stride + 32 * 4);
  }
  g_object_unref(rgba);
  return out;
}

void write_bytes(std::ostream& out, const std::string& name, const Bytes& bytes) {
  out << "alignas(16) const std::uint8_t " << name << "[] = {";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 24 == 0) {
      out << "\n";
    }
    out << static_cast<unsigned>(bytes[i]) << ',';
  }
  if (bytes.empty()) {
    out << "0";
  }
  out << "\n};\n";
}

std::string cpp_string(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n\"\n\"";
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

} // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i + 1 < argc; i += 2) {
    args[argv[i]] = argv[i + 1];
  }
  for (const char* key : {"--dist", "--bridge", "--tray-idle", "--tray-dim", "--tray-bright",
                          "--window-icon", "--out"}) {
    if (!args.contains(key)) {
      fail(std::string("missing argument ") + key);
    }
  }
  if (sodium_init() < 0) {
    fail("libsodium cannot start");
  }

  const fs::path dist = args["--dist"];
  const fs::path index = dist / "index.html";
  if (!fs::is_regular_file(index)) {
    fail("missing file: " + index.string() +
         " (the page's build output: run `npm run build` in web/)");
  }
  std::map<std::string, Bytes> files; // asset path -> contents, ordered by path
  for (const auto& entry : fs::recursive_directory_iterator(dist)) {
    if (!entry.is_regular_file()) {
      continue;
    }
    std::string rel = "/" + fs::relative(entry.path(), dist).generic_string();
    if (rel != "/index.html" && !rel.starts_with("/assets/")) {
      continue;
    }
    files[rel] = read_file(entry.path(), "page asset");
  }

  const Bytes bridge = read_file(args["--bridge"], "the page-side bridge script");
  const Bytes idle = read_file(args["--tray-idle"], "tray image");
  const Bytes dim = read_file(args["--tray-dim"], "tray image");
  const Bytes bright = read_file(args["--tray-bright"], "tray image");
  const Bytes icon = decode_window_icon(args["--window-icon"]);

  std::ostringstream out;
  out << "// Generated by tools/pack_assets. Do not edit.\n"
         "#include \"shell/embedded.hpp\"\n\n"
         "namespace quelta::embedded {\nnamespace {\n";
  std::size_t stored = 0;
  std::size_t decoded = 0;
  int n = 0;
  for (const auto& [path, bytes] : files) {
    Bytes stream = brotli(bytes);
    stored += stream.size();
    decoded += bytes.size();
    write_bytes(out, "file" + std::to_string(n++), stream);
  }
  write_bytes(out, "tray_idle", idle);
  write_bytes(out, "tray_dim", dim);
  write_bytes(out, "tray_bright", bright);
  write_bytes(out, "window_icon", icon);
  out << "} // namespace\n\n";

  out << "const File kWebFiles[] = {\n";
  n = 0;
  for (const auto& [path, bytes] : files) {
    out << "  {" << cpp_string(path) << ", {file" << n << ", sizeof file" << n << "}, "
        << bytes.size() << "},\n";
    ++n;
  }
  out << "};\n"
      << "const std::size_t kWebFileCount = " << files.size() << ";\n"
      << "const std::string_view kScriptHashSource = " << cpp_string(sha256_source(bridge)) << ";\n"
      << "const std::string_view kBridgeScript = "
      << cpp_string(std::string(bridge.begin(), bridge.end())) << ";\n"
      << "const std::span<const std::uint8_t> kTrayIconIdle{tray_idle, sizeof tray_idle};\n"
      << "const std::span<const std::uint8_t> kTrayIconPulseDim{tray_dim, sizeof tray_dim};\n"
      << "const std::span<const std::uint8_t> kTrayIconPulseBright{tray_bright, "
         "sizeof tray_bright};\n"
      << "const std::span<const std::uint8_t> kWindowIconRgba{window_icon, sizeof window_icon};\n"
      << "} // namespace quelta::embedded\n";

  // Write only when changed, so that an unchanged page does not rebuild the program.
  const fs::path target = args["--out"];
  std::string text = out.str();
  {
    std::ifstream old(target, std::ios::binary);
    std::string previous((std::istreambuf_iterator<char>(old)), {});
    if (old && previous == text) {
      return 0;
    }
  }
  fs::create_directories(target.parent_path());
  fs::path tmp = target;
  tmp += ".tmp";
  {
    std::ofstream file(tmp, std::ios::binary | std::ios::trunc);
    file << text;
    if (!file) {
      fail("cannot write " + tmp.string());
    }
  }
  fs::rename(tmp, target);
  std::cout << "pack_assets: " << files.size() << " files, " << stored << " stored bytes for "
            << decoded << " decoded\n";
  return 0;
}
