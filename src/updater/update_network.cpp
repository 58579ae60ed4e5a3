/*
 * Fetches the release manifest and then the installer payload over HTTPS, each call with an HTTP
 * client of its own that carries the updater's headers. The manifest is parsed as JSON and handed
 * to the updater, whose ReleaseUpdate supplies the address for the second call. The payload is
 * gathered chunk by chunk in one string in memory, with progress reported on the way. Transport
 * failures come back as text errors whose opening words tell manifest from payload.
 */
#include "updater/update_network.hpp"

#include "net/http/http_client.hpp"
#include "updater/capsules.hpp"

namespace keldo::updater {

namespace {

base::Result<net::HttpClient> client_for(const Updater& updater, std::chrono::milliseconds total,
                                         std::chrono::milliseconds connect) {
  net::HttpClientOptions options;
  options.total_timeout = total;  // a stream takes it as the bound of each wait
  options.connect_timeout = connect;
  options.max_redirects = 5;
  for (const auto& [name, value] : updater.headers) options.default_headers.add(name, value);
  return net::HttpClient::create(std::move(options));
}

std::string http_failure(const net::HttpError& error) { return error.to_error().internal; }

}  // namespace

base::Result<std::optional<ReleaseUpdate>> fetch_release(const Updater& updater, const UpdateNetworkOptions& options) {
  constexpr std::string_view kFailed = "update manifest could not be fetched: ";
  auto client = client_for(updater, options.manifest_timeout, std::chrono::milliseconds(0));
  if (!client) return base::fail(std::string(kFailed) + client.error().internal);
  net::HttpRequest request;
  // The updater must hold at least one endpoint, since front() on an empty container is undefined;
  // later entries are not tried here.
  request.url = updater.endpoints.front();
  request.https_only = true;
  request.max_body_bytes = kManifestLimit;
  request.skip_body_unless_success = true;
  auto response = client->send(request);
  if (!response) return base::fail(std::string(kFailed) + http_failure(response.error()));
  if (response->status != 200) return base::fail(std::string(kFailed) + "status " + std::to_string(response->status));
  auto document = base::json::parse(response->body);
  if (!document) return base::fail("update manifest is not valid: " + document.error().internal);
  return updater.update_from_document(*document);
}

base::Result<std::string> download_payload(const Updater& updater, const ReleaseUpdate& update,
                                           const ChunkCallback& on_chunk, const UpdateNetworkOptions& options) {
  constexpr std::string_view kFailed = "update payload could not be downloaded: ";
  auto client = client_for(updater, options.stall_timeout, options.connect_timeout);
  if (!client) return base::fail(std::string(kFailed) + client.error().internal);
  const std::string endpoint = updater.endpoints.front();
  bool origin_refused = false;
  net::HttpRequest request;
  request.url = update.download_url;
  request.https_only = true;
  request.max_body_bytes = options.payload_cap;
  // A stream's time-out bounds each wait for bytes, never the whole transfer: a slow line must not fail a large
  // installer, a line that stopped moving does.
  request.timeout = options.stall_timeout;
  // Every hop of a redirect chain is held to the payload origin, not only the announced address.
  request.allow_url = [&](std::string_view url) {
    // The verdict is kept outside the callback so that a refused hop can be told from a network
    // failure once open_stream has failed. Both captured locals must outlive the calls to this
    // lambda.
    origin_refused = !check_payload_origin(url, endpoint).has_value();
    return !origin_refused;
  };
  auto stream = client->open_stream(request);
  if (!stream) {
    if (origin_refused) return base::fail("update payload origin is not allowed");
    return base::fail(std::string(kFailed) + http_failure(stream.error()));
  }
  if (stream->status() != 200) return base::fail(std::string(kFailed) + "status " + std::to_string(stream->status()));
  std::optional<std::uint64_t> declared;
  if (auto length = stream->headers().first("Content-Length")) declared = net::parse_decimal_u64(*length);
  std::string bytes;
  // Content-Length is the server's claim, so it serves as a size hint only up to the cap; a huge
  // value would otherwise ask for that much memory before a byte has arrived.
  if (declared && *declared <= options.payload_cap) bytes.reserve(static_cast<std::size_t>(*declared));
  std::vector<char> buffer(net::kStreamChunkBytes);
  for (;;) {
    auto n = stream->read(buffer);
    if (!n) return base::fail(std::string(kFailed) + http_failure(n.error()));
    if (*n == 0) break;
    bytes.append(buffer.data(), *n);
    // Passes this chunk's size, not a running total, so a progress display has to add them up. The
    // callback may be empty; calling an empty std::function would throw.
    if (on_chunk) on_chunk(*n, declared);
  }
  return bytes;
}

}  // namespace keldo::updater
