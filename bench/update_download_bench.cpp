// `kel-do update download` of a 64 MiB signed installer over loopback, beside the bare peer: `curl` fetching the
// same file through the same TLS server, then `minisign -V` checking it. Both run as fresh processes; the ratios
// are wall time and peak resident memory (the largest process of each side: kel-do or its helper, curl or
// minisign), which is what a user waits for and what the machine must hold.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/digest.hpp"
#include "release_signing.hpp"
#include "update_server.hpp"

namespace fs = std::filesystem;

namespace {

struct Measure {
  double seconds = 0;
  long peak_kib = 0;
  bool ok = true;
};

// Runs the commands one after the other in a fresh process, so the peak resident size reported for its children
// belongs to this run alone.
Measure measure_here(const std::vector<std::vector<std::string>>& commands, const std::vector<std::string>& env) {
  int report[2];
  if (::pipe(report) != 0) std::abort();
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    bool ok = true;
    for (const auto& command : commands) {
      const pid_t child = ::fork();
      if (child == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        std::vector<char*> argv;
        for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
      }
      int status = 0;
      ::waitpid(child, &status, 0);
      ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    struct rusage usage {};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    const long values[2] = {usage.ru_maxrss, ok ? 1 : 0};
    if (::write(report[1], values, sizeof values) != sizeof values) ::_exit(1);
    ::_exit(0);
  }
  ::close(report[1]);
  long values[2] = {0, 0};
  const bool read_ok = ::read(report[0], values, sizeof values) == sizeof values;
  ::close(report[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  Measure m;
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  m.peak_kib = values[0];
  m.ok = read_ok && values[1] == 1;
  return m;
}

// Linux carries a process's high-water resident size across fork and exec, so the measuring processes are forked
// from a small one made before the payload and the server exist; it runs what the bench asks over a pipe.
struct Launcher {
  int requests = -1;
  int answers = -1;
};

void write_words(int fd, const std::vector<std::string>& words) {
  std::string block = std::to_string(words.size()) + "\n";
  for (const auto& w : words) block += std::to_string(w.size()) + "\n" + w;
  if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) std::abort();
}

bool read_exact(int fd, char* out, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::read(fd, out, n);
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

bool read_words(int fd, std::vector<std::string>& words) {
  auto number = [&](std::size_t& v) {
    std::string digits;
    char c;
    while (read_exact(fd, &c, 1) && c != '\n') digits += c;
    if (digits.empty()) return false;
    v = std::stoul(digits);
    return true;
  };
  std::size_t count = 0;
  if (!number(count)) return false;
  words.clear();
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t size = 0;
    if (!number(size)) return false;
    std::string w(size, '\0');
    if (size > 0 && !read_exact(fd, w.data(), size)) return false;
    words.push_back(std::move(w));
  }
  return true;
}

Launcher start_launcher() {
  int down[2], up[2];
  if (::pipe(down) != 0 || ::pipe(up) != 0) std::abort();
  if (::fork() == 0) {
    ::close(down[1]);
    ::close(up[0]);
    // A request: the environment, then the number of commands, then each command.
    std::vector<std::string> env, header, command;
    while (read_words(down[0], env) && read_words(down[0], header)) {
      std::vector<std::vector<std::string>> commands;
      for (std::size_t i = 0; i < std::stoul(header.at(0)); ++i) {
        if (!read_words(down[0], command)) ::_exit(1);
        commands.push_back(command);
      }
      const Measure m = measure_here(commands, env);
      const double values[3] = {m.seconds, static_cast<double>(m.peak_kib), m.ok ? 1.0 : 0.0};
      if (::write(up[1], values, sizeof values) != sizeof values) ::_exit(1);
    }
    ::_exit(0);
  }
  ::close(down[0]);
  ::close(up[1]);
  return Launcher{down[1], up[0]};
}

Measure measure(const Launcher& launcher, const std::vector<std::vector<std::string>>& commands,
                const std::vector<std::string>& env) {
  write_words(launcher.requests, env);
  write_words(launcher.requests, {std::to_string(commands.size())});
  for (const auto& c : commands) write_words(launcher.requests, c);
  double values[3] = {0, 0, 0};
  if (!read_exact(launcher.answers, reinterpret_cast<char*>(values), sizeof values)) std::abort();
  return Measure{values[0], static_cast<long>(values[1]), values[2] == 1.0};
}

}  // namespace

int main(int argc, char** argv) {
  const Launcher launcher = start_launcher();
  int megabytes = 64, runs = 3;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--megabytes") == 0 && i + 1 < argc) megabytes = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = std::atoi(argv[++i]);
  }
  if (keldo::test::minisign_program().empty()) {
    std::fprintf(stderr, "minisign is not installed\n");
    return 1;
  }
  char pattern[] = "/tmp/keldo-update-bench-XXXXXX";
  const fs::path dir = ::mkdtemp(pattern);
  const fs::path inst = dir / "inst";
  fs::create_directories(inst / "maintenance");
  fs::copy_file(KELDO_KEL_DO, inst / "kel-do");
  fs::copy_file(KELDO_TEST_HELPER, inst / "maintenance" / "kel-do-update-helper");

