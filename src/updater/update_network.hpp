// The updater's network half: the release manifest from the configured endpoint and the installer payload, both
// over net::HttpClient (system CA store, https on every hop, the test seam's overrides).
//
// The manifest: one GET with the updater's headers, status 200 only, at most 1 MiB, 15 s for the whole exchange.
// The payload: status 200 only, at most `payload_cap` bytes, a connect time-out and a stall time-out but no
// overall one (a slow line must not fail a large installer), every redirect hop held to the payload origin rule.
// Each chunk reaches `on_chunk` with the length the final response declared, on the calling thread, in order.
// Blocking; no state is kept between calls.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "updater/release.hpp"

namespace keldo::updater {

// The bounds are the context's `UpdateNetworkOptions` (actions.hpp).

// The release the endpoint offers under the updater's rule, or none.
base::Result<std::optional<ReleaseUpdate>> fetch_release(const Updater& updater, const UpdateNetworkOptions& options = {});

using ChunkCallback = std::function<void(std::uint64_t chunk_length, std::optional<std::uint64_t> declared_length)>;

// The installer's bytes (not yet verified).
base::Result<std::string> download_payload(const Updater& updater, const ReleaseUpdate& update,
                                           const ChunkCallback& on_chunk, const UpdateNetworkOptions& options = {});

}  // namespace keldo::updater
