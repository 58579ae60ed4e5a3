// fake_sites: serves a folder of fixture files over loopback HTTPS, playing every outside site at once.
//
//   fake_sites --root DIR [--ca-out FILE] [--http] [--stop-on-stdin-eof]
//
// A request for https://HOST/PATH?QUERY is answered from DIR/HOST/PATH?QUERY when that file exists, else from
// DIR/HOST/PATH (a folder gives its index.html). The content type follows the extension (or, for a name without
// a known one, the first bytes: markup is HTML, a brace or bracket JSON); a sidecar file
// FILE.headers adds "Name: value" lines and may set "Status: N". Range requests are honoured.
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
#include <string>
#include <thread>

#include "loopback_server.hpp"
#include "test_pki.hpp"

namespace {

int usage() {
  std::fprintf(stderr, "usage: fake_sites --root DIR [--ca-out FILE] [--http] [--stop-on-stdin-eof]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path root;
  std::filesystem::path ca_out;
  bool plain = false;
  bool stdin_eof_stops = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--root" && i + 1 < argc) {
      root = argv[++i];
    } else if (arg == "--ca-out" && i + 1 < argc) {
      ca_out = argv[++i];
    } else if (arg == "--http") {
      plain = true;
    } else if (arg == "--stop-on-stdin-eof") {
      stdin_eof_stops = true;
    } else {
      return usage();
    }
  }
  if (root.empty()) return usage();
  std::error_code ec;
  if (!std::filesystem::is_directory(root, ec)) {
    std::fprintf(stderr, "fake_sites: %s is not a folder\n", root.c_str());
    return 2;
  }

  // Signals are taken by sigwait below; the server's threads must not receive them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  keldo::test::LoopbackServer server(plain ? keldo::test::LoopbackServer::Tls::off
                                           : keldo::test::LoopbackServer::Tls::on);
  server.serve_folder(std::filesystem::absolute(root));
  if (!ca_out.empty()) keldo::test::write_test_ca_file(ca_out);

  std::printf("port %u\n", server.port());
  std::printf("KEL_DO_NET_CONNECT_TO=%s\n", server.connect_to_entry("", plain ? 80 : 443).c_str());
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
  server.stop();
  return 0;
}
