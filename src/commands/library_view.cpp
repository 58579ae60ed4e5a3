// The library view: the whole library and one series, and their twins over the built-in example catalogue.
#include "commands/library_view.hpp"

#include <future>
#include <memory>
#include <mutex>
#include <optional>

#include "base/json.hpp"
#include "commands/args.hpp"
#include "commands/bodies.hpp"
#include "commands/frame.hpp"
#include "library/example_catalogue.hpp"
#include "library/library_records.hpp"
#include "library/library_snapshot.hpp"
#include "library/series_detail.hpp"
#include "storage/data_root.hpp"
#include "storage/library_database.hpp"

namespace keldo::commands {

namespace {

template <class R>
base::json::Value optional_reply(const std::optional<R>& record) {
  return record ? record_reply(*record) : base::json::Value();
}

// A snapshot read ahead of the page's first call, with the connection it was read on and that connection's
// data version from before the read.
struct PreparedSnapshot {
  std::filesystem::path root;
  std::optional<storage::CacheDatabase> database;
  std::int64_t version = 0;
  std::optional<base::json::Value> reply;
  std::promise<void> read;
  std::shared_future<void> done = read.get_future().share();
  std::once_flag ended;

  void end() {
    std::call_once(ended, [this] { read.set_value(); });
  }
};

std::mutex g_prepared_mutex;
std::shared_ptr<PreparedSnapshot> g_prepared;

// Changes whenever another connection (of this process or another) has committed to the database since the last
// time this connection asked.
std::optional<std::int64_t> data_version(storage::Connection& connection) {
  auto version = connection.query_int64("PRAGMA data_version");
  if (!version || !*version) return std::nullopt;
  return **version;
}

void read_ahead(PreparedSnapshot& prepared) {
  std::optional<storage::CacheDatabase> database;
  std::optional<base::json::Value> reply;
  std::int64_t version = 0;
  try {
    if (auto opened = storage::open_library_database(prepared.root)) {
      if (auto before = data_version(opened->connection())) {
        if (auto snapshot = library::read_library_snapshot(prepared.root, opened->connection())) {
          reply = record_reply(*snapshot);
          version = *before;
          database.emplace(std::move(*opened));
        }
      }
    }
  } catch (...) {
    // Nothing read ahead: the command reads as it always does.
    database.reset();
    reply.reset();
  }
  prepared.database = std::move(database);
  prepared.reply = std::move(reply);
  prepared.version = version;
  prepared.end();
}

// The snapshot read ahead for this data root, when nothing was committed since its read began; taken once.
std::optional<base::json::Value> take_prepared_snapshot(const std::filesystem::path& root) {
  std::shared_ptr<PreparedSnapshot> prepared;
  {
    std::lock_guard lock(g_prepared_mutex);
    prepared = std::exchange(g_prepared, nullptr);
  }
  if (!prepared || prepared->root != root) return std::nullopt;
  prepared->done.wait();
  if (!prepared->reply || !prepared->database) return std::nullopt;
  const auto now = data_version(prepared->database->connection());
  if (!now || *now != prepared->version) return std::nullopt;
  return std::move(*prepared->reply);
}

void library_snapshot(Call& call) {
  run_library_command(call, [](const std::filesystem::path& root) -> base::Result<base::json::Value> {
    if (auto prepared = take_prepared_snapshot(root)) return std::move(*prepared);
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

std::shared_future<void> prefetch_library_snapshot(shell::Shell& shell) {
  auto root = storage::data_root();
  if (!root) return {};
  auto prepared = std::make_shared<PreparedSnapshot>();
  prepared->root = *root;
  {
    std::lock_guard lock(g_prepared_mutex);
    g_prepared = prepared;
  }
  // The read is ended however its task ends: run, or dropped by a pool that is shutting down.
  std::shared_ptr<void> ending(nullptr, [prepared](void*) { prepared->end(); });
  if (!shell.blocking_pool().spawn([prepared, ending] { read_ahead(*prepared); })) {
    std::lock_guard lock(g_prepared_mutex);
    if (g_prepared == prepared) g_prepared = nullptr;
    return {};
  }
  return prepared->done;
}

void install_library_view_bodies(const AddBody& add) {
  add("library_snapshot", library_snapshot);
  add("library_detail", library_detail);
  add("preview_example_snapshot", preview_example_snapshot);
  add("preview_example_detail", preview_example_detail);
}

}  // namespace keldo::commands
