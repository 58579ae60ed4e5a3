// HTML tokenizer: the WHATWG tokenization algorithm over a complete page, driven by a token sink.
//
// There is no tree-construction stage. The sink receives tags, character data, comments and doctypes in
// document order and may answer a start tag with the content state the tokenizer must switch to (RCDATA for
// a title, script data for a script, ...), which is the one job tree construction would otherwise do for the
// tokenizer. Parse errors are not reported: malformed markup is tokenized exactly as the algorithm says.
//
// The input is taken as bytes of UTF-8 text. Every decision of the algorithm is taken on ASCII characters, so
// other bytes pass through unchanged (a malformed sequence stays malformed, for the caller's text helpers to
// handle). Before tokenizing, CR LF and lone CR become LF and, by default, a leading byte-order mark is dropped.
//
// The views handed to the sink are valid only during the call. A tokenizer run keeps no global state and
// different runs may go on in different threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace keldo::html {

// The states a run can start in or a sink can ask for after a start tag.
enum class TokenizerState : std::uint8_t { data, rcdata, rawtext, script_data, plaintext, cdata_section };

struct Attribute {
  std::string name;   // ASCII letters lower-cased
  std::string value;  // character references decoded
};

// A start or end tag. Attributes keep the order of the page; a repeated name keeps its first occurrence only.
struct Tag {
  bool end_tag = false;
  std::string_view name;  // ASCII letters lower-cased
  std::span<const Attribute> attributes;
  bool self_closing = false;
};

struct Doctype {
  std::optional<std::string> name;
  std::optional<std::string> public_id;
  std::optional<std::string> system_id;
  bool force_quirks = false;
};

class TokenSink {
 public:
  virtual ~TokenSink() = default;
  // Returns the state to continue in after this tag, or nullopt for the data state.
  virtual std::optional<TokenizerState> on_tag(const Tag& tag) = 0;
  // A run of character data (never empty). Adjacent runs may arrive as separate calls.
  virtual void on_characters(std::string_view text) = 0;
  // A U+0000 in the data state, which the algorithm keeps apart from the other character data.
  virtual void on_null_character() {}
  virtual void on_comment(std::string_view /*data*/) {}
  virtual void on_doctype(const Doctype& /*doctype*/) {}
  virtual void on_end_of_file() {}
};

struct TokenizerOptions {
  bool discard_bom = true;
  TokenizerState initial_state = TokenizerState::data;
  // The name of the last start tag seen before this input (for "appropriate end tag" in the text states);
  // none means no start tag has been seen.
  std::optional<std::string> last_start_tag;
};

// Tokenizes the whole input and ends it: the last call the sink receives is `on_end_of_file`.
void tokenize(std::string_view input, TokenSink& sink, const TokenizerOptions& options = {});

// The value of a named character reference, `name` written as in a page after the ampersand (with its
// semicolon when the reference has one), or nullopt when the name is not in the table.
std::optional<std::string_view> named_character_reference(std::string_view name);

// Number of names in the named character reference table.
std::size_t named_character_reference_count();

}  // namespace keldo::html
