// The records the library service hands to both user interfaces: the library snapshot with one item per
// source, the detail of one series with its episodes, the editorial view that decides which title, description
// and cover the user sees, and the viewing summaries and personal marks inside them.
//
// Every record is declared once with its JSON form (members in the order written here, absent values as null),
// so the desktop commands and the command-line reports send exactly these texts. Plain data; stateless.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/codec.hpp"
#include "records/lookup_cache_records.hpp"
#include "records/series_records.hpp"
#include "storage/watchlist.hpp"

namespace keldo::library {

using records::AcquisitionStatus;
using records::AniListSelection;
using records::LanguageEvidence;
using records::MetadataCatalog;
using records::MyAnimeListSelection;
using storage::ManualWatchState;
using storage::WatchlistState;

// Whether an episode's file is in the library folder, as the detail shows it.
enum class EpisodeLocalState { present, absent, unverifiable, ambiguous, not_configured };

// Whether the detail could look at the library folder at all.
enum class DetailVerification { available, not_configured, metadata_unavailable };

// Where the title, description or cover shown comes from.
enum class EditorialOrigin { source, my_anime_list, ani_list, custom };

// `empty` is also the default of a ViewingSummary. The JSON texts for these values are matched by
// position further down, so a new value needs its text at the same place in that list.
enum class ViewingStatus { available, empty, ambiguous };

// One episode's personal mark as the interfaces show it; a mark never stored has no `updated_at`.
struct ManualWatchMarkRecord {
  // manual_watch_mark_view fills this record by position, and this member and the next are both
  // strings, so swapping the two would still compile and put the address where the episode key
  // belongs.
  std::string source_url;
  // Holds the stored mark's `episode_key`, even though the member and its JSON key say number;
  // EpisodeEntry lists its key and its number apart.
  std::string episode_number;
  ManualWatchState state = ManualWatchState::not_watched;
  // The store gives empty text for a missing time; the conversion turns that into no value, so the
  // JSON has null and not an empty string.
  std::optional<std::string> updated_at;
  bool source_missing = false;
  friend bool operator==(const ManualWatchMarkRecord&, const ManualWatchMarkRecord&) = default;
};

// A default-made summary has status `empty` and no values. The counts are optional so that zero
// stays distinct from unknown: `watched` set to 0 is sent as 0, an unset one as null.
struct ViewingSummary {
  ViewingStatus status = ViewingStatus::empty;
  std::optional<std::uint64_t> watched;
  std::optional<std::uint64_t> listed;
  std::optional<std::string> first_key;
  std::optional<ManualWatchState> first_state;
  friend bool operator==(const ViewingSummary&, const ViewingSummary&) = default;
};

// Carries two states side by side: the mark in `manual_watch` has a state even when nothing was
// stored (`not_watched`), while `viewing_state` can have no value at all. Code that needs one must
// not read the other in its place.
struct EpisodeEntry {
  std::string episode_key;
  ManualWatchMarkRecord manual_watch;
  std::optional<ManualWatchState> viewing_state;
  std::string number;
  std::string title;
  // Starts as `not_configured`, so an entry built without a look at the folder does not claim that
  // the file is there or gone.
  EpisodeLocalState local_state = EpisodeLocalState::not_configured;
  friend bool operator==(const EpisodeEntry&, const EpisodeEntry&) = default;
};

// The status is plain text and not an enum, so the compiler does not check it; code that sets it
// has to use one of the texts listed beside it exactly.
struct ItalianSynopsisView {
  std::string status;  // "manual", "available", "absent", "disabled", "identity_unavailable", "not_searched"
  std::optional<records::Excerpt> excerpt;
  friend bool operator==(const ItalianSynopsisView&, const ItalianSynopsisView&) = default;
};

// Gathers the title, description and cover chosen for display along with the parts they can come
// from. The snapshot takes its title, cover and `title_variants_pending` from here. Equality
// compares all members, so two views with the same JSON can still differ in `poster_data_url`.
struct EditorialView {
  // May have no value; the library list then sorts the source by its address.
  std::optional<std::string> effective_title;
  std::optional<std::string> custom_title;
  std::optional<std::string> custom_description;
  std::optional<std::string> source_title;
  // Cannot be absent, unlike the origins of the description and the cover, so check
  // `effective_title` before relying on it.
  EditorialOrigin title_origin = EditorialOrigin::source;
  std::optional<std::string> description;
  std::optional<EditorialOrigin> description_origin;
  std::optional<EditorialOrigin> poster_origin;
  std::optional<MetadataCatalog> selected_catalog;
  std::optional<MyAnimeListSelection> myanimelist;
  std::optional<AniListSelection> anilist;
  bool has_custom = false;
  std::optional<std::string> episode_mismatch;
  std::optional<std::string> reference_mismatch;
  std::optional<std::string> title_display_note;
  bool title_variants_pending = false;
  ItalianSynopsisView italian_synopsis;
  // Not part of the record's JSON: the snapshot item and the detail expose it as `poster_data_url`.
  std::optional<std::string> poster_data_url;
  friend bool operator==(const EditorialView&, const EditorialView&) = default;
};

// One source in the library list. The snapshot sets `status`, `language`, `episode_count`,
// `viewing_summary` and `last_updated` just when the series row was found, so a source without a
// row has these five as null, while its title, cover and acquisition are still taken from what was
// read.
struct LibraryItem {
  std::string url;
  // The editorial view's effective title, not one taken straight from the series row.
  std::optional<std::string> title;
  std::optional<std::string> status;
  std::optional<std::string> language;
  // Set whether or not there is a series row, so it has a value even when `language` is null.
  LanguageEvidence language_evidence = LanguageEvidence::unknown;
  std::optional<std::uint64_t> episode_count;  // the series row's count; none without a row
  std::optional<ViewingSummary> viewing_summary;
  std::optional<std::string> last_updated;
  AcquisitionStatus acquisition;
  std::optional<std::string> poster_data_url;
  bool title_variants_pending = false;
  friend bool operator==(const LibraryItem&, const LibraryItem&) = default;
};

// One source's place in the watchlist, built by position from a stored entry. `updated_at` is
// plain text here, so a missing time goes out as an empty string, whereas ManualWatchMarkRecord
// sends null.
struct WatchlistEntryView {
  std::string source_url;
  WatchlistState state = WatchlistState::planned;
  std::string updated_at;  // empty for a library source that never had a row
  bool source_missing = false;
  friend bool operator==(const WatchlistEntryView&, const WatchlistEntryView&) = default;
};

// watchlist_overview fills these five by position from the store's counts, so a changed order here
// would compile and move numbers to the wrong state. With 3 planned and 1 dropped the list is 3,
// 0, 0, 0, 1.
struct WatchlistCountsView {
  std::uint64_t planned = 0, watching = 0, completed = 0, on_hold = 0, dropped = 0;
  friend bool operator==(const WatchlistCountsView&, const WatchlistCountsView&) = default;
};

// Copy of the store's summary. The total and the counts are not worked out again from `entries`,
// so code that edits the entries has to update them too.
struct WatchlistOverview {
  std::vector<WatchlistEntryView> entries;
  std::uint64_t total = 0;
  WatchlistCountsView counts;
  // Both episode figures are optional, which keeps "no figure" and zero apart in the JSON.
  std::optional<std::uint64_t> watched_episodes;
  std::optional<std::uint64_t> listed_episodes;
  friend bool operator==(const WatchlistOverview&, const WatchlistOverview&) = default;
};

// The whole answer of the snapshot read. `items` come sorted by lower-cased title or address,
// while the watchlist entries keep the order the store gave; match the two by address, not by
// position.
struct LibrarySnapshot {
  WatchlistOverview watchlist;
  std::vector<LibraryItem> items;
  // The snapshot read does not assign this, so its answers carry the default.
  std::string storage_state = "ready";
  std::vector<ManualWatchMarkRecord> manual_watch_missing_sources;
  friend bool operator==(const LibrarySnapshot&, const LibrarySnapshot&) = default;
};

// One series in full. It shares many members with LibraryItem and adds the episodes, the folder
// check and the complete editorial view, where the item has just the chosen title and cover.
struct SeriesDetail {
  std::string url;
  std::optional<std::string> title;
  std::optional<std::string> status;
  std::optional<std::string> language;
  LanguageEvidence language_evidence = LanguageEvidence::unknown;
  std::optional<std::string> last_updated;
  // No value and an empty list differ: the first is sent as null, the second as an empty array, so
  // test for a value before counting.
  std::optional<std::vector<EpisodeEntry>> episodes;
  std::optional<ViewingSummary> viewing_summary;
  std::string manual_watch_revision;
  // Until code sets it, the detail does not claim that the folder was looked at.
  DetailVerification verification = DetailVerification::metadata_unavailable;
  AcquisitionStatus acquisition;
  std::optional<std::string> poster_data_url;
  EditorialView editorial;
  // The series' folder holds files the ledger published for another series with the same folder and names.
  bool shared_folder = false;
  friend bool operator==(const SeriesDetail&, const SeriesDetail&) = default;
};

// The interfaces' forms of the store's records.
ManualWatchMarkRecord manual_watch_mark_view(const storage::ManualWatchMark& mark);
WatchlistOverview watchlist_overview(const storage::WatchlistSummary& summary);

}  // namespace keldo::library

