/*
 * Fetches an update manifest and a package over HTTPS with libcurl, and checks the package's
 * minisign signature. build reads an optional extra certificate file and joins it to the system
 * store in a blob the Client keeps. check and download each create a fresh easy handle, apply the
 * shared options from prepare, and collect the answer through a sink struct whose static callbacks
 * libcurl calls. check tries the endpoints in order until one gives a usable answer. download
 * buffers the body in memory, honours a stop token and a per-chunk callback, and returns the bytes
 * only once the signature verifies.
 */
#include "core/update/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/texts.h"
#include "qv_config.h"

namespace qv::update_client {

namespace {

namespace T = texts::update_client;
using json = nlohmann::json;

// A manifest is a few kilobytes; anything far larger is not one.
constexpr std::size_t kMaxManifestBytes = 16u << 20;
// Passed as CURLOPT_MAXREDIRS. A chain longer than this ends the transfer with an error.
constexpr long kMaxRedirects = 10;

// ---- curl ----

void init_curl() {
  // curl_global_init must run once before any handle is made. call_once keeps concurrent calls to
  // build from running it twice.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The deleters let unique_ptr free the handle and the header list on every early return.
struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using List = std::unique_ptr<curl_slist, ListDeleter>;

// ASCII case-insensitive comparison; strings of different length are never equal. The bytes are
// passed to tolower as unsigned char, because tolower is undefined for negative char values.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// Parses the address with libcurl's own URL parser, so the check matches how the transfer will
// read it. An unparsable address gives false, and "HTTPS" in any case passes.
bool is_https(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return false;
  bool ok = false;
  char* scheme = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK)
    ok = iequals(scheme, "https");
  curl_free(scheme);
  curl_url_cleanup(u);
  return ok;
}

// Returns the whole file as bytes. It returns nullopt when the file cannot be opened or a read
// fails; an empty file gives an empty string.
std::optional<std::string> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

// accept is a view, so its text must outlive the prepare call that copies it into a header line.
struct Request {
  std::string url;
  std::string_view accept;
  std::chrono::milliseconds timeout;
};

// The options every update request shares; the returned list must outlive the transfer. Fails
// when the library refuses one of the options the transfer's safety rests on.
Result<List> prepare(CURL* h, const Client& client, const std::string& ca_blob, const Request& r, char* errbuf) {
  // Restricting the first request and every redirect to https, and verifying both the certificate
  // and the host name, is what the safety of the transfer rests on, so a refusal here fails the
  // request.
  if (curl_easy_setopt(h, CURLOPT_URL, r.url.c_str()) != CURLE_OK ||
      curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https") != CURLE_OK ||
      curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https") != CURLE_OK ||
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) != CURLE_OK ||
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) != CURLE_OK)
    return Err{fmt::format(T::kSetupFailed, "the HTTPS library refused the address or the security options")};
  // An empty blob leaves libcurl on its built-in certificate store.
  if (!ca_blob.empty()) {
    // CURL_BLOB_COPY makes libcurl keep its own copy. The const_cast is needed only because
    // curl_blob takes a non-const pointer.
    curl_blob blob{const_cast<char*>(ca_blob.data()), ca_blob.size(), CURL_BLOB_COPY};
    if (curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob) != CURLE_OK)
      return Err{fmt::format(T::kSetupFailed, "the HTTPS library refused the certificate list")};
  }
  // The results of these options are not checked: the transfer stays verified and https-only
  // without them.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Limits the whole transfer, redirects included, not just the connection phase.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(r.timeout.count()));
  // errbuf belongs to the caller and must stay alive until the transfer finishes; libcurl writes
  // its detailed message into it.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  const std::string agent = fmt::format("{}/{} (update client)", config::product_name, config::version);
  curl_easy_setopt(h, CURLOPT_USERAGENT, agent.c_str());  // copied by libcurl
  curl_slist* list = nullptr;
  bool accept_set = false;
  // Configured headers go first. A configured Accept header in any letter case replaces the
  // request's default, so two Accept lines are never sent.
  for (const auto& [name, value] : client.config().headers) {
    accept_set = accept_set || iequals(name, "Accept");
    list = curl_slist_append(list, fmt::format("{}: {}", name, value).c_str());
  }
  if (!accept_set) list = curl_slist_append(list, fmt::format("Accept: {}", r.accept).c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  // The caller's List owns the header list and must outlive curl_easy_perform, because libcurl
  // reads the list during the transfer.
  return List(list);
}

