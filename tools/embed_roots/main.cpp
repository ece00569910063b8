// Build-time embedder of the root certificates the HTTPS client trusts: reads PEM bundles and
// writes one generated C++ source holding every certificate in DER, with the hash of its subject
// name, sorted by that hash. At run time the client then decodes only the roots that a
// connection's chain names, instead of parsing the whole list before its first handshake.
//
//   embed_roots [--pem] --out FILE.cpp BUNDLE.pem...
//
// --pem also writes the bundles' text, as kBuiltinRoots and kBuiltinRootsSize, for benchmarks
// that hand the same list to curl directly.
#include "owner.hpp"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using quelta::Owner;

void free_bytes(unsigned char* bytes) {
  OPENSSL_free(bytes);
}

void free_infos(STACK_OF(X509_INFO) * infos) {
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
}

struct Root {
  unsigned long subject_hash;
  std::string der;
};

[[noreturn]] void fail(const std::string& message) {
  std::cerr << "embed_roots: " << message << "\n";
  std::exit(1);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    fail("cannot read " + path);
  }
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every certificate of the bundle; anything else in it (keys, revocation lists) the client would
// not use, so it is not carried.
void read_roots(const std::string& path, const std::string& text, std::vector<Root>& roots) {
  Owner<BIO, BIO_free> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  Owner<STACK_OF(X509_INFO), free_infos> infos(
      bio ? PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!infos) {
    fail(path + " is not a PEM bundle");
  }
  for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) {
    X509* cert = sk_X509_INFO_value(infos.get(), i)->x509;
    if (cert == nullptr) {
      continue;
    }
    int ok = 0;
    const unsigned long hash =
        X509_NAME_hash_ex(X509_get_subject_name(cert), nullptr, nullptr, &ok);
    unsigned char* der = nullptr;
    // With any trust settings the bundle gives the certificate.
    const int size = i2d_X509_AUX(cert, &der);
    Owner<unsigned char, free_bytes> owned(der);
    if (ok != 1 || size <= 0) {
      fail("cannot encode certificate " + std::to_string(i) + " of " + path);
    }
    roots.push_back({hash, std::string(reinterpret_cast<char*>(der), size)});
  }
}

void write_bytes(std::ostream& out, const std::string& bytes) {
  char hex[8];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(hex, sizeof hex, "0x%02x,", static_cast<unsigned char>(bytes[i]));
    out << hex << (i % 32 == 31 ? "\n" : "");
  }
  out << "\n";
}

} // namespace

int main(int argc, char** argv) {
  bool pem = false;
  std::string output;
  std::vector<std::string> inputs;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--pem") {
      pem = true;
    } else if (arg == "--out" && i + 1 < argc) {
      output = argv[++i];
    } else {
      inputs.push_back(arg);
    }
  }
  if (output.empty() || inputs.empty()) {
    fail("usage: embed_roots [--pem] --out FILE.cpp BUNDLE.pem...");
  }

  std::vector<Root> roots;
  std::string texts;
  for (const auto& path : inputs) {
    const std::string text = read_file(path);
    read_roots(path, text, roots);
    texts += text;
    texts += '\n';
  }
  if (roots.empty()) {
    fail("no certificate in the root bundle");
  }
  std::ranges::stable_sort(roots, {}, &Root::subject_hash);

  std::ostringstream out;
  out << "// Generated at build time by embed_roots; do not edit.\n"
         "#include \"tls_roots.hpp\"\n"
         "namespace quelta {\nnamespace {\n";
  for (std::size_t i = 0; i < roots.size(); ++i) {
    out << "constexpr unsigned char kRoot" << i << "[] = {\n";
    write_bytes(out, roots[i].der);
    out << "};\n";
  }
  out << "} // namespace\n"
         "extern const BuiltinRoot kBuiltinRootTable[] = {\n";
  for (std::size_t i = 0; i < roots.size(); ++i) {
    out << "  {0x" << std::hex << roots[i].subject_hash << std::dec << "ul, kRoot" << i
        << ", sizeof kRoot" << i << "},\n";
  }
  out << "};\n"
         "extern const std::size_t kBuiltinRootCount = "
      << roots.size() << ";\n";
  if (pem) {
    out << "extern const unsigned char kBuiltinRoots[] = {\n";
    write_bytes(out, texts);
    out << "};\nextern const std::size_t kBuiltinRootsSize = " << texts.size() << ";\n";
  }
  out << "} // namespace quelta\n";

  const std::string temporary = output + ".tmp";
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file << out.str();
    if (!file.flush()) {
      fail("cannot write " + temporary);
    }
  }
  if (std::rename(temporary.c_str(), output.c_str()) != 0) {
    fail("cannot write " + output);
  }
  return 0;
}
