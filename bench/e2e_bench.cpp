// kel-do as a user runs it, beside the least a program could do for the same answer.
//
// `list` on a library of 1,000 series × 200 episodes: the real program (start-up, diagnostics log, database
// open with its checks, the report) against Debian's `sqlite3` shell running the same ordered query as JSON.
// Both run as fresh processes, so the ratio is what a user waits for.
// `refresh-all` of 200 series against a loopback catalogue that answers at once: the real program (claims,
// observation requests, page checks, parsing, commits with their ledgers) against a bare program that fetches
// each page with libcurl over the same https and rewrites the series rows with SQLite.
// The two sides of each pair run alternately, round after round, and the medians are compared, so a load that
// comes and goes on the machine weighs on both; the load average is printed beside each ratio.
// Options: --series N --episodes M to change the list library's size, --refresh-series N for the refresh one,
// --rounds N for the number of alternated rounds (list: 4 × N), --list-only to leave the refresh out.
// KELDO_BENCH_KEL_DO=PATH runs another build's kel-do in the same `list` rounds (a before and after in one run).
#include <fcntl.h>
#include <spawn.h>
#include <curl/curl.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "anilist_fake.hpp"
#include "loopback_client.hpp"
#include "metadata/anilist_client.hpp"
#include "loopback_server.hpp"
#include "storage/database.hpp"
#include "storage/sources.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace {

fs::path g_database;
std::string g_self;
fs::path g_refresh_root;
std::vector<std::string> g_refresh_env;

size_t append_body(char* data, size_t size, size_t count, void* sink) {
  static_cast<std::string*>(sink)->append(data, size * count);
  return size * count;
}

