// The download failures the coordinator tells apart: each pauses an item with its own reason instead of failing
// it. They travel as ordinary `base::Error` values whose user text is the kind's sentence; `download_error_kind`
// recognises them (only as the error itself: a wrapped kind is a plain failure).
#pragma once

#include <optional>
#include <string_view>

#include "base/result.hpp"

namespace keldo::downloads {

enum class DownloadErrorKind {
  space_unavailable,   // "Spazio o volume non disponibile"
  destination_busy,    // "Destinazione già impegnata da un altro trasferimento"
  resume_unavailable,  // "Ripresa non verificata: parziale conservato, riprova esplicitamente"
  resume_transient,    // "Ripresa temporaneamente non disponibile: riprova esplicitamente"
  hard_links_unsupported,  // "Collegamenti fisici non supportati dal volume della libreria"
};

std::string_view download_error_text(DownloadErrorKind kind);

// The error of a kind; `cause` (the failure that led to it) is kept for the log.
base::Error download_error(DownloadErrorKind kind, std::optional<base::Error> cause = std::nullopt);

// The kind an error carries, if it is one of them.
std::optional<DownloadErrorKind> download_error_kind(const base::Error& error);

}  // namespace keldo::downloads
