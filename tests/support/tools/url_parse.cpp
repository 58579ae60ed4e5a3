// Reads JSON lines {"input": "...", "base": "..." or null} on standard input and prints one JSON line for each:
// {"failure":true} when the input (or its base) does not parse, else the URL's components (href, origin,
// protocol, username, password, host, hostname, port, pathname, search, hash).
//
// A line that is not such an object prints {"error":"..."} in its place, so the output stays aligned with the
// input; the exit status is then 2.
#include <iostream>
#include <string>

#include "base/json.hpp"
#include "net/url/url.hpp"
#include "url_components.hpp"

namespace json = keldo::base::json;
using keldo::net::Url;

namespace {

// The output line for one input line; false when the line is unreadable.
bool run_line(std::string_view line, std::string& out) {
  auto parsed = json::parse(line);
  const json::Value* input = parsed ? parsed->find("input") : nullptr;
  const json::Value* base = parsed ? parsed->find("base") : nullptr;
  if (!input || !input->is_string() || (base && !base->is_null() && !base->is_string())) {
    out += "{\"error\":";
    json::append_string(out, parsed ? "expected an object with an \"input\" string and a \"base\" string or null"
                                    : parsed.error().internal);
    out += "}";
    return false;
  }
  auto url = base && base->is_string() ? Url::parse(*input->as_string(), std::string_view(*base->as_string()))
                                       : Url::parse(*input->as_string());
  if (!url) {
    out += "{\"failure\":true}";
    return true;
  }
  char sep = '{';
  for (const auto& [key, value] : keldo::test::url_components(*url)) {
    out.push_back(sep);
    sep = ',';
    json::append_string(out, key);
    out.push_back(':');
    json::append_string(out, value);
  }
  out.push_back('}');
  return true;
}

}  // namespace

int main() {
  std::ios::sync_with_stdio(false);
  bool all_read = true;
  std::string line, out;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    out.clear();
    all_read = run_line(line, out) && all_read;
    out.push_back('\n');
    std::cout << out;
  }
  std::cout.flush();
  return all_read ? 0 : 2;
}