std::string transfer_error(CURLcode rc, const std::string& url, const char* errbuf) {
  // The address was https, so an unsupported protocol can only come from a redirect.
  if (rc == CURLE_UNSUPPORTED_PROTOCOL) return fmt::format(T::kRedirectNotHttps, url);
  // Uses libcurl's detailed message when it filled the buffer, otherwise the generic text for the
  // code.
  return fmt::format(T::kRequestFailed, url, errbuf[0] ? errbuf : curl_easy_strerror(rc));
}

struct Answer {
  long status = 0;
  std::string body;
};

// libcurl always passes a size of 1, so n is the byte count. Returning 0 aborts the transfer with
// a write error.
struct ManifestSink {
  Answer* answer;
  bool* too_big;
  static std::size_t write(char* p, std::size_t, std::size_t n, void* ud) {
    auto* s = static_cast<ManifestSink*>(ud);
    // Example: with 100 bytes left under the limit, a 200-byte chunk sets too_big and appends
    // nothing.
    if (s->answer->body.size() + n > kMaxManifestBytes) return *s->too_big = true, 0;
    s->answer->body.append(p, n);
    return n;
  }
};

// Returns the status and body for any status, including errors. check decides what a status means.
Result<Answer> get_manifest(const Client& client, const std::string& ca_blob, const std::string& url) {
  Easy h(curl_easy_init());
  if (!h) return Err{fmt::format(T::kSetupFailed, "no transfer handle")};
  char errbuf[CURL_ERROR_SIZE] = {};
  const auto headers = prepare(h.get(), client, ca_blob, {url, T::kAcceptJson, client.config().timeout}, errbuf);
  if (!headers) return Err{headers.error()};
  Answer answer;
  bool too_big = false;
  ManifestSink sink{&answer, &too_big};
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &ManifestSink::write);
  const CURLcode rc = curl_easy_perform(h.get());
  // Checked before rc, because the sink's abort surfaces as a plain write error whose text would
  // hide the size limit.
  if (too_big) return Err{fmt::format(T::kRequestFailed, url, fmt::format("answer larger than {} bytes", kMaxManifestBytes))};
  if (rc != CURLE_OK) return Err{transfer_error(rc, url, errbuf)};
  // The status is read only after a completed transfer; Answer starts at 0.
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

// Decimal, a leading "+" allowed; nullopt for anything else or an overflow.
std::optional<std::uint64_t> parse_length(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n')) v.remove_suffix(1);
  // A lone "+" becomes empty and is rejected below.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : v) {
    // Rejects any value whose next step could exceed UINT64_MAX. The bound is 1844674407370955160,
    // so 1844674407370955161 followed by another digit is rejected, even where the result would
    // still fit.
    if (c < '0' || c > '9' || n > (UINT64_MAX - 9) / 10) return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

}  // namespace

Result<Client> build(Config config) {
  init_curl();
  // Without an endpoint there is nothing to check, so the client is never built.
  if (config.endpoints.empty()) return Err{std::string(T::kNoEndpoint)};
  Client client;
  // Only an extra file leads to a blob. Without one the blob stays empty and the library's default
  // store applies.
  if (!config.extra_ca_file.empty()) {
    const auto extra = read_file(config.extra_ca_file);
    if (!extra) return Err{fmt::format(T::kCaFileUnreadable, config.extra_ca_file.string())};
    // A certificate blob replaces the library's default file, so the system store goes in first.
    Easy h(curl_easy_init());
    char* system_file = nullptr;
    // CURLINFO_CAINFO gives libcurl's built-in path to the default bundle. The string belongs to
    // libcurl and is not freed here.
    if (h) curl_easy_getinfo(h.get(), CURLINFO_CAINFO, &system_file);
    // An unreadable or absent system file leaves only the extra certificates trusted.
    if (system_file) client.ca_blob_ = read_file(system_file).value_or("");
    // The newline keeps the extra PEM block apart even when the system file lacks a final line
    // end.
    client.ca_blob_ += "\n" + *extra;
  }
  client.config_ = std::move(config);
  return client;
}

