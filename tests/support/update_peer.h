#pragma once
// Real peers for the update client tests: the HTTPS server of update_server.py on 127.0.0.1 (with
// its own certificate authority), and minisign keys and signatures made by the minisign tool.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/process.h"
#include "fake_gateways/harness.h"
#include "support/base64.h"

namespace qvtest {

// byte[i] = i % 251, the update server's /pattern body.
inline void fill_pattern(std::uint64_t offset, char* out, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) out[k] = static_cast<char>((offset + k) % 251);
}

// Runs a command to its end; true when it exited with 0. `input` goes to its standard input.
inline bool run_tool(const std::vector<std::string>& argv, const std::string& input = {}) {
  qv::process::Command c;
  c.program = argv.front();
  c.args.assign(argv.begin() + 1, argv.end());
  c.in = qv::process::Stdio::Pipe;
  auto child = qv::process::spawn(c);
  if (!child) return false;
  if (!input.empty()) (void)!::write(child.value().stdin_fd(), input.data(), input.size());
  child.value().close_stdin();
  const auto st = child.value().wait();
  return st && st->code == 0;
}

// A minisign key pair without a password, made by the tool in a temporary folder.
class SigningKey {
 public:
  SigningKey() {
    if (!run_tool({"minisign", "-G", "-W", "-p", (dir_ / "key.pub").string(), "-s", (dir_ / "key.sec").string()}))
      std::abort();
  }
  // Base64 of the public-key file, the form the configuration holds.
  std::string pubkey() const { return base64(read_text(dir_ / "key.pub")); }
  std::string pub_file_text() const { return read_text(dir_ / "key.pub"); }

  // Base64 of the signature file for `data`, prehashed (the tool's default) or legacy.
  std::string sign(const std::string& data, const std::string& trusted_comment, bool legacy = false) const {
    write_file(dir_ / "data", data);
    std::vector<std::string> argv = {"minisign", "-S", "-s", (dir_ / "key.sec").string(), "-m",
                                     (dir_ / "data").string(), "-x", (dir_ / "data.sig").string(),
                                     "-t", trusted_comment};
    if (legacy) argv.push_back("-l");
    if (!run_tool(argv)) std::abort();
    std::filesystem::remove(dir_ / "data");
    return base64(read_text(dir_ / "data.sig"));
  }

  // The same for n bytes of the server's pattern, streamed to the tool (no file of that size).
  std::string sign_pattern(std::uint64_t n, const std::string& trusted_comment) const {
    qv::process::Command c;
    c.program = "minisign";
    c.args = {"-S", "-s", (dir_ / "key.sec").string(), "-m", "/dev/stdin", "-x", (dir_ / "pattern.sig").string(),
              "-t", trusted_comment};
    c.in = qv::process::Stdio::Pipe;
    auto child = qv::process::spawn(c);
    if (!child) std::abort();
    std::vector<char> buf(1 << 20);
    for (std::uint64_t off = 0; off < n;) {
      const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), n - off));
      fill_pattern(off, buf.data(), len);
      for (std::size_t w = 0; w < len;) {
        const auto k = ::write(child.value().stdin_fd(), buf.data() + w, len - w);
        if (k <= 0) std::abort();
        w += static_cast<std::size_t>(k);
      }
      off += len;
    }
    child.value().close_stdin();
    const auto st = child.value().wait();
    if (!st || st->code != 0) std::abort();
    return base64(read_text(dir_ / "pattern.sig"));
  }

  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
};

// update_server.py, started for one test and ended with it (its standard input closes).
class UpdateServer {
 public:
  UpdateServer() {
    qv::process::Command c;
    c.program = "/usr/bin/python3";
    c.args = {(std::filesystem::path(QV_SOURCE_DIR) / "tests/support/update_server.py").string(), dir_.path().string()};
    c.in = c.out = qv::process::Stdio::Pipe;
    c.own_process_group = true;
    auto child = qv::process::spawn(c);
    if (!child) std::abort();
    child_ = std::move(child).value();
    const int fd = child_.take_stdout();
    std::string line;
    char ch;
    while (::read(fd, &ch, 1) == 1 && ch != '\n') line += ch;
    ::close(fd);
    const auto info = nlohmann::json::parse(line, nullptr, false);
    if (!info.is_object()) std::abort();
    port_ = info["port"];
    other_port_ = info["other_port"];
    ca_ = info["ca"].get<std::string>();
  }
  ~UpdateServer() {
    child_.close_stdin();
    if (!wait_for([this] { auto r = child_.try_wait(); return !r || r.value().has_value(); }, std::chrono::seconds(3)))
      child_.kill();
    child_.wait();
  }
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  // An address on the server whose certificate the client is given to trust.
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  // The same routes behind a certificate of another authority.
  std::string other_url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(other_port_) + path;
  }
  const std::filesystem::path& ca_file() const { return ca_; }

  void put_file(const std::string& name, const std::string& body) const { write_file(dir_ / "files" / name, body); }

  // Requests so far: {"path": ..., "accept": ...} each.
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(read_text(dir_ / "requests.log"));
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

 private:
  TempDir dir_;
  qv::process::Child child_;
  int port_ = 0, other_port_ = 0;
  std::filesystem::path ca_;
};

}  // namespace qvtest
