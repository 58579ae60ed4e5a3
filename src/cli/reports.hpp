// The JSON documents kel-do prints on standard output.
//
// Record-mode reports keep their fields in the order the report lists them and write every optional field (null
// when absent); value-mode reports are trees printed with every object's keys in ascending byte order. Both are
// rendered whole in memory and written with one print, so a failure leaves standard output untouched.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "catalogue/series_page.hpp"
#include "records/codec.hpp"

namespace keldo::cli {

// Prints a record-mode document (fields in their order) and one line feed.
base::Result<void> print_report(const base::json::Value& report);
// Prints a value-mode tree (keys sorted at every depth) and one line feed.
base::Result<void> print_value(const base::json::Value& tree);

// A declared record in record mode: its fields in declaration order, absent optionals as null (the record's own
// writer gives that order; reading it back keeps it).
template <class R>
base::Result<void> print_record(const R& record) {
  auto tree = base::json::parse(records::write(record));
  if (!tree) return std::unexpected(tree.error());
  return print_report(*tree);
}

// A path as a report string; paths that are not valid UTF-8 cannot be reported.
base::Result<base::json::Value> path_value(const std::filesystem::path& path);

base::json::Value optional_text(const std::optional<std::string>& text);
base::json::Value text_list(const std::vector<std::string>& texts);

base::json::Value scrape_report(const catalogue::ScrapedSeries& series);
base::json::Value providers_report();
base::json::Value provider_address_report(std::string_view address);

}  // namespace keldo::cli