  const auto key = keldo::test::build_test_key();
  keldo::test::FakeUpdateServer server(key, dir / "server");
  std::string payload(static_cast<std::size_t>(megabytes) * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 2654435761u) >> 13);
  const std::string signature = server.publish(keldo::test::Release("0.6.42", payload));
  std::ofstream(dir / "setup.exe.minisig") << signature;

  std::vector<std::string> env = {"KEL_DO_DATA_ROOT=" + (dir / "root").string(),
                                  "KEL_DO_DIAGNOSTICS_DIR=" + (dir / "logs").string()};
  std::string connect_to, ca;
  for (const auto& [k, v] : server.environment()) {
    env.push_back(k + "=" + v);
    if (k == "KEL_DO_NET_CONNECT_TO") connect_to = v;
    if (k == "KEL_DO_NET_CA_FILE") ca = v;
  }
  if (!measure(launcher, {{(inst / "maintenance" / "kel-do-update-helper").string(), "--register-installation", "cli"}}, env).ok) {
    std::fprintf(stderr, "the installation could not be registered\n");
    return 1;
  }

  // libcurl's CONNECT_TO entry is the curl tool's --connect-to value as it stands.
  const std::string url = "https://updates.kel-do.example/setup.exe";
  const std::vector<std::vector<std::string>> peer = {
      {"curl", "-s", "-f", "--connect-to", connect_to, "--cacert", ca, "-o", (dir / "setup.exe").string(), url},
      {keldo::test::minisign_program(), "-V", "-q", "-H", "-p", key.public_file.string(), "-m",
       (dir / "setup.exe").string(), "-x", (dir / "setup.exe.minisig").string()},
  };
  double ours_s = 0, peer_s = 0;
  long ours_kib = 0, peer_kib = 0;
  for (int i = 0; i < runs; ++i) {
    fs::remove_all(dir / "root" / "maintenance" / "update-capsules");
    const Measure ours = measure(launcher, {{(inst / "kel-do").string(), "update", "download"}}, env);
    const Measure bare = measure(launcher, peer, {});
    if (!ours.ok || !bare.ok) {
      std::fprintf(stderr, "a run failed (kel-do %s, peer %s)\n", ours.ok ? "ok" : "failed", bare.ok ? "ok" : "failed");
      return 1;
    }
    ours_s += ours.seconds;
    peer_s += bare.seconds;
    ours_kib = std::max(ours_kib, ours.peak_kib);
    peer_kib = std::max(peer_kib, bare.peak_kib);
  }
  std::printf("update download of %d MiB: kel-do %.0f ms, curl + minisign -V %.0f ms, time ratio %.2f; peak memory "
              "%ld KiB vs %ld KiB, ratio %.2f\n",
              megabytes, ours_s * 1e3 / runs, peer_s * 1e3 / runs, ours_s / peer_s, ours_kib, peer_kib,
              static_cast<double>(ours_kib) / static_cast<double>(peer_kib));
  fs::remove_all(dir);
  return 0;
}
