// The editorial view of one series: which title, description and cover the user sees when the catalogue page,
// a linked AniList or MyAnimeList entry, cached title variants and the user's own texts all offer one, with the
// Italian notes that explain the choice and warn of mismatches.
//
// Every reader runs on the connection given; the snapshot and the detail call this inside the deferred
// transaction in which they read the series row and its acquisition status, so the pieces agree. A cover that
// cannot be read (a broken row, a missing legacy file, bytes of another kind) is skipped silently and the next
// candidate tried; every other store error ends the view.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "library/library_records.hpp"
#include "storage/series_rows.hpp"
#include "storage/source_keys.hpp"
#include "storage/sqlite.hpp"

namespace keldo::library {

using base::Result;

Result<EditorialView> resolve_editorial_view(const std::filesystem::path& data_root,
                                             storage::Connection& connection, std::string_view url,
                                             const storage::AnimeMetadata* series,
                                             const AcquisitionStatus& acquisition);

// "data:" + type + ";base64," + the base64 text.
std::string cover_data_url(std::string_view type, std::string_view base64);

// The cover of one origin as a data URL, when a row (or, without a row, the legacy file) holds a readable cover
// of the kind that `declared_type` names.
std::optional<std::string> readable_cover(const std::filesystem::path& data_root, storage::Connection& connection,
                                          std::string_view url, storage::PosterOrigin origin,
                                          const std::optional<std::string>& declared_type);

// The Italian synopsis state the view shows: "manual" with a custom description, "available" or "absent" from a
// cache still valid for the series, "disabled" without consent, "identity_unavailable" without usable outside
// identity, else "not_searched".
Result<ItalianSynopsisView> synopsis_status_for_view(storage::Connection& connection, std::string_view url);

inline constexpr const char* kNoteCustomTitle = "Titolo personalizzato: prevale sulla preferenza.";
inline constexpr const char* kNoteSourceTitle = "Mostrato il titolo della fonte.";
inline constexpr const char* kNoteSourceTitleMissing = "Titolo della fonte non disponibile: mostrato il titolo attuale.";
inline constexpr const char* kNoteRomaji = "Mostrato il titolo giapponese traslitterato.";
inline constexpr const char* kNoteNative = "Mostrato il titolo giapponese originale.";
inline constexpr const char* kNoteVariantMissing = "Variante non disponibile: mostrato il titolo attuale.";

}  // namespace keldo::library
