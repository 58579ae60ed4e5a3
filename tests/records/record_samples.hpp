// One filled-in sample of every record kind, shared by the golden-text and round-trip tests.
#pragma once

#include <string>
#include <vector>

#include "records/download_records.hpp"
#include "records/lookup_cache_records.hpp"
#include "records/player_records.hpp"
#include "records/series_records.hpp"
#include "records/skip_records.hpp"
#include "records/state_records.hpp"

namespace keldo::records::samples {

// Large values probe the integer paths. device is the highest unsigned 64-bit number, file is 2^32
// + 1, and the two timestamps differ by 1 ns, a gap that a double cannot hold at this size because
// its step there is 256. The quotes in destination need escaping. With no total but eof set, the
// completion proves its own byte count, 734003200. The string of 64 letters needs parentheses:
// braces would choose the initializer list and give the two characters "@a".
inline Proof proof_sequential() {
  return Proof{.item = 12,
               .presence = -3,
               .attempt = 2,
               .stage = "/lib/.staging/12.part",
               .destination = "/lib/Serie \"Uno\"/Ep 01.mp4",
               .device = 18446744073709551615ULL,
               .file = 4294967297ULL,
               .bytes = 734003200,
               .sha256 = std::string(64, 'a'),
               .completion = CompletionSequential{.bytes = 734003200, .total = std::nullopt, .eof = true},
               .modified_ns = 1767225600123456789,
               .changed_ns = 1767225600123456790};
}

// The ranges are half-open and listed out of order on purpose: {0, 100} and {100, 300} meet at 100
// and cover the total of 300 once sorted. A reader or writer must keep the listed order for the
// text to round-trip. Fields other than completion, bytes included, stay as proof_sequential set
// them.
inline Proof proof_ranges() {
  Proof p = proof_sequential();
  p.completion = CompletionRanges{.total = 300, .ranges = {{100, 300}, {0, 100}}};
  return p;
}

// The en dash in series takes three bytes in UTF-8, so the title also shows whether non-ASCII text
// passes through unchanged.
inline Notice notice() { return {.series = "Frieren – Oltre la fine del viaggio", .episode = "Episodio 07"}; }

// Four different numbers, so that two limits swapped in a reader or writer change the result.
inline DownloadSettings download_settings() {
  return {.max_parallel_episodes = 3, .max_connections_per_file = 4, .max_connections_per_host = 8,
          .max_total_connections = 12};
}

// The two times lie 604800000 ms apart, exactly seven days, and the first equals appointment_ms.
// They need more than 32 bits, while consumed_ms is negative and so needs a signed type.
inline CalendarState calendar_state() {
  return {.presence = 7, .epoch = 2, .appointment_ms = 1767225600000, .baseline_rowid = 41, .consumed_ms = -1,
          .times = {1767225600000, 1767830400000}, .claim_pending = true};
}

// A whole and a fractional double side by side: 1280.0 shows how a number without a fraction is
// written, and 720.5 is exact in binary, so it reads back equal.
inline SavedWindow saved_window() { return {.version = 1, .width = 1280.0, .height = 720.5, .maximized = false}; }

// The writer test replaces the path of databases[1], so keep at least two entries here.
inline OpenedDatabasesRegistry registry() {
  return {.version = 1,
          .databases = {{.identity = "3f2a", .path = "/home/u/.local/share/kel-do/library.sqlite3"},
                        {.identity = "b7", .path = "/media/caffè/library.sqlite3"}}};
}

// The value-form test spells out this record in full, so an edit here must be repeated there.
// Episode numbers are strings, which lets "12.5" stand beside the numeric sort_value 12.5, and the
// tab in the first title must come out as \t.
inline AnimeMetadata anime_metadata() {
  return {.title = "Bocchi the Rock!",
          .status = "Finito",
          .language = "Sub ITA",
          .first_episode = "1",
          .last_episode = "12.5",
          .total_episodes = 2,
          .source_url = "https://www.animeworld.ac/play/bocchi-the-rock.AbCd",
          .last_updated = std::nullopt,
          .episodes = {{.episode_number = "1", .sort_value = 1.0, .title = "Ep\t1", .direct_url = "/play/x/1"},
                       {.episode_number = "12.5", .sort_value = 12.5, .title = "Speciale", .direct_url = "/play/x/2"}}};
}

// One reference is filled and the other absent, which takes the writer through both forms of an
// optional object. synopsis_reference_evidence has them the other way round.
inline AcquisitionStatus acquisition_status() {
  return {.phase = AcquisitionPhase::partial,
          .message = "Dettagli parziali: copertina non disponibile",
          .checked_at = "2026-12-31T01:27:00Z",
          .poster_mime = std::nullopt,
          .references = {.anilist = SourceReference{.id = 130003, .url = "https://anilist.co/anime/130003"},
                         .myanimelist = std::nullopt}};
}

// The two ids differ (130003 and 47917), so mixing them up shows. english is absent while native
// holds multi-byte text, and the quotes in description need escaping.
inline AniListSelection anilist_selection() {
  return {.id = 130003, .id_mal = 47917, .title = "Bocchi the Rock!", .romaji = "Bocchi the Rock!",
          .english = std::nullopt, .native = "ぼっち・ざ・ろっく！", .description = "Hitori \"Bocchi\" Gotou",
          .year = 2022, .format = "TV", .episodes = 12, .poster_mime = "image/jpeg"};
}

// Uses the same id as id_mal in anilist_selection, with description absent this time.
inline MyAnimeListSelection myanimelist_selection() {
  return {.id = 47917, .title = "Bocchi the Rock!", .description = std::nullopt, .poster_mime = "image/webp"};
}

inline CustomMetadata custom_metadata() {
  return {.title = "Il mio titolo", .description = std::nullopt, .poster_mime = "image/png"};
}

// The line break inside the excerpt text must be escaped in JSON, since a raw one is not allowed
// within a string.
inline Cache synopsis_cache() {
  return {.source = "https://www.animeworld.ac/play/x",
          .fingerprint = std::string(64, 'f'),
          .excerpt = Excerpt{.text = "Una ragazza\nsola.", .article = "Bocchi the Rock!", .revision = 139421337,
                             .qid = "Q104637476", .license_url = "https://creativecommons.org/licenses/by-sa/4.0/",
                             .license_name = "CC BY-SA 4.0"}};
}

// The conflict flags have opposite values so a swap is noticed. Designated initializers must
// follow declaration order, which is why the myanimelist flag comes first here although anilist
// comes first inside references.
inline SynopsisReferenceEvidence synopsis_reference_evidence() {
  return {.generation = "g-17",
          .references = {.anilist = std::nullopt,
                         .myanimelist = SourceReference{.id = 47917, .url = "https://myanimelist.net/anime/47917"}},
          .myanimelist_conflict = false,
          .anilist_conflict = true};
}

// anilist_id is set and mal_id absent, so a reader that confuses the two ids fails to round-trip.
inline TitleVariantCache title_variant_cache() {
  return {.source = "https://www.animeworld.ac/play/x", .fingerprint = "ab", .anilist_id = 130003,
          .mal_id = std::nullopt, .romaji = "Bocchi the Rock!", .native = "ぼっち"};
}

// mal_id is the highest unsigned 32-bit value and would not fit a signed int. The first label has
// two different texts, "1" and "01", so turning either into a number would lose the leading zero.
inline AniSkipCatalogCache aniskip_catalog_cache() {
  return {.source = "https://www.animeworld.ac/play/x", .fingerprint = "cd", .mal_id = 4294967295U,
          .labels = {{.episode_number = "1", .raw_number = "01"}, {.episode_number = "6.5", .raw_number = "6.5"}}};
}

// Shared by proposal, skip_record and aniskip_snapshot, so a change here reaches the expected
// texts of all three. The duration of 1420500 ms is the 1420.5 s used by the timeline and progress
// samples.
inline Mapping mapping() { return {.mal_id = 47917, .episode = 3, .duration_ms = 1420500, .confirmed = true}; }

// Only the opening interval is filled and consent_epoch is absent. The equality test relies on
// both gaps: it later fills in the ending and the epoch to make a copy differ.
inline Proposal proposal() {
  return {.id = std::string(64, '0'),
          .query = {.mapping = mapping(), .binding = "source_declared", .automatic = false,
                    .source_generation = "g-17", .consent_epoch = std::nullopt},
          .intervals = {.opening = SkipRange{.start_seconds = 0.0, .end_seconds = 90.0}, .ending = std::nullopt},
          .skip_ids = {"b2c4", "e5f6"},
          .origin = "community"};
}

inline Record skip_record() {
  return {.enabled = true,
          .mapping = mapping(),
          .manual = {.opening = std::nullopt, .ending = SkipRange{.start_seconds = 1330.25, .end_seconds = 1420.5}},
          .blocked = {true, false},
          .proposal = proposal(),
          .accepted = std::nullopt,
          .checked_at = 1767144420,
          .automatic_disabled = false,
          .automatic_binding = SourceDeclaredBinding{.mal_id = 47917, .episode = 3}};
}

// Each 64-character text repeats a different digit, so identity, record_sha256 and accepted_id
// cannot be exchanged unnoticed. preserve_accepted is absent, which must stay distinct from a
// stored value.
inline RecordPolicy record_policy() {
  return {.version = 1, .identity = std::string(64, '1'), .record_sha256 = std::string(64, '2'),
          .mapping = std::nullopt, .accepted_id = std::string(64, '0'), .accepted_automatic = false,
          .preserve_accepted = std::nullopt};
}

// The bounds 1e-7 and 1e16 test how very small and very large doubles are written and read; they
// are not a plausible segment of a 1420.5 s episode. The two verification flags differ to expose a
// swap.
inline EpisodeTimeline episode_timeline() {
  return {.duration_seconds = 1420.5,
          .metadata_edition_id = "bd-1",
          .edition_verified = true,
          .offset_verified = false,
          .post_credit_status = PostCreditStatus::Absent,
          .segments = {{.kind = SegmentKind::Opening, .start_seconds = 0.0, .end_seconds = 89.5,
                        .verification = SegmentVerification::Verified, .origin = SegmentOrigin::CommunityInferred},
                       {.kind = SegmentKind::Mixed, .start_seconds = 1e-7, .end_seconds = 1e16,
                        .verification = SegmentVerification::Unverified, .origin = SegmentOrigin::Local}}};
}

// Quotes, an accented letter and a final line break sit in edition_id, because the digest is taken
// over the written text and any change in escaping would change it.
inline EpisodeIdentity episode_identity() {
  return {.series_id = "https://www.animeworld.ac/play/x", .episode_id = "07", .edition_id = "caffè \"bd\"\n"};
}

// 612.375 is exact in binary (3/8 is a sum of powers of two), so comparing it after a round trip
// needs no tolerance.
inline V2Progress v2_progress() {
  return {.identity = episode_identity(),
          .progress = {.position_seconds = 612.375, .duration_seconds = 1420.5, .watched = false,
                       .updated_at = "2026-12-31 02:10:00"}};
}

// Keys go in as b, a, B, whereas byte order is B, a, b (0x42, 0x61, 0x62). Insertion order and
// case-blind order therefore both differ from byte order.
inline V2ProgressIndex v2_progress_index() {
  V2ProgressIndex index{.series_id = "s", .episode_id = "e", .editions = {}};
  index.editions["b"] = {.position_seconds = 1.0, .duration_seconds = std::nullopt, .watched = true,
                         .updated_at = std::nullopt};
  // The one edition with both optional fields present; the other two leave them absent.
  index.editions["a"] = {.position_seconds = 0.5, .duration_seconds = 24.0, .watched = false, .updated_at = "x"};
  index.editions["B"] = {.position_seconds = 2.0, .duration_seconds = std::nullopt, .watched = false,
                         .updated_at = std::nullopt};
  return index;
}

// The equality test dereferences eligibility and proposal on copies of this sample, so both must
// stay filled: access through an empty optional is undefined. recovery.ending_result must also
// stay different from "applied", or that comparison would no longer see a change.
inline AniSkipSnapshot aniskip_snapshot() {
  return {.recovery = {.association = "linked", .consent = "granted", .file_setting = "enabled",
                       .duration = "known", .source = "declared", .phase = "done", .outcome = "found",
                       .opening_result = "applied", .ending_result = "missing"},
          .mode = "community",
          .origin = "community",
          .enabled = true,
          .mapping = mapping(),
          .message = "Intervalli della community disponibili",
          .eligibility = AniSkipEligibility{.kind = AniSkipEligibilityKind::source_declared_n_to_n, .mal_id = 5,
                                            .episode = 3},
          .unavailable_reason = AniSkipUnavailableReason::duration_incompatible,
          .proposal = proposal(),
          .accepted_proposal = std::nullopt,
          .retained_proposal = false,
          .opening_origin = "community",
          .ending_origin = "none"};
}

inline PlayerSnapshot player_snapshot() {
  // Starts from the member defaults, so a field not assigned below keeps its default value.
  PlayerSnapshot s;
  s.phase = PlayerPhase::error_playback;
  s.episode = "Episodio 3";
  s.source_url = "https://www.animeworld.ac/play/x";
  s.episode_key = std::nullopt;
  s.client_revision = 9;
  s.time_ms = 61000;
  s.resume_ms = 0;
  s.completed = false;
  s.intervals = {.opening = SkipRange{.start_seconds = 0.0, .end_seconds = 90.0}, .ending = std::nullopt};
  s.aniskip = aniskip_snapshot();
  s.skip_intro_available = true;
  s.progress_error = std::nullopt;
  s.skip_message = "Sigla saltata";
  s.duration_ms = 1420500;
  s.seekable = true;
  // A negative volume needs a signed type on both the writing and reading side.
  s.volume = -1;
  s.muted = true;
  // 1.1 has no exact float form. Widened to double it becomes about 1.10000002384, so the written
  // text depends on formatting it as a float.
  s.rate = 1.1f;
  s.rate_adjustable = true;
  s.audio_tracks = {{.id = 1, .name = "Giapponese", .selected = true}};
  // An empty list is not an absent value: it is written as [] where an empty optional gives null.
  s.subtitle_tracks = {};
  s.fullscreen = false;
  s.message = std::nullopt;
  // The C++ escape yields one backslash followed by x, and JSON must double that backslash again.
  s.diagnostic = "libvlc: \\x";
  return s;
}

}  // namespace keldo::records::samples