namespace keldo::records {

// Texts are matched to values by position: `on_hold` is the fourth value and the fourth text.
// Reordering the enum without this list would still compile and send the wrong word.
KELDO_UNIT_ENUM(storage::WatchlistState, "planned", "watching", "completed", "on_hold", "dropped");
KELDO_UNIT_ENUM(storage::ManualWatchState, "not_watched", "watching", "watched");
// `not_configured` is a text of this enum and of DetailVerification, so the word alone does not
// tell which was meant; the member name does.
KELDO_UNIT_ENUM(library::EpisodeLocalState, "present", "absent", "unverifiable", "ambiguous", "not_configured");
KELDO_UNIT_ENUM(library::DetailVerification, "available", "not_configured", "metadata_unavailable");
// These texts are spelled with underscores, unlike the members `myanimelist` and `anilist` in the
// editorial view's JSON.
KELDO_UNIT_ENUM(library::EditorialOrigin, "source", "my_anime_list", "ani_list", "custom");
KELDO_UNIT_ENUM(library::ViewingStatus, "available", "empty", "ambiguous");

// A new struct member stays out of the JSON until it gets a line here, and moving a line changes
// the text sent.
KELDO_RECORD(library::ManualWatchMarkRecord, "ManualWatchMark", kSkipsExtraKeys,
             field("source_url", &library::ManualWatchMarkRecord::source_url),
             field("episode_number", &library::ManualWatchMarkRecord::episode_number),
             field("state", &library::ManualWatchMarkRecord::state),
             field("updated_at", &library::ManualWatchMarkRecord::updated_at),
             field("source_missing", &library::ManualWatchMarkRecord::source_missing));

// The two counts name their codec by hand, with OptionalCodec around UsizeCodec to match their
// optional type; the other members leave the choice to their type.
KELDO_RECORD(library::ViewingSummary, "ViewingSummary", kSkipsExtraKeys,
             field("status", &library::ViewingSummary::status),
             field<OptionalCodec<UsizeCodec>>("watched", &library::ViewingSummary::watched),
             field<OptionalCodec<UsizeCodec>>("listed", &library::ViewingSummary::listed),
             field("first_key", &library::ViewingSummary::first_key),
             field("first_state", &library::ViewingSummary::first_state));

KELDO_RECORD(library::EpisodeEntry, "EpisodeEntry", kSkipsExtraKeys,
             field("episode_key", &library::EpisodeEntry::episode_key),
             field("manual_watch", &library::EpisodeEntry::manual_watch),
             field("viewing_state", &library::EpisodeEntry::viewing_state),
             field("number", &library::EpisodeEntry::number),
             field("title", &library::EpisodeEntry::title),
             field("local_state", &library::EpisodeEntry::local_state));

KELDO_RECORD(library::ItalianSynopsisView, "ItalianSynopsisView", kSkipsExtraKeys,
             field("status", &library::ItalianSynopsisView::status),
             field("excerpt", &library::ItalianSynopsisView::excerpt));

// Lists every member but `poster_data_url`. A view read back from this JSON therefore has no
// cover, and compares unequal to the one written if that had a cover.
KELDO_RECORD(library::EditorialView, "EditorialView", kSkipsExtraKeys,
             field("effective_title", &library::EditorialView::effective_title),
             field("custom_title", &library::EditorialView::custom_title),
             field("custom_description", &library::EditorialView::custom_description),
             field("source_title", &library::EditorialView::source_title),
             field("title_origin", &library::EditorialView::title_origin),
             field("description", &library::EditorialView::description),
             field("description_origin", &library::EditorialView::description_origin),
             field("poster_origin", &library::EditorialView::poster_origin),
             field("selected_catalog", &library::EditorialView::selected_catalog),
             field("myanimelist", &library::EditorialView::myanimelist),
             field("anilist", &library::EditorialView::anilist),
             field("has_custom", &library::EditorialView::has_custom),
             field("episode_mismatch", &library::EditorialView::episode_mismatch),
             field("reference_mismatch", &library::EditorialView::reference_mismatch),
             field("title_display_note", &library::EditorialView::title_display_note),
             field("title_variants_pending", &library::EditorialView::title_variants_pending),
             field("italian_synopsis", &library::EditorialView::italian_synopsis));

// `episode_count` keeps two cases apart: null for a source without a series row, 0 for a row that
// counts no episodes.
KELDO_RECORD(library::LibraryItem, "LibraryItem", kSkipsExtraKeys,
             field("url", &library::LibraryItem::url),
             field("title", &library::LibraryItem::title),
             field("status", &library::LibraryItem::status),
             field("language", &library::LibraryItem::language),
             field("language_evidence", &library::LibraryItem::language_evidence),
             field<OptionalCodec<UsizeCodec>>("episode_count", &library::LibraryItem::episode_count),
             field("viewing_summary", &library::LibraryItem::viewing_summary),
             field("last_updated", &library::LibraryItem::last_updated),
             field("acquisition", &library::LibraryItem::acquisition),
             field("poster_data_url", &library::LibraryItem::poster_data_url),
             field("title_variants_pending", &library::LibraryItem::title_variants_pending));

KELDO_RECORD(library::WatchlistEntryView, "WatchlistEntry", kSkipsExtraKeys,
             field("source_url", &library::WatchlistEntryView::source_url),
             field("state", &library::WatchlistEntryView::state),
             field("updated_at", &library::WatchlistEntryView::updated_at),
             field("source_missing", &library::WatchlistEntryView::source_missing));

// The counts have no optional wrapper: a state with no sources is sent as 0, not as null.
KELDO_RECORD(library::WatchlistCountsView, "WatchlistCounts", kSkipsExtraKeys,
             field<UsizeCodec>("planned", &library::WatchlistCountsView::planned),
             field<UsizeCodec>("watching", &library::WatchlistCountsView::watching),
             field<UsizeCodec>("completed", &library::WatchlistCountsView::completed),
             field<UsizeCodec>("on_hold", &library::WatchlistCountsView::on_hold),
             field<UsizeCodec>("dropped", &library::WatchlistCountsView::dropped));

// The codecs follow the member types: `total` is plain, the two episode figures are optional.
// Making a member optional means changing its codec here too.
KELDO_RECORD(library::WatchlistOverview, "WatchlistOverview", kSkipsExtraKeys,
             field("entries", &library::WatchlistOverview::entries),
             field<UsizeCodec>("total", &library::WatchlistOverview::total),
             field("counts", &library::WatchlistOverview::counts),
             field<OptionalCodec<UsizeCodec>>("watched_episodes", &library::WatchlistOverview::watched_episodes),
             field<OptionalCodec<UsizeCodec>>("listed_episodes", &library::WatchlistOverview::listed_episodes));

KELDO_RECORD(library::LibrarySnapshot, "LibrarySnapshot", kSkipsExtraKeys,
             field("watchlist", &library::LibrarySnapshot::watchlist),
             field("items", &library::LibrarySnapshot::items),
             field("storage_state", &library::LibrarySnapshot::storage_state),
             field("manual_watch_missing_sources", &library::LibrarySnapshot::manual_watch_missing_sources));

// The cover is sent at the top level because `editorial` leaves it out; without that line the
// detail's JSON would have no cover.
KELDO_RECORD(library::SeriesDetail, "SeriesDetail", kSkipsExtraKeys,
             field("url", &library::SeriesDetail::url),
             field("title", &library::SeriesDetail::title),
             field("status", &library::SeriesDetail::status),
             field("language", &library::SeriesDetail::language),
             field("language_evidence", &library::SeriesDetail::language_evidence),
             field("last_updated", &library::SeriesDetail::last_updated),
             field("episodes", &library::SeriesDetail::episodes),
             field("viewing_summary", &library::SeriesDetail::viewing_summary),
             field("manual_watch_revision", &library::SeriesDetail::manual_watch_revision),
             field("verification", &library::SeriesDetail::verification),
             field("acquisition", &library::SeriesDetail::acquisition),
             field("poster_data_url", &library::SeriesDetail::poster_data_url),
             field("editorial", &library::SeriesDetail::editorial),
             field("shared_folder", &library::SeriesDetail::shared_folder));

}  // namespace keldo::records
