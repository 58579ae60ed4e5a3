// The library view: the whole library and one series, and their twins over the built-in example catalogue.
#include "base/json.hpp"
#include "commands/args.hpp"
#include "commands/bodies.hpp"
#include "commands/frame.hpp"
#include "library/example_catalogue.hpp"
#include "library/library_records.hpp"
#include "library/library_snapshot.hpp"
#include "library/series_detail.hpp"

namespace keldo::commands {

namespace {

template <class R>
base::json::Value optional_reply(const std::optional<R>& record) {
  return record ? record_reply(*record) : base::json::Value();
}

void library_snapshot(Call& call) {
  run_library_command(call, [](const std::filesystem::path& root) -> base::Result<base::json::Value> {
    auto snapshot = library::read_library_snapshot(root);
    if (!snapshot) return std::unexpected(snapshot.error());
    return record_reply(*snapshot);
  });
}

void library_detail(Call& call) {
  ArgReader args(call);
  auto url = args.required<std::string>("url");
  if (!args.ok()) return;
  run_library_command(call, [url = *url](const std::filesystem::path& root) -> base::Result<base::json::Value> {
    auto detail = library::read_series_detail(root, url);
    if (!detail) return std::unexpected(detail.error());
    return optional_reply(*detail);
  });
}

void preview_example_snapshot(Call& call) { call.reply.ok(record_reply(library::example_library_snapshot())); }

void preview_example_detail(Call& call) {
  ArgReader args(call);
  auto url = args.required<std::string>("url");
  if (!args.ok()) return;
  call.reply.ok(optional_reply(library::example_series_detail(*url)));
}

}  // namespace

void install_library_view_bodies(const AddBody& add) {
  add("library_snapshot", library_snapshot);
  add("library_detail", library_detail);
  add("preview_example_snapshot", preview_example_snapshot);
  add("preview_example_detail", preview_example_detail);
}

}  // namespace keldo::commands
