/*
 * Answers requests from the embedded front end and computes the script digests its pages need.
 * `serve_asset` turns a request path into a table row, decompresses it and, for HTML, puts one
 * nonce into both the body and the policy. The digests in that policy come from the table;
 * `inline_script_digests` produces digests of the same form by running a page through the HTML
 * tokenizer. The two halves meet in the exact script text, since a changed byte gives another
 * digest. No state is kept between calls.
 */
#include "shell/assets.hpp"

#include <algorithm>

#include <brotli/decode.h>
#include <fmt/format.h>
#include <openssl/rand.h>

#include "base/digest.hpp"
#include "html/tokenizer.hpp"

namespace keldo::shell {

// A binary search, so the rows must be in ascending byte order or existing paths will be missed.
// The pointer leads into the table's own storage and is valid as long as that is.
const EmbeddedAsset* find_asset(const AssetTable& table, std::string_view path) {
  auto it = std::lower_bound(table.assets.begin(), table.assets.end(), path,
                             [](const EmbeddedAsset& a, std::string_view p) { return a.path < p; });
  // The search stops at the first row not less than `path`: looking for "/b" among "/a" and "/c"
  // lands on "/c", hence the comparison.
  if (it == table.assets.end() || it->path != path) return nullptr;
  return &*it;
}

std::span<const std::string_view> page_script_digests(const AssetTable& table, std::string_view page) {
  for (const auto& p : table.pages)
    if (p.page == page) return p.digests;
  return {};
}

base::Result<std::string> decompress_asset(const EmbeddedAsset& asset) {
  std::string out(asset.size, '\0');
  // Goes in as the room available and comes back as the bytes written. A stream longer than `size`
  // makes the decoder fail, and a shorter one is caught by the comparison below.
  std::size_t decoded = asset.size;
  auto status = BrotliDecoderDecompress(asset.compressed.size(), asset.compressed.data(), &decoded,
                                        reinterpret_cast<std::uint8_t*>(out.data()));
  if (status != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size)
    return base::fail(fmt::format("embedded file {} does not decompress", asset.path));
  return out;
}

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The search resumes after the inserted text, so `to` may contain `from`, as it does in
// `page_policy`; starting again at the same place would loop forever. `from` must not be empty.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}
}  // namespace