Result<std::optional<Update>> check(const Client& client, std::string_view current_version) {
  const auto current = semver::parse(current_version);
  // The version is JSON-quoted, so control characters and quotes show escaped in the message.
  if (!current) return Err{fmt::format(T::kBadCurrentVersion, json(std::string(current_version)).dump())};
  const auto& cfg = client.config();
  std::optional<Manifest> manifest;
  std::optional<std::string> last_error;
  for (const auto& endpoint : cfg.endpoints) {
    const auto url = endpoint_url(endpoint, current_version, cfg.target);
    // A non-https endpoint is skipped with its error recorded, and the next endpoint is tried.
    if (!is_https(url)) {
      last_error = fmt::format(T::kNotHttps, url);
      continue;
    }
    auto answer = get_manifest(client, client.ca_blob_, url);
    if (!answer) {
      last_error = answer.error();
      continue;
    }
    const long status = answer.value().status;
    // 204 ends the search at once as "no update"; the remaining endpoints are not asked.
    if (status == 204) return std::optional<Update>();
    // Other non-2xx answers are skipped without recording an error. If every endpoint answers that
    // way, the result is kNoValidRelease.
    if (status < 200 || status > 299) continue;
    auto parsed = parse_manifest(answer.value().body);
    if (!parsed) {
      last_error = parsed.error();
      continue;
    }
    manifest = std::move(parsed).value();
    break;
  }
  if (!manifest) return Err{last_error.value_or(std::string(T::kNoValidRelease))};
  // An offered version equal to or older than the current one is not an update.
  if (semver::compare(manifest->version, *current) <= 0) return std::optional<Update>();
  auto entry = select_platform(*manifest, cfg.target);
  if (!entry) return Err{entry.error()};
  // The package address from the manifest must be https too, not just the endpoints.
  if (!is_https(entry.value().url)) return Err{fmt::format(T::kNotHttps, entry.value().url)};
  return std::optional<Update>(
      Update{manifest->version.text(), manifest->notes, entry.value().signature, entry.value().url, std::nullopt});
}

namespace {

// Shared by the header, write and progress callbacks during a single download.
struct PackageSink {
  CURL* h;
  const DownloadOptions* options;
  Bytes body;
  std::uint64_t declared = 0;
  long bad_status = 0;
  bool stopped = false;

  static std::size_t header(char* p, std::size_t, std::size_t n, void* ud) {
    auto* s = static_cast<PackageSink*>(ud);
    const std::string_view line(p, n);
    if (line.starts_with("HTTP/")) {
      // Each status line starts a new response, so a length announced by an interim or redirect
      // answer is not carried over.
      s->declared = 0;  // a new response (after a redirect or an interim answer)
    } else if (const auto colon = line.find(':');
               colon != std::string_view::npos && iequals(line.substr(0, colon), "Content-Length")) {
      // The header line still holds its CR LF, which parse_length trims. An unparsable value
      // counts as 0, meaning no length was announced.
      s->declared = parse_length(line.substr(colon + 1)).value_or(0);
    }
    return n;
  }

