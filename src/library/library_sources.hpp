// Adding, refreshing and removing library sources.
//
// Adding takes pasted text: it is split at commas, semicolons and line ends, every trimmed piece that is an http
// or https address with a host is kept exactly as typed (no normalisation), pieces already in the library or
// earlier in the same text (byte for byte) count as duplicates, the new ones are stored together in one
// immediate transaction and then refreshed one after another; a refresh that fails with an error ends the whole
// operation and leaves the addresses already stored in the library. After the refreshes, each series whose page
// was read (phase ready or partial) gets its title lookup.
//
// Every operation runs on the calling thread, opens its own connections and blocks on the network through the
// series refresh. The catalogue side (the HTTP client, the refreshes, the title lookup, the exiting flag) comes in
// through `SourceRefresh`, whose default is the real one; tests hand in their own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/series_refresh.hpp"
#include "library/library_records.hpp"
#include "net/http/http_client.hpp"

namespace keldo::library {

using base::Result;
using catalogue::SeriesRefreshResult;

struct SourceRefresh {
  using Refresh = std::function<Result<SeriesRefreshResult>(const std::filesystem::path& data_root,
                                                            std::string_view url, const net::HttpClient& client)>;
  std::function<Result<net::HttpClient>()> client;
  Refresh added;  // right after adding, and for each source of a refresh of the whole library
  Refresh user;   // the user's refresh of one source
  // Runs after a refresh that read the page; its outcome is not part of the refresh's.
  std::function<void(const std::filesystem::path& data_root, std::string_view url, const net::HttpClient& client)>
      title_lookup;
  std::function<bool()> exiting;
};

// The catalogue's client and refreshes, the title lookup and the process exiting flag.
const SourceRefresh& catalogue_source_refresh();

// The title lookup that follows a refresh whose page was read: with the user's consent, the series' MyAnimeList
// id found through AniList and kept for AniSkip. Silent; its failures leave the refresh as it was.
void lookup_title_after_refresh(const std::filesystem::path& data_root, std::string_view url,
                                const net::HttpClient& client);

struct AddEntry {
  std::uint64_t index = 0;
  std::string url;
  std::string outcome;  // "added", "already_present", "invalid"
  std::optional<AcquisitionStatus> acquisition;
  friend bool operator==(const AddEntry&, const AddEntry&) = default;
};

struct AddResult {
  std::uint64_t added = 0;
  std::uint64_t duplicates = 0;
  std::uint64_t invalid = 0;
  std::vector<SeriesRefreshResult> acquisitions;
  std::vector<AddEntry> entries;
  friend bool operator==(const AddResult&, const AddResult&) = default;
};

struct RefreshAllEntry {
  std::string url;
  std::optional<SeriesRefreshResult> acquisition;  // none when the refresh of this source failed
  std::optional<std::string> error;
  friend bool operator==(const RefreshAllEntry&, const RefreshAllEntry&) = default;
};

struct RefreshAllReport {
  std::vector<RefreshAllEntry> entries;
  friend bool operator==(const RefreshAllReport&, const RefreshAllReport&) = default;
};

// The pieces of pasted text: split at ',', ';', '\n' and '\r', trimmed, empty ones dropped.
std::vector<std::string> split_source_text(std::string_view text);

Result<AddResult> add_sources_from_text(const std::filesystem::path& data_root, std::string_view text,
                                        const SourceRefresh& refresh = catalogue_source_refresh());

Result<SeriesRefreshResult> refresh_source(const std::filesystem::path& data_root, std::string_view url,
                                           const SourceRefresh& refresh = catalogue_source_refresh());
// The same without the title lookup, for a download about to start.
Result<SeriesRefreshResult> refresh_source_for_download(const std::filesystem::path& data_root, std::string_view url,
                                                        const SourceRefresh& refresh = catalogue_source_refresh());
// Every source in address order; a failed source keeps its error text and the others go on. Title lookups run
// afterwards, in the same order, until the program starts to exit.
Result<RefreshAllReport> refresh_all_sources(const std::filesystem::path& data_root,
                                             const SourceRefresh& refresh = catalogue_source_refresh());

// False, with nothing changed, unless the address is byte for byte a library source.
Result<bool> remove_selected_sources(const std::filesystem::path& data_root, std::string_view url);

}  // namespace keldo::library

namespace keldo::records {

KELDO_RECORD(library::AddEntry, "AddEntry", kSkipsExtraKeys,
             field<UsizeCodec>("index", &library::AddEntry::index),
             field("url", &library::AddEntry::url),
             field("outcome", &library::AddEntry::outcome),
             field("acquisition", &library::AddEntry::acquisition));

KELDO_RECORD(library::AddResult, "AddResult", kSkipsExtraKeys,
             field<UsizeCodec>("added", &library::AddResult::added),
             field<UsizeCodec>("duplicates", &library::AddResult::duplicates),
             field<UsizeCodec>("invalid", &library::AddResult::invalid),
             field("acquisitions", &library::AddResult::acquisitions),
             field("entries", &library::AddResult::entries));

KELDO_RECORD(library::RefreshAllEntry, "RefreshAllEntry", kSkipsExtraKeys,
             field("url", &library::RefreshAllEntry::url),
             field("acquisition", &library::RefreshAllEntry::acquisition),
             field("error", &library::RefreshAllEntry::error));

KELDO_RECORD(library::RefreshAllReport, "RefreshAllReport", kSkipsExtraKeys,
             field("entries", &library::RefreshAllReport::entries));

}  // namespace keldo::records
