// The download scenarios' fixture: the catalogue site and its media host as loopback servers, kel-do run
// against them, and what the runs left (the report, the log's events, the published episodes).
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "e2e_support.hpp"
#include "media_server.hpp"
#include "temp_dir.hpp"

extern char** environ;

namespace keldo::test::e2e::downloads {

namespace fs = std::filesystem;
namespace json = keldo::base::json;

using keldo::test::MediaServer;
using keldo::test::ScriptedResponse;
using keldo::test::e2e::kCatalogueHost;
using keldo::test::e2e::read_file;
inline constexpr const char* kCdn = "cdn.animeworld.so";

class KelDoDownload : public ::testing::Test {
 protected:
  // One series on the site: its page, one page per episode with its download button, and the media files.
  std::string add_series(const std::string& slug, const std::string& title, int episodes, std::uint64_t size,
                         std::uint64_t seed) {
    return add_series_numbered(slug, title, keldo::test::e2e::episode_numbers(episodes), size, seed);
  }
  // The same with the episode numbers as the page writes them.
  std::string add_series_numbered(const std::string& slug, const std::string& title,
                                  const std::vector<std::string>& numbers, std::uint64_t size, std::uint64_t seed) {
    const std::string url = std::string("https://") + kCatalogueHost + "/play/" + slug;
    site_.route(kCatalogueHost, "/play/" + slug,
                ScriptedResponse::ok(keldo::test::e2e::series_page(title, "Finito", numbers, slug)));
    for (std::size_t i = 0; i < numbers.size(); ++i) {
      const std::string& n = numbers[i];
      const std::uint64_t e = i + 1;
      site_.route(kCatalogueHost, "/play/" + slug + "/" + n,
                  ScriptedResponse::ok("<a id=customDownloadButton href=/dl/" + slug + "/" + n + ">x</a>"));
      const std::string media = "/" + slug + "/" + n + ".mp4";
      site_.route(kCatalogueHost, "/dl/" + slug + "/" + n,
                  ScriptedResponse::ok("<a href='https://" + std::string(kCdn) + media + "'>Scarica</a>"));
      media_.add_generated(kCdn, media, size, seed + e);
      served_[title + "/" + n] = {media, seed + e, size};
    }
    return url;
  }

  keldo::test::RunOptions options() const {
    auto o = keldo::test::e2e::site_options(dir_.path(), site_);
    o.environment["KEL_DO_NET_CONNECT_TO"] =
        media_.connect_to_entry(kCdn) + "," + site_.connect_to_entry();
    return o;
  }
  keldo::test::RunResult run(const std::vector<std::string>& args) {
    return keldo::test::run_program(KELDO_KEL_DO, args, options());
  }
  std::string failures(bool consume = false) const {
    return keldo::test::e2e::logged_failures(dir_.path() / "logs", consume);
  }
  // The messages of the ended download workers the runs so far logged.
  std::string worker_messages() const {
    std::string out;
    for (const auto& e : events("download_worker_end")) out += *e.find("details")->find("message")->as_string() + "\n";
    return out;
  }
  std::vector<json::Value> events(const std::string& phase) const {
    std::vector<json::Value> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir_.path() / "logs", ec)) {
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);) {
        auto v = json::parse(line);
        if (v && v->find("phase") && v->find("phase")->as_string() && *v->find("phase")->as_string() == phase) out.push_back(std::move(*v));
      }
    }
    return out;
  }
  fs::path library() const { return dir_.path() / "library"; }
  void choose_library() {
    fs::create_directories(library());
    ASSERT_EQ(run({"settings", "download_path", library().string()}).exit_status, 0) << failures();
  }

  // Every published episode file (staging files left aside) by its path.
  std::map<std::string, fs::path> published() const {
    std::map<std::string, fs::path> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(library(), ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (!it->is_regular_file()) continue;
      const std::string name = it->path().filename().string();
      if (name.starts_with(".kel-do-")) continue;
      out[it->path().string()] = it->path();
    }
    return out;
  }

  struct Served {
    std::string path;
    std::uint64_t seed = 0;
    std::uint64_t size = 0;
  };
  keldo::test::TempDir dir_;
  keldo::test::LoopbackServer site_;
  MediaServer media_;
  std::map<std::string, Served> served_;
};

// A child kel-do the test can kill at any moment.
inline pid_t spawn(const std::vector<std::string>& args, const keldo::test::RunOptions& options) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    if (!options.environment.contains(entry.substr(0, entry.find('=')))) env.push_back(entry);
  }
  for (const auto& [k, v] : options.environment)
    if (v) env.push_back(k + "=" + *v);
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv{const_cast<char*>(KELDO_KEL_DO)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execve(KELDO_KEL_DO, argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

// A tmpfs of `bytes` mounted over `where` for one test, unmounted on every path out of it.
class TmpfsMount {
 public:
  TmpfsMount(const fs::path& where, std::uint64_t bytes) : where_(where) {
    fs::create_directories(where);
    const std::string data = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("tmpfs", where.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, data.c_str()) == 0) {
      mounted_ = true;
    } else {
      why_ = std::strerror(errno);
    }
  }
  ~TmpfsMount() {
    if (mounted_ && ::umount(where_.c_str()) != 0) ::umount2(where_.c_str(), MNT_DETACH);
  }
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }

 private:
  fs::path where_;
  bool mounted_ = false;
  std::string why_;
};

// Writes into `file` until the volume is full.
inline void fill_volume(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const std::string block(1 << 20, 'x');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  ::close(fd);
}

inline std::string sql(const fs::path& db, const std::string& statement) {
  return keldo::test::run_program("/usr/bin/sqlite3", {db.string(), statement}).standard_output;
}
// The requests a resume must send: "bytes=FROM-LAST" for each unfinished segment of the attempt a resume takes
// up (the newest with a checkpoint, of a series whose address holds `series`), in order, from the bytes its
// checkpoint vouches for; a lone newline when there is none.
inline std::string unfinished_segment_ranges(const fs::path& db, const std::string& series = "") {
  return sql(db, "SELECT group_concat('bytes='||(first+received)||'-'||last, ' ') FROM "
                 "(SELECT * FROM download_segment WHERE (item_id,attempt)=(SELECT a.item_id,a.attempt "
                 "FROM download_attempt a JOIN download_item x ON x.id=a.item_id WHERE a.received>0 "
                 "AND a.resume_allowed=1 AND instr(x.source_url,'" + series + "')>0 ORDER BY a.rowid DESC LIMIT 1) "
                 "AND first+received<=last ORDER BY segment)");
}
// The ranges of the requests from the `from`-th on, space-separated ("whole" for one without a range), and a newline.
inline std::string asked_ranges(const std::vector<keldo::test::MediaRequest>& asked, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < asked.size(); ++i) out += (out.empty() ? "" : " ") + asked[i].range.value_or("whole");
  return out + "\n";
}
}  // namespace keldo::test::e2e::downloads
