#pragma once
// Update packages for the guard and install tests: the corpus written by update_packages.py into
// a temporary folder, a minisign key pair made by the real tool, and signature texts as the
// update manifest carries them (Base64 of the .minisig file).
#include <sodium.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/base/process.h"
#include "qv_config.h"
#include "support/fake_gateways/harness.h"

namespace qvtest {

inline std::vector<std::uint8_t> read_bytes(const fs::path& p) {
  const std::string s = read_text(p);
  return {s.begin(), s.end()};
}

inline std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// Runs a program to its end; true on exit code 0.
inline bool run(const std::string& program, const std::vector<std::string>& args) {
  qv::process::Command c;
  c.program = program;
  c.args = args;
  auto child = qv::process::spawn(c);
  if (!child) return false;
  const auto st = child.value().wait();
  return st && st->code == 0;
}

class UpdateCorpus {
 public:
  static constexpr const char* kVersion = "1.4.0";

  // One per test program: generating the 200,001-entry package takes a few seconds, so a
  // program that does not need it asks for the small corpus.
  static UpdateCorpus& get() {
    static UpdateCorpus c(false);
    return c;
  }
  static UpdateCorpus& small() {
    static UpdateCorpus c(true);
    return c;
  }

  fs::path file(const std::string& name) const { return dir_ / "pkg" / name; }
  std::vector<std::uint8_t> bytes(const std::string& name) const { return read_bytes(file(name)); }

  // The signature text for a file, with the given trusted comment; legacy: the non-prehashed form.
  std::string sign(const fs::path& f, const std::string& trusted, bool legacy = false) const {
    const fs::path sig = dir_ / "last.minisig";
    std::vector<std::string> args = {"-S", "-s", (dir_ / "key.sec").string(), "-m", f.string(), "-x", sig.string(),
                                     "-t", trusted};
    if (legacy) args.insert(args.begin() + 1, "-l");
    if (!run("minisign", args)) return {};
    return base64(read_text(sig));
  }
  bool verify(const fs::path& f, const std::string& signature_text) const {
    std::string raw(signature_text.size(), '\0');
    std::size_t len = 0;
    sodium_base642bin(reinterpret_cast<unsigned char*>(raw.data()), raw.size(), signature_text.data(),
                      signature_text.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL);
    raw.resize(len);
    write_file(dir_ / "check.minisig", raw);
    return run("minisign", {"-V", "-q", "-p", (dir_ / "key.pub").string(), "-m", f.string(), "-x",
                            (dir_ / "check.minisig").string()});
  }

  const fs::path& dir() const { return dir_; }

 private:
  explicit UpdateCorpus(bool small) {
    dir_ = tmp_.path();
    std::vector<std::string> args = {fs::path(QV_SOURCE_DIR) / "tests/support/update_packages.py", (dir_ / "pkg").string(),
                                     kVersion, std::string(qv::config::identifier)};
    if (small) args.push_back("--small");
    ok_ = run("/usr/bin/python3", args) &&
          run("minisign", {"-G", "-W", "-p", (dir_ / "key.pub").string(), "-s", (dir_ / "key.sec").string()});
    if (!ok_) std::abort();
  }
  TempDir tmp_;
  fs::path dir_;
  bool ok_ = false;
};

}  // namespace qvtest