// The least a refresh could be: one GET per saved address, then the series rows replaced in one transaction.
int baseline_refresh(const char* database, const char* connect_to, const char* ca_file) {
  sqlite3* db = nullptr;
  if (sqlite3_open(database, &db) != SQLITE_OK) return 1;
  sqlite3_busy_timeout(db, 5000);
  std::vector<std::string> urls;
  sqlite3_stmt* list = nullptr;
  sqlite3_prepare_v2(db, "SELECT url FROM anime_urls ORDER BY url", -1, &list, nullptr);
  while (sqlite3_step(list) == SQLITE_ROW) urls.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(list, 0)));
  sqlite3_finalize(list);
  CURL* curl = curl_easy_init();
  curl_slist* overrides = curl_slist_append(nullptr, connect_to);
  for (const auto& url : urls) {
    std::string body;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CONNECT_TO, overrides);
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    if (curl_easy_perform(curl) != CURLE_OK) return 1;
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_stmt* up = nullptr;
    sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO anime (anime_url,title,status,language,last_updated) VALUES (?,?,?,?,?)",
                       -1, &up, nullptr);
    sqlite3_bind_text(up, 1, url.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(up, 2, "Serie", -1, SQLITE_STATIC);
    sqlite3_bind_text(up, 3, "in corso", -1, SQLITE_STATIC);
    sqlite3_bind_text(up, 4, "sub ita", -1, SQLITE_STATIC);
    sqlite3_bind_text(up, 5, "2026-01-01T00:00:00.000000", -1, SQLITE_STATIC);
    sqlite3_step(up);
    sqlite3_finalize(up);
    sqlite3_stmt* del = nullptr;
    sqlite3_prepare_v2(db, "DELETE FROM episodes WHERE anime_url=?", -1, &del, nullptr);
    sqlite3_bind_text(del, 1, url.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(del);
    sqlite3_finalize(del);
    for (int e = 1; e <= 12; ++e) {
      sqlite3_stmt* ins = nullptr;
      sqlite3_prepare_v2(db, "INSERT INTO episodes (anime_url,episode_number,episode_sort_value,title,direct_url) VALUES (?,?,?,?,?)",
                         -1, &ins, nullptr);
      const std::string n = std::to_string(e);
      sqlite3_bind_text(ins, 1, url.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(ins, 2, n.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_double(ins, 3, e);
      sqlite3_bind_text(ins, 4, n.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(ins, 5, (url + "/" + n).c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(ins);
      sqlite3_finalize(ins);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  curl_slist_free_all(overrides);
  curl_easy_cleanup(curl);
  sqlite3_close(db);
  return 0;
}

std::string series_page(const std::string& slug) {
  std::string html = "<html><head><title>Serie Streaming</title></head><body><div class=\"widget info\">"
                     "<h1 id=\"anime-title\" class=\"title\">Serie " + slug + "</h1></div>"
                     "<div class=\"widget servers\"><div class=\"server active\" data-name=\"9\">"
                     "<ul class=\"episodes range active\">";
  for (int e = 1; e <= 12; ++e) {
    const std::string n = std::to_string(e);
    html += "<li class=\"episode\"><a data-episode-num=\"" + n + "\" href=\"/play/" + slug + "/" + n + "\">" + n + "</a></li>";
  }
  return html + "</ul></div></div></body></html>";
}

int run_with_env(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int run_quietly(const std::vector<std::string>& args) { return run_with_env(args, {}); }

void build_library(const fs::path& db, int series, int episodes) {
  auto opened = keldo::storage::open_database_at(db);
  if (!opened) std::abort();
  std::vector<std::string> urls;
  for (int s = 0; s < series; ++s) urls.push_back("https://www.animeworld.so/play/serie-" + std::to_string(s) + ".Ab");
  if (!keldo::storage::insert_library_sources(opened->connection(), urls)) std::abort();
  auto tx = keldo::storage::Transaction::immediate(opened->connection());
  if (!tx) std::abort();
  for (const auto& url : urls) {
    std::vector<keldo::storage::EpisodeRecord> list;
    for (int e = 1; e <= episodes; ++e) {
      list.push_back({std::to_string(e), static_cast<double>(e), "Episodio " + std::to_string(e), url + "/" + std::to_string(e)});
    }
    auto series_row = keldo::storage::new_anime_metadata("Serie", "in corso", "sub ita", url, std::move(list));
    if (!keldo::storage::save_scraped_series(opened->connection(), series_row, url, "2026-01-01T00:00:00.000000", {})) {
      std::abort();
    }
  }
  if (!tx->commit()) std::abort();
}

double run_ms(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  const auto start = std::chrono::steady_clock::now();
  if (run_with_env(args, env) != 0) std::fprintf(stderr, "failed: %s\n", args[0].c_str());
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n == 0 ? 0.0 : (n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0);
}

std::string load_average() {
  std::FILE* file = std::fopen("/proc/loadavg", "r");
  if (file == nullptr) return "?";
  char text[64] = {};
  const bool read = std::fgets(text, sizeof text, file) != nullptr;
  std::fclose(file);
  if (!read) return "?";
  std::string out(text);
  const auto third = out.find(' ', out.find(' ', out.find(' ') + 1) + 1);
  return out.substr(0, third);
}

struct Pair {
  double ours = 0;
  double bare = 0;
};

// `ours` and `bare` one after the other, `rounds` times; the medians of each side.
Pair alternate(int rounds, const std::function<double()>& ours, const std::function<double()>& bare) {
  std::vector<double> a, b;
  for (int i = 0; i < rounds; ++i) {
    a.push_back(ours());
    b.push_back(bare());
  }
  return {median(a), median(b)};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--baseline-refresh") == 0) return baseline_refresh(argv[2], argv[3], argv[4]);
  g_self = fs::canonical("/proc/self/exe").string();
  int series = 1000, episodes = 200, refresh_series = 200, rounds = 5;
  bool list_only = false;
  const char* other_build = std::getenv("KELDO_BENCH_KEL_DO");
  const std::string compare = other_build != nullptr ? other_build : "";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--series") == 0 && i + 1 < argc) series = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--episodes") == 0 && i + 1 < argc) episodes = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--refresh-series") == 0 && i + 1 < argc) refresh_series = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--list-only") == 0) list_only = true;
  }
  char pattern[] = "/tmp/keldo-e2e-bench-XXXXXX";
  const fs::path dir = ::mkdtemp(pattern);
  ::setenv("KEL_DO_DATA_ROOT", (dir / "root").c_str(), 1);
  ::setenv("KEL_DO_DIAGNOSTICS_DIR", (dir / "logs").c_str(), 1);
  g_database = dir / "library.sqlite3";
  build_library(g_database, series, episodes);

  // The first open after the library was built checks it in full, as the first open after any migration or
  // outside change does; the rounds measure the opens after it.
  run_quietly({KELDO_KEL_DO, "--db", g_database.string(), "list"});
  std::vector<double> other;
  const Pair list = alternate(
      4 * rounds,
      [&] {
        if (!compare.empty()) other.push_back(run_ms({compare, "--db", g_database.string(), "list"}));
        return run_ms({KELDO_KEL_DO, "--db", g_database.string(), "list"});
      },
      [] { return run_ms({"/usr/bin/sqlite3", "-json", g_database.string(), "SELECT url FROM anime_urls ORDER BY url"}); });
  std::printf("list of %d series x %d episodes: kel-do %.1f ms, sqlite3 %.1f ms, ratio %.2f (load %s)\n", series,
              episodes, list.ours, list.bare, list.ours / list.bare, load_average().c_str());
  if (!compare.empty())
    std::printf("  %s in the same rounds: %.1f ms, ratio %.2f\n", compare.c_str(), median(other),
                median(other) / list.bare);
  if (list_only) {
    fs::remove_all(dir);
    return 0;
  }

  {
    keldo::test::LoopbackServer site;
    std::string text;
    for (int s = 0; s < refresh_series; ++s) {
      const std::string slug = "serie-" + std::to_string(s) + ".Ab";
      site.route("www.animeworld.so", "/play/" + slug, keldo::test::ScriptedResponse::ok(series_page(slug)));
      text += "https://www.animeworld.so/play/" + slug + "\n";
    }
    const fs::path root = dir / "refresh-root";
    const std::vector<std::string> env = {"KEL_DO_DATA_ROOT=" + root.string(),
                                          "KEL_DO_NET_CONNECT_TO=" + site.connect_to_entry(),
                                          "KEL_DO_NET_CA_FILE=" + keldo::test::test_ca_file().string()};
    run_with_env({KELDO_KEL_DO, "add-bulk", text}, env);
    const std::string db = (root / "data" / "kel-do.sqlite3").string();
    const Pair refresh = alternate(
        rounds, [&] { return run_ms({KELDO_KEL_DO, "refresh-all"}, env); },
        [&] {
          return run_ms({g_self, "--baseline-refresh", db, site.connect_to_entry(),
                         keldo::test::test_ca_file().string()});
        });
    const double refresh_ours = refresh.ours;
    std::printf("refresh-all of %d series: kel-do %.1f ms, bare libcurl + SQLite %.1f ms, ratio %.2f (load %s)\n",
                refresh_series, refresh.ours, refresh.bare, refresh.ours / refresh.bare, load_average().c_str());
    // The same refresh with consent on: each refreshed series also asks AniList for its MyAnimeList id, and a
    // loopback AniList finds every title.
    keldo::test::AniListFake anilist(site);
    for (int s = 0; s < refresh_series; ++s) {
      const std::string title = "Serie serie-" + std::to_string(s) + ".Ab";
      anilist.answer_data(std::string(keldo::metadata::kTitleSearchQuery),
                          R"({"Page":{"pageInfo":{"hasNextPage":false},"media":[{"id":)" + std::to_string(s + 1) +
                              R"(,"idMal":)" + std::to_string(1000 + s) +
                              R"(,"format":"TV","episodes":12,"title":{"romaji":")" + title +
                              R"(","english":null,"native":null},"synonyms":[]}]}})",
                          R"({"search":")" + title + R"("})");
    }
    run_with_env({KELDO_KEL_DO, "metadata-consent", "on"}, env);
    std::vector<double> consent_runs;
    for (int i = 0; i < rounds; ++i) consent_runs.push_back(run_ms({KELDO_KEL_DO, "refresh-all"}, env));
    const double refresh_consent = median(consent_runs);
    std::printf("refresh-all of %d series with the title lookup: consent on %.1f ms, consent off %.1f ms, ratio %.2f "
                "(%zu AniList requests)\n",
                refresh_series, refresh_consent, refresh_ours, refresh_consent / refresh_ours, anilist.total());
  }
  fs::remove_all(dir);
  return 0;
}