std::string percent_decode_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    // Both digits must lie inside the path, so a trailing "%4" is copied as it stands.
    if (path[i] == '%' && i + 2 < path.size()) {
      int hi = hex_value(path[i + 1]);
      int lo = hex_value(path[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // "%41" gives 4 * 16 + 1 = 65, the letter "A". The output is not decoded again: "%2520"
        // becomes "%20".
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += path[i];
  }
  return out;
}

// The comparison is case-sensitive, so "/a.PNG" gets the general binary type.
std::string_view asset_content_type(std::string_view path) {
  struct Kind {
    std::string_view extension, type;
  };
  static constexpr Kind kKinds[] = {
      {".html", "text/html; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".svg", "image/svg+xml"},
      {".webp", "image/webp"}, {".png", "image/png"},
      {".ttf", "font/ttf"}, {".woff2", "font/woff2"}, {".ico", "image/x-icon"},
      {".bmp", "image/bmp"}, {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"}, {".md", "text/markdown; charset=utf-8"},
  };
  for (const auto& kind : kKinds)
    if (ends_with(path, kind.extension)) return kind.type;
  return "application/octet-stream";
}

std::string make_style_nonce() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // libcrypto's generator failing is not something a page can work around; the kernel's is the same source.
    std::abort();
  }
  return base::base64_encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

// Browsers that know nonces and hashes ignore 'unsafe-inline' in a directive that lists one, so
// the nonce limits inline styles to those carrying it. The digests arrive with their single quotes
// and are appended as they are.
std::string page_policy(std::string_view nonce, std::span<const std::string_view> page_digests,
                        std::span<const std::string_view> shell_digests) {
  std::string style = fmt::format("style-src 'self' 'unsafe-inline' 'nonce-{}'", nonce);
  std::string script = "script-src 'self' 'unsafe-inline'";
  for (auto d : page_digests) fmt::format_to(std::back_inserter(script), " {}", d);
  for (auto d : shell_digests) fmt::format_to(std::back_inserter(script), " {}", d);
  std::string policy(kContentSecurityPolicy);
  // The text searched for must match kContentSecurityPolicy letter for letter. If the constant is
  // reworded and this line is not, nothing is replaced and the digests are left out; the next line
  // has the same tie for the nonce.
  replace_all(policy, "script-src 'self' 'unsafe-inline'", script);
  replace_all(policy, "style-src 'self' 'unsafe-inline'", style);
  return policy;
}

base::Result<AssetResponse> serve_asset(const AssetTable& table, std::string_view request_path,
                                        std::span<const std::string_view> shell_digests) {
  // The query is cut off before decoding, so an encoded "%3F" stays part of the path and does not
  // start a query.
  std::string_view raw = request_path.substr(0, request_path.find_first_of("?#"));
  std::string path = percent_decode_path(raw);
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');

  const EmbeddedAsset* asset = find_asset(table, path);
  // "/help" can find "/help.html" here. A request for "/" matches none of the first three forms
  // unless such a row exists, and reaches "/index.html" through the last.
  if (!asset) asset = find_asset(table, path + ".html");
  if (!asset) asset = find_asset(table, path + "/index.html");
  if (!asset) asset = find_asset(table, "/index.html");
  if (!asset) return base::fail("the embedded front end has no /index.html");

  auto body = decompress_asset(*asset);
  if (!body) return std::unexpected(body.error());
  // Path and type come from the row found, not from the request: an unknown "/x.png" that falls
  // back to the index page is sent as HTML.
  AssetResponse response{std::string(asset->path), std::string(asset_content_type(asset->path)), std::move(*body),
                         std::nullopt};
  if (ends_with(asset->path, ".html")) {
    std::string nonce = make_style_nonce();
    // Replaces the placeholder throughout the body, scripts included. An inline script must not
    // contain it, or its text would no longer match the digest in the table.
    replace_all(response.body, kStyleNoncePlaceholder, nonce);
    response.content_security_policy = page_policy(nonce, page_script_digests(table, asset->path), shell_digests);
  }
  return response;
}

// Encodes the 32 raw digest bytes, not their hexadecimal form, giving 44 base64 characters. The
// single quotes belong to the policy syntax.
std::string script_digest(std::string_view script_text) {
  auto digest = base::sha256(script_text);
  return "'sha256-" +
         base::base64_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())) + "'";
}

namespace {
// Collects the text of each inline script element; the tokenizer switches to script data after "<script>",
// exactly as the browser's tree builder tells its tokenizer, so the text is the one the browser hashes.
class ScriptCollector final : public html::TokenSink {
 public:
  std::optional<html::TokenizerState> on_tag(const html::Tag& tag) override {
    if (!tag.end_tag && tag.name == "script") {
      bool external = std::any_of(tag.attributes.begin(), tag.attributes.end(),
                                  [](const html::Attribute& a) { return a.name == "src"; });
      // Set for external scripts as well, so their end tag closes the element; `external_` then
      // keeps their text from being hashed.
      in_script_ = true;
      external_ = external;
      text_.clear();
      return html::TokenizerState::script_data;
    }
    if (tag.end_tag && tag.name == "script" && in_script_) {
      if (!external_) digests.push_back(script_digest(text_));
      in_script_ = false;
    }
    // Without these states, a "<script>" written inside a title or textarea would be taken for an
    // element and add a digest for a script that does not exist.
    if (!tag.end_tag) {
      // The other elements whose content the tree builder keeps from the tokenizer's data state.
      if (tag.name == "textarea" || tag.name == "title") return html::TokenizerState::rcdata;
      if (tag.name == "style" || tag.name == "xmp" || tag.name == "iframe" || tag.name == "noembed" ||
          tag.name == "noframes")
        return html::TokenizerState::rawtext;
      if (tag.name == "plaintext") return html::TokenizerState::plaintext;
    }
    return std::nullopt;
  }
  void on_characters(std::string_view text) override {
    // Appends, so text delivered in several calls is hashed as one piece.
    if (in_script_) text_ += text;
  }
  void on_end_of_file() override {
    // An unclosed script still runs with the text up to the end of the page.
    if (in_script_ && !external_) digests.push_back(script_digest(text_));
    in_script_ = false;
  }

  std::vector<std::string> digests;

 private:
  bool in_script_ = false;
  bool external_ = false;
  std::string text_;
};
}  // namespace

std::vector<std::string> inline_script_digests(std::string_view html) {
  ScriptCollector collector;
  html::tokenize(html, collector);
  return std::move(collector.digests);
}

}  // namespace keldo::shell
