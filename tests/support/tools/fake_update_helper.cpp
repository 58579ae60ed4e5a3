// A stand-in for kel-do-update-helper that plays a script, for tests of the helper's clients (kel-do's update
// command, the desktop's update commands). Put a copy where the client looks for the helper and name the script
// in KEL_DO_FAKE_HELPER_SCRIPT. Without "no-read" it first reads its standard input to the end (the request).
// KEL_DO_FAKE_HELPER_PID_FILE, when set, names a file that gets the helper's process id at its start.
// KEL_DO_FAKE_HELPER_LOG, when set, names a file that gets one line per run: the arguments, a tab, the request.
//
// Script lines (escapes \n \r \t \\ \xHH are decoded in TEXT; "#" starts a comment line):
//   no-read           do not read standard input (first line only)
//   on ACTION | on *  the lines below run only when the request names ACTION ("*": always)
//   out TEXT          TEXT and a line feed on standard output
//   raw TEXT          TEXT on standard output, no line feed
//   err TEXT          TEXT on standard error
//   err-fill N        N bytes "e" on standard error
//   sleep MS          pause
//   hang              pause until killed
//   linger MS         leave a child behind that holds the standard streams for MS milliseconds, then go on
//   signal N          raise signal N
//   exit N            end with status N (the default at the end of the script is 0)
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string decode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out += text[i];
      continue;
    }
    const char c = text[++i];
    if (c == 'n') out += '\n';
    else if (c == 'r') out += '\r';
    else if (c == 't') out += '\t';
    else if (c == 'x' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else out += c;
  }
  return out;
}

void write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* script_path = std::getenv("KEL_DO_FAKE_HELPER_SCRIPT");
  std::vector<std::string> lines;
  if (script_path != nullptr) {
    std::ifstream in(script_path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  if (const char* pid_file = std::getenv("KEL_DO_FAKE_HELPER_PID_FILE")) {
    std::ofstream(pid_file, std::ios::trunc) << ::getpid() << '\n';
  }
  const bool read_request = lines.empty() || lines.front() != "no-read";
  std::string request;
  if (read_request) {
    std::ostringstream all;
    all << std::cin.rdbuf();
    request = all.str();
  }
  if (const char* log = std::getenv("KEL_DO_FAKE_HELPER_LOG")) {
    std::ofstream out(log, std::ios::app);
    for (int i = 1; i < argc; ++i) out << (i > 1 ? " " : "") << argv[i];
    std::string one_line = request;
    while (!one_line.empty() && one_line.back() == '\n') one_line.pop_back();
    out << '\t' << one_line << '\n';
  }
  std::string section = "*";
  for (const std::string& line : lines) {
    const std::size_t space = line.find(' ');
    const std::string word = line.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    if (word == "on") {
      section = rest;
      continue;
    }
    if (section != "*" && request.find("\"" + section + "\"") == std::string::npos) continue;
    if (word == "out") write_all(1, decode(rest) + "\n");
    else if (word == "raw") write_all(1, decode(rest));
    else if (word == "err") write_all(2, decode(rest));
    else if (word == "err-fill") write_all(2, std::string(std::stoul(rest), 'e'));
    else if (word == "sleep") std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(rest)));
    else if (word == "hang") for (;;) ::pause();
    else if (word == "linger") {
      if (::fork() == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(rest)));
        ::_exit(0);
      }
    }
    else if (word == "signal") ::raise(std::stoi(rest));
    else if (word == "exit") return std::stoi(rest);
  }
  return 0;
}
