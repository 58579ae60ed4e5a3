// Every case of the html5lib tokenizer files, run in place. Parse errors are not compared: the tokenizer
// reports none.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>

#include "base/json.hpp"
#include "conformance_data.hpp"
#include "html5lib_tokens.hpp"

namespace {

namespace fs = std::filesystem;
namespace h = keldo::test::html5lib;
using keldo::base::json::Value;

fs::path data_dir() { return keldo::test::conformance_data_dir() / "html5lib-tokenizer"; }

// Cases whose expected output assumes a step after tokenizing that this tokenizer does not take: the
// xmlViolation file expects the coercion of a document into an XML infoset (U+FFFF replaced, form feed made a
// blank, "--" split inside comments). Its fourth case needs no coercion and runs.
const std::set<std::string> kSkipped = {
    "Non-XML character",
    "Non-XML space",
    "Double hyphen in comment",
};

// Binary mode keeps carriage returns and other bytes as stored. A file that cannot be opened gives
// an empty string, not an error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Used for failure messages only; the comparison works on the values themselves.
std::string show(const Value& tokens) {
  std::string out;
  h::append_json(out, tokens);
  return out;
}

TEST(TokenizerConformance, EveryHtml5libCasePasses) {
  const fs::path dir = data_dir();
  KELDO_REQUIRE_CONFORMANCE_DATA(dir);

  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().extension() == ".test") files.push_back(entry.path());
  // Directory iteration has no fixed order; sorting makes the order of runs and reported failures
  // repeatable.
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty()) << "no .test files in " << dir;

  std::size_t runs = 0, skipped = 0, failures = 0;
  for (const auto& file : files) {
    auto parsed = keldo::base::json::parse(read_file(file));
    ASSERT_TRUE(parsed) << file << ": " << parsed.error().internal;
    const Value* tests = parsed->find("tests");
    // The case list sits under one of two keys. A file with neither ends the whole test, as the
    // assertion below is fatal.
    if (!tests) tests = parsed->find("xmlViolationTests");
    ASSERT_TRUE(tests && tests->is_array()) << file << " holds no list of cases";

    for (const Value& test : *tests->as_array()) {
      const std::string description = *test.find("description")->as_string();
      // Matched by description alone, so a case with one of these names is left out whichever file
      // holds it.
      if (kSkipped.contains(description)) {
        ++skipped;
        continue;
      }
      const Value* escaped = test.find("doubleEscaped");
      const bool double_escaped = escaped && escaped->as_bool().value_or(false);

      h::Case c;
      c.input = *test.find("input")->as_string();
      if (double_escaped) c.input = h::unescape(c.input);
      if (const Value* last = test.find("lastStartTag"); last && last->is_string()) c.last_start_tag = *last->as_string();

      Value expected = *test.find("output");
      // Input and output are unescaped alike so that both sides hold the same characters. Sorting
      // comes afterwards because unescaping may alter attribute names.
      if (double_escaped) h::unescape_strings(expected);
      h::sort_attributes(expected);

      // A case without initialStates runs once, from the data state. A list replaces that default,
      // so a case naming two states gives two runs, each compared with the same output.
      std::vector<std::string> states = {"Data state"};
      if (const Value* initial = test.find("initialStates")) {
        states.clear();
        for (const Value& s : *initial->as_array()) states.push_back(*s.as_string());
      }
      for (const std::string& state : states) {
        auto initial = h::state_named(state);
        ASSERT_TRUE(initial) << file.filename() << ": unknown state " << state;
        c.initial_state = *initial;
        Value actual = h::run(c);
        h::sort_attributes(actual);
        ++runs;
        // A mismatch is counted and reported without leaving the loop, so later cases still run.
        if (actual != expected) {
          ++failures;
          ADD_FAILURE() << file.filename().string() << " \"" << description << "\" in " << state
                        << "\n  expected " << show(expected) << "\n  actual   " << show(actual);
        }
      }
    }
  }
  keldo::test::record_conformance_cases("html5lib tokenizer", runs);
  std::cout << "html5lib tokenizer: " << runs << " runs over " << files.size() << " files, " << failures
            << " failed, " << skipped << " cases skipped\n";
  // Guards against a pass in which hardly any cases were found. Runs are counted, not cases, and
  // skipped cases do not count.
  EXPECT_GT(runs, 1000u);
}

}  // namespace
