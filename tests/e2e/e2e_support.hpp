// What the end-to-end scenarios share: a catalogue series page as the site serves it, the run options that send
// kel-do to the loopback site, and the failure texts a run left in its diagnostics log.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "base/json.hpp"
#include "loopback_client.hpp"
#include "loopback_server.hpp"
#include "program_runner.hpp"

namespace keldo::test::e2e {

inline constexpr const char* kCatalogueHost = "www.animeworld.so";

// A series page with its title, status row (none when empty), episode links under /play/<slug>/<n> and, when
// `cover` names a picture's address, that picture as its cover.
inline std::string series_page(const std::string& title, const std::string& status,
                               const std::vector<std::string>& numbers, const std::string& slug,
                               const std::string& cover = "") {
  std::string html = "<html><head><title>" + title + " Streaming</title></head><body><div class=\"widget info\">";
  if (!cover.empty()) html += "<div class=\"thumb\"><img class=\"cover\" src=\"" + cover + "\"></div>";
  html += "<h1 id=\"anime-title\" class=\"title\">" + title + "</h1>";
  if (!status.empty()) html += "<dl class=\"meta\"><dt>Stato:</dt><dd>" + status + "</dd></dl>";
  html += "</div><div class=\"widget servers\"><div class=\"server active\" data-name=\"9\">"
          "<ul class=\"episodes range active\">";
  for (const auto& n : numbers) {
    html += "<li class=\"episode\"><a data-episode-num=\"" + n + "\" href=\"/play/" + slug + "/" + n + "\">" + n +
            "</a></li>";
  }
  return html + "</ul></div></div></body></html>";
}

// The whole file, as bytes.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return bytes;
}

// Episode numbers 1..count as text.
inline std::vector<std::string> episode_numbers(int count) {
  std::vector<std::string> out;
  for (int e = 1; e <= count; ++e) out.push_back(std::to_string(e));
  return out;
}

// kel-do with its data root and logs under `dir`, every https host sent to `site`.
inline RunOptions site_options(const std::filesystem::path& dir, const LoopbackServer& site) {
  RunOptions o;
  o.environment["KEL_DO_DATA_ROOT"] = (dir / "root").string();
  o.environment["KEL_DO_DIAGNOSTICS_DIR"] = (dir / "logs").string();
  o.environment["KEL_DO_NET_CONNECT_TO"] = site.connect_to_entry();
  o.environment["KEL_DO_NET_CA_FILE"] = test_ca_file().string();
  return o;
}

// The error texts of the failure events in the log files under `logs`; with `consume` the files go too, so the
// next call sees only later runs.
inline std::string logged_failures(const std::filesystem::path& logs, bool consume = false) {
  std::string out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(logs, ec)) {
    {
      std::ifstream in(entry.path());
      std::string line;
      while (std::getline(in, line)) {
        auto v = base::json::parse(line);
        if (v && *v->find("event")->as_string() == "failure") {
          out += *v->find("details")->find("error")->as_string() + "\n";
        }
      }
    }
    if (consume) std::filesystem::remove(entry.path(), ec);
  }
  return out;
}

}  // namespace keldo::test::e2e
