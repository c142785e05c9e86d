#pragma once
// The update client: the manifest request, the package request and the signature check, over
// HTTPS with libcurl. Certificates are always verified and only https addresses are used, for
// the endpoints, the package and every redirect.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/update/minisign.h"
#include "core/base/result.h"
#include "core/update/manifest.h"

namespace qv::update_client {

using Bytes = std::vector<std::uint8_t>;

struct Config {
  std::vector<std::string> endpoints;  // tried in order; may hold the {{...}} placeholders
  std::string pubkey;                  // Base64 of a minisign public-key file
  // Certificates trusted in addition to the system store (PEM); empty for none. Only the build
  // setting fills it, never anything a user could set at run time.
  std::filesystem::path extra_ca_file;
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};   // each manifest request, whole
  std::vector<std::pair<std::string, std::string>> headers;      // sent with every request
  Target target;
};

struct Update {
  std::string version;  // canonical text of the offered version
  std::optional<std::string> notes;
  std::string signature;     // the manifest's signature text
  std::string download_url;  // https
  std::optional<std::chrono::seconds> timeout;  // the package request's limit; the client's when absent
};

class Client {
 public:
  const Config& config() const { return config_; }

 private:
  friend Result<Client> build(Config config);
  friend Result<std::optional<struct Update>> check(const Client&, std::string_view);
  friend Result<std::vector<std::uint8_t>> download(const Client&, const struct Update&, const struct DownloadOptions&);
  Config config_;
  std::string ca_blob_;  // system store plus the extra certificates; empty: the library's default
};

// Checks the configuration: at least one endpoint, a readable extra certificate file.
Result<Client> build(Config config);

// No update (nullopt), an update, or the error text.
Result<std::optional<Update>> check(const Client& client, std::string_view current_version);

// Per chunk: its length and the announced length (0 when none); false stops the download.
using OnChunk = std::function<bool(std::size_t length, std::uint64_t declared)>;

struct DownloadOptions {
  OnChunk on_chunk;
  std::function<void()> on_finish;  // after the last chunk, before the signature check
  std::stop_token stop;             // a stop request ends the transfer within about a second
  std::uint64_t reserve_up_to = 0;  // room for the announced length is made at once, up to this
};

// GET of the package, collected in memory, then verified against the configured key.
Result<Bytes> download(const Client& client, const Update& update, const DownloadOptions& options);

// Whether the signature text signs `data` with the configured key; gives the trusted comment and
// the key id.
Result<minisign::Verified> verify_signature(std::string_view pubkey, std::span<const std::uint8_t> data,
                                            std::string_view signature_text);

}  // namespace qv::update_client
