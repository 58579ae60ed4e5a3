// The embedded front end: the files of ui/, compressed with Brotli when the program is built, and how one
// request of the program's own origin is answered from them.
//
// The table is generated at build time (apps/pack-ui), so nothing is read from disk at run time. Each HTML page
// carries the digests of its inline scripts; serving a page gives every inline style a fresh nonce and sends a
// content security policy that admits exactly those scripts and styles. Free of GTK: the desktop's custom
// scheme and the browser-test host both answer through `serve_asset`. Pure and thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace keldo::shell {

struct EmbeddedAsset {
  std::string_view path;  // begins with "/"; exact, case-sensitive
  std::span<const unsigned char> compressed;
  std::size_t size;  // bytes once decompressed
};

struct PageScriptDigests {
  std::string_view page;
  std::span<const std::string_view> digests;  // "'sha256-…'" per inline script, in document order
};

struct AssetTable {
  std::span<const EmbeddedAsset> assets;      // ascending path order
  std::span<const PageScriptDigests> pages;   // ascending page order
};

// The text every inline style of a page carries as its nonce attribute; serving replaces it.
inline constexpr std::string_view kStyleNoncePlaceholder = "__KELDO_STYLE_NONCE__";

// The policy every page gets before its own digests and nonce are added.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
    "script-src 'self' 'unsafe-inline'; connect-src 'self'";

const EmbeddedAsset* find_asset(const AssetTable& table, std::string_view path);
std::span<const std::string_view> page_script_digests(const AssetTable& table, std::string_view page);

base::Result<std::string> decompress_asset(const EmbeddedAsset& asset);

// "%xx" sequences decoded; a "%" not followed by two hexadecimal digits stays as it is.
std::string percent_decode_path(std::string_view path);

// The content type for a path, by its extension.
std::string_view asset_content_type(std::string_view path);

// A fresh 128-bit random nonce, base64 (24 characters).
std::string make_style_nonce();

// The policy for one page: the base policy with "'nonce-…'" added to style-src and the page's digests plus
// `shell_digests` added to script-src.
std::string page_policy(std::string_view nonce, std::span<const std::string_view> page_digests,
                        std::span<const std::string_view> shell_digests);

struct AssetResponse {
  std::string path;  // the row that answered
  std::string content_type;
  std::string body;
  std::optional<std::string> content_security_policy;  // pages only
};

// Answers one request: the path without query or fragment, decoded, made to begin with "/"; then the exact
// row, that path + ".html", that path + "/index.html", and "/index.html" itself, the first that exists.
// Fails only when the table has no "/index.html" or a row does not decompress.
base::Result<AssetResponse> serve_asset(const AssetTable& table, std::string_view request_path,
                                        std::span<const std::string_view> shell_digests = {});

// Build time: the digest of each inline script element (one without a src attribute) of a page, in order, as
// the browser computes it over the element's text.
std::vector<std::string> inline_script_digests(std::string_view html);
std::string script_digest(std::string_view script_text);

}  // namespace keldo::shell
