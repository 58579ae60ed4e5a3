// fuzz-sources: src/base/json.cpp src/base/text.cpp
// fuzz-corpus: tests/fuzz/json_corpus tests/records/golden
// fuzz-libs: -licuuc -licudata
//
// The JSON reader on arbitrary bytes: it never crashes, a skipped value is accepted wherever the same value
// reads as a tree, and whatever it reads writes out to a text that reads back to the same text (compact and
// pretty alike).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace json = keldo::base::json;

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tree = json::parse_value(text);

  json::Reader skipper(text);
  const bool skipped = skipper.skip_value() && skipper.end_of_text();
  if (!tree) {
    check(!tree.error().message.empty());
    return 0;
  }
  check(skipped);

  const std::string compact = json::write_compact(*tree);
  auto again = json::parse_value(compact);
  check(again.has_value());
  check(json::write_compact(*again) == compact);

  auto pretty = json::parse_value(json::write_pretty(*tree));
  check(pretty.has_value());
  check(json::write_compact(*pretty) == compact);

  const std::string sorted = json::write_compact(*tree, {.sort_keys = true});
  auto sorted_again = json::parse_value(sorted);
  check(sorted_again.has_value());
  check(json::write_compact(*sorted_again) == sorted);
  return 0;
}