  static std::size_t write(char* p, std::size_t, std::size_t n, void* ud) {
    auto* s = static_cast<PackageSink*>(ud);
    // Runs only on the first body chunk. Once the body holds data, later chunks skip the status
    // check and the reservation.
    if (s->body.empty()) {
      long status = 0;
      curl_easy_getinfo(s->h, CURLINFO_RESPONSE_CODE, &status);
      // Rejects an error page before any of its bytes are kept. download then reports the status,
      // not libcurl's write error.
      if (status < 200 || status > 299) return s->bad_status = status, 0;
      // One allocation instead of a doubling series (which would briefly hold far more).
      if (s->declared <= s->options->reserve_up_to) s->body.reserve(static_cast<std::size_t>(s->declared));
    }
    // Either a stop request or on_chunk returning false aborts the transfer before the chunk is
    // stored.
    if (s->options->stop.stop_requested() || (s->options->on_chunk && !s->options->on_chunk(n, s->declared)))
      return s->stopped = true, 0;
    const auto* b = reinterpret_cast<const std::uint8_t*>(p);
    s->body.insert(s->body.end(), b, b + n);
    return n;
  }

  // Called about once a second even while no byte arrives, so a stop request is noticed.
  static int progress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // A non-zero return aborts the transfer with CURLE_ABORTED_BY_CALLBACK.
    return static_cast<PackageSink*>(ud)->options->stop.stop_requested() ? 1 : 0;
  }
};

}  // namespace

Result<Bytes> download(const Client& client, const Update& update, const DownloadOptions& options) {
  const auto& url = update.download_url;
  if (!is_https(url)) return Err{fmt::format(T::kNotHttps, url)};
  Easy h(curl_easy_init());
  if (!h) return Err{fmt::format(T::kSetupFailed, "no transfer handle")};
  char errbuf[CURL_ERROR_SIZE] = {};
  // The update's own limit is rounded to milliseconds when set; otherwise the client's limit
  // applies.
  const auto timeout = update.timeout ? std::chrono::duration_cast<std::chrono::milliseconds>(*update.timeout)
                                      : client.config().timeout;
  const auto headers = prepare(h.get(), client, client.ca_blob_, {url, T::kAcceptPackage, timeout}, errbuf);
  if (!headers) return Err{headers.error()};

  // st lives on this stack frame for the whole perform call, which is what the callback pointers
  // need.
  PackageSink st{h.get(), &options, {}, 0, 0, false};
  curl_easy_setopt(h.get(), CURLOPT_HEADERDATA, &st);
  curl_easy_setopt(h.get(), CURLOPT_HEADERFUNCTION, &PackageSink::header);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &st);
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &PackageSink::write);
  // The transfer-info callback is called only while progress reporting is switched on.
  curl_easy_setopt(h.get(), CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h.get(), CURLOPT_XFERINFODATA, &st);
  curl_easy_setopt(h.get(), CURLOPT_XFERINFOFUNCTION, &PackageSink::progress);

  const CURLcode rc = curl_easy_perform(h.get());
  long status = st.bad_status;
  if (rc == CURLE_OK) curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
  // A rejected status is reported before a stop, because the write callback's abort also makes rc
  // non-OK.
  if (st.bad_status != 0 || (rc == CURLE_OK && (status < 200 || status > 299)))
    return Err{fmt::format(T::kDownloadStatus, status)};
  if (st.stopped || rc == CURLE_ABORTED_BY_CALLBACK) return Err{fmt::format(T::kRequestFailed, url, "stopped")};
  if (rc != CURLE_OK) return Err{transfer_error(rc, url, errbuf)};
  // on_finish runs after the last byte but before verification, so it runs even when the signature
  // then fails.
  if (options.on_finish) options.on_finish();
  // The bytes are returned only if they verify against the configured key; otherwise only the
  // error is returned.
  auto verified = verify_signature(client.config().pubkey, st.body, update.signature);
  if (!verified) return Err{verified.error()};
  return std::move(st.body);
}

Result<minisign::Verified> verify_signature(std::string_view pubkey, std::span<const std::uint8_t> data,
                                            std::string_view signature_text) {
  // The key is parsed again on each call, so a malformed configured key fails every verification.
  const auto key = minisign::parse_public_key(pubkey);
  if (!key) return Err{key.error()};
  return minisign::verify(data, signature_text, key.value());
}

}  // namespace qv::update_client
