/*
 * Builds and recognises the errors for failures that have their own kind. One table pairs each
 * kind with a marker word and a sentence: `download_error` writes both into the internal text, and
 * `download_error_kind` reads the marker back. The two must agree on the prefix, the word and the
 * colon after it, while the sentence can change freely.
 */
#include "downloads/download_errors.hpp"

#include <fmt/format.h>

#include <array>

namespace keldo::downloads {
namespace {

struct KindInfo {
  DownloadErrorKind kind;
  std::string_view word;  // marks the internal text, so recognising a kind never depends on the sentence
  std::string_view text;
};

constexpr std::array<KindInfo, 5> kKinds = {{
    {DownloadErrorKind::space_unavailable, "SpaceUnavailable", "Spazio o volume non disponibile"},
    {DownloadErrorKind::destination_busy, "DestinationBusy", "Destinazione già impegnata da un altro trasferimento"},
    {DownloadErrorKind::resume_unavailable, "ResumeUnavailable",
     "Ripresa non verificata: parziale conservato, riprova esplicitamente"},
    {DownloadErrorKind::resume_transient, "ResumeTransient",
     "Ripresa temporaneamente non disponibile: riprova esplicitamente"},
    // FAT and exFAT volumes: publication links the staging file under its final name.
    {DownloadErrorKind::hard_links_unsupported, "HardLinksUnsupported",
     "Collegamenti fisici non supportati dal volume della libreria"},
}};

// The trailing space matters: the fallback text "download error" in `download_error` lacks it, so
// that error is never recognised as a kind.
constexpr std::string_view kPrefix = "download error ";

}  // namespace

std::string_view download_error_text(DownloadErrorKind kind) {
  for (const KindInfo& k : kKinds)
    if (k.kind == kind) return k.text;
  return "";
}

base::Error download_error(DownloadErrorKind kind, std::optional<base::Error> cause) {
  for (const KindInfo& k : kKinds) {
    if (k.kind != kind) continue;
    base::Error e{fmt::format("{}{}: {}", kPrefix, k.word, k.text), std::string(k.text)};
    if (cause) e = base::with_cause(std::move(e), std::move(*cause));
    return e;
  }
  return base::Error{"download error", std::nullopt};
}

std::optional<DownloadErrorKind> download_error_kind(const base::Error& error) {
  std::string_view text = error.internal;
  if (!text.starts_with(kPrefix)) return std::nullopt;
  text.remove_prefix(kPrefix.size());
  // The colon must follow directly, so a word matches whole: "ResumeTransient: ..." gives
  // `resume_transient`, "ResumeTransients: ..." gives nothing.
  for (const KindInfo& k : kKinds)
    if (text.starts_with(k.word) && text.substr(k.word.size()).starts_with(":")) return k.kind;
  return std::nullopt;
}

}  // namespace keldo::downloads
