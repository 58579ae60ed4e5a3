// fake_sites: serves a folder of fixture files over loopback HTTPS, playing every outside site at once.
//
//   fake_sites [--root DIR] [--media DIR | --wikimedia] [--ca-out FILE] [--http] [--stop-on-stdin-eof]
//
// A request for https://HOST/PATH?QUERY is answered from DIR/HOST/PATH?QUERY when that file exists, else from
// DIR/HOST/PATH (a folder gives its index.html). The content type follows the extension (or, for a name without
// a known one, the first bytes: markup is HTML, a brace or bracket JSON); a sidecar file
// FILE.headers adds "Name: value" lines and may set "Status: N". Range requests are honoured.
//
// With --media, files under DIR/HOST/PATH are streamed as media files (see media_server.hpp): validators, ranges
// and If-Range, and the faults a FILE.faults sidecar names, read again at each request. Pages of --root are
// served beside them. One line is printed for each media request ("media GET HOST PATH -> STATUS ...").
//
// With --wikimedia the Wikidata query service and the Italian Wikipedia answer as for one valid article (the
// default FakeArticle of wikimedia_fake.hpp: MyAnimeList and AniList 21, "Mononoke_(anime)"); pages of --root are
// served beside them.
//
// On start it writes the test CA to --ca-out (when given) and prints, one per line and flushed:
//   port N
//   KEL_DO_NET_CONNECT_TO=:443:127.0.0.1:N
//   KEL_DO_NET_CA_FILE=FILE            (only with --ca-out)
// then serves until SIGINT or SIGTERM (or, with --stop-on-stdin-eof, until its standard input closes, so a test
// that dies cannot leave it running).
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "loopback_server.hpp"
#include "media_server.hpp"
#include "test_pki.hpp"
#include "wikimedia_fake.hpp"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: fake_sites [--root DIR] [--media DIR | --wikimedia] [--ca-out FILE] [--http] "
               "[--stop-on-stdin-eof]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path root;
  std::filesystem::path media;
  std::filesystem::path ca_out;
  bool plain = false;
  bool stdin_eof_stops = false;
  bool wikimedia = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--root" && i + 1 < argc) {
      root = argv[++i];
    } else if (arg == "--media" && i + 1 < argc) {
      media = argv[++i];
    } else if (arg == "--ca-out" && i + 1 < argc) {
      ca_out = argv[++i];
    } else if (arg == "--http") {
      plain = true;
    } else if (arg == "--wikimedia") {
      wikimedia = true;
    } else if (arg == "--stop-on-stdin-eof") {
      stdin_eof_stops = true;
    } else {
      return usage();
    }
  }
  if ((root.empty() && media.empty() && !wikimedia) || (wikimedia && !media.empty())) return usage();
  for (const auto& dir : {root, media}) {
    std::error_code ec;
    if (!dir.empty() && !std::filesystem::is_directory(dir, ec)) {
      std::fprintf(stderr, "fake_sites: %s is not a folder\n", dir.c_str());
      return 2;
    }
  }

  // Signals are taken by sigwait below; the server's threads must not receive them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  const auto tls = plain ? keldo::test::LoopbackServer::Tls::off : keldo::test::LoopbackServer::Tls::on;
  std::optional<keldo::test::LoopbackServer> pages;
  std::optional<keldo::test::MediaServer> media_server;
  std::uint16_t port = 0;
  std::string connect_to;
  if (media.empty()) {
    pages.emplace(tls);
    if (!root.empty()) pages->serve_folder(std::filesystem::absolute(root));
    port = pages->port();
    connect_to = pages->connect_to_entry("", plain ? 80 : 443);
  } else {
    media_server.emplace(tls);
    media_server->serve_media_folder(std::filesystem::absolute(media));
    if (!root.empty()) media_server->serve_pages(std::filesystem::absolute(root));
    media_server->on_request_line([](const std::string& line) {
      std::printf("%s\n", line.c_str());
      std::fflush(stdout);
    });
    port = media_server->port();
    connect_to = media_server->connect_to_entry("", plain ? 80 : 443);
  }
  std::optional<keldo::test::WikimediaFake> wikimedia_sites;
  if (wikimedia) {
    wikimedia_sites.emplace(*pages);
    wikimedia_sites->article(keldo::test::FakeArticle{});
  }
  if (!ca_out.empty()) keldo::test::write_test_ca_file(ca_out);

  std::printf("port %u\n", port);
  std::printf("KEL_DO_NET_CONNECT_TO=%s\n", connect_to.c_str());
  if (!ca_out.empty()) std::printf("KEL_DO_NET_CA_FILE=%s\n", std::filesystem::absolute(ca_out).c_str());
  std::fflush(stdout);

  if (stdin_eof_stops) {
    // Standard input closing (the parent went away) ends the program as a signal would.
    std::thread stdin_watch([] {
      char buffer[256];
      while (true) {
        ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n == 0 || (n < 0 && errno != EINTR)) break;
      }
      ::kill(::getpid(), SIGTERM);
    });
    stdin_watch.detach();
  }

  int received = 0;
  sigwait(&signals, &received);
  if (pages) pages->stop();
  if (media_server) media_server->stop();
  return 0;
}
