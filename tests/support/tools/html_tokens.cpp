// Reads one tokenizer case as JSON on standard input and prints its tokens as one JSON array on standard
// output, in the token format of the html5lib conformance files (adjacent character tokens merged).
//
// The case object holds "input" and optionally "initialState" (a state name such as "RCDATA state"),
// "lastStartTag" and "doubleEscaped". Exit status 2 for an unreadable case.
#include <iostream>
#include <iterator>
#include <string>

#include "base/json.hpp"
#include "html5lib_tokens.hpp"

namespace h = keldo::test::html5lib;

int main() {
  const std::string text{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
  auto parsed = keldo::base::json::parse(text);
  if (!parsed || !parsed->is_object()) {
    std::cerr << "html_tokens: " << (parsed ? std::string("the case is not a JSON object") : parsed.error().internal)
              << "\n";
    return 2;
  }
  const auto& c = *parsed;
  const auto* input = c.find("input");
  if (!input || !input->is_string()) {
    std::cerr << "html_tokens: the case has no \"input\" string\n";
    return 2;
  }
  const auto* escaped = c.find("doubleEscaped");
  const bool double_escaped = escaped && escaped->as_bool().value_or(false);

  h::Case run_case;
  run_case.input = double_escaped ? h::unescape(*input->as_string()) : *input->as_string();
  if (const auto* state = c.find("initialState"); state && state->is_string()) {
    auto s = h::state_named(*state->as_string());
    if (!s) {
      std::cerr << "html_tokens: unknown state \"" << *state->as_string() << "\"\n";
      return 2;
    }
    run_case.initial_state = *s;
  }
  if (const auto* last = c.find("lastStartTag"); last && last->is_string()) run_case.last_start_tag = *last->as_string();

  std::string out;
  h::append_json(out, h::run(run_case));
  std::cout << out << "\n";
  return 0;
}
