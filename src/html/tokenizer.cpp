/*
 * Turns the bytes of a page into tags, character runs, comments and doctypes and hands each to a
 * `TokenSink` as soon as it is complete. `tokenize` prepares the input and runs one `Tokenizer`, a
 * loop over `state_` in which each case reads a byte or a run and picks the next state. Tokens are
 * built in buffers that are reused, so what the sink gets is good only during the call. Control
 * also flows back: the state returned from `on_tag` decides how the text after a start tag is
 * read, and `last_start_tag_` decides which end tag leaves it. A character reference is a detour,
 * with `return_state_` saying where its text goes and where reading resumes.
 */
#include "html/tokenizer.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "base/text.hpp"

namespace keldo::html {
namespace {

// Names are stored without the ampersand, but a closing semicolon is part of the name. A reference
// that is also accepted without its semicolon therefore needs a second entry.
struct NamedEntity {
  std::string_view name;
  std::string_view value;
};

// The entries must stand in ascending byte order of `name`: `find_entity` searches by halving and
// would miss an entry that is out of place.
constexpr NamedEntity kNamedEntities[] = {
#include "html/named_entities.inc"
};

// The longest name without its semicolon; names with one are at most 32 characters long.
constexpr std::size_t kLongestLegacyName = 6;
// This counts the semicolon. It caps the scan in `named_char_ref` and sizes the key buffer there,
// so a longer name in the table needs a larger value here.
constexpr std::size_t kLongestName = 32;

// Exact, case-sensitive lookup. The search yields the first entry not less than `name`, which may
// be a different one or the end, hence the comparison before it is returned; null means no such
// name.
const NamedEntity* find_entity(std::string_view name) {
  const auto* first = std::begin(kNamedEntities);
  const auto* last = std::end(kNamedEntities);
  const auto* it = std::lower_bound(first, last, name,
                                    [](const NamedEntity& e, std::string_view n) { return e.name < n; });
  return it != last && it->name == name ? it : nullptr;
}

// Outside 0..255, so the end of input can be told from every byte, a NUL included.
constexpr int kEof = -1;
// Written for a NUL byte in names, values, comments and most text states. The data state reports
// the NUL to the sink instead, and a CDATA section passes it on as it is.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The loop's own states. Only the first five and `cdata_section` can be asked for from outside,
// through `to_internal`; nothing else in the loop enters a CDATA section from ordinary text.
enum class S : std::uint8_t {
  data, rcdata, rawtext, script_data, plaintext,
  tag_open, end_tag_open, tag_name,
  rcdata_lt, rcdata_end_tag_open, rcdata_end_tag_name,
  rawtext_lt, rawtext_end_tag_open, rawtext_end_tag_name,
  script_lt, script_end_tag_open, script_end_tag_name,
  script_escape_start, script_escape_start_dash,
  script_escaped, script_escaped_dash, script_escaped_dash_dash,
  script_escaped_lt, script_escaped_end_tag_open, script_escaped_end_tag_name,
  script_double_escape_start, script_double_escaped, script_double_escaped_dash,
  script_double_escaped_dash_dash, script_double_escaped_lt, script_double_escape_end,
  before_attr_name, attr_name, after_attr_name, before_attr_value,
  attr_value_dq, attr_value_sq, attr_value_unquoted, after_attr_value_quoted,
  self_closing_start_tag, bogus_comment, markup_declaration_open,
  comment_start, comment_start_dash, comment, comment_lt, comment_lt_bang, comment_lt_bang_dash,
  comment_lt_bang_dash_dash, comment_end_dash, comment_end, comment_end_bang,
  doctype, before_doctype_name, doctype_name, after_doctype_name,
  after_doctype_public_keyword, before_doctype_public_id, doctype_public_id_dq, doctype_public_id_sq,
  after_doctype_public_id, between_doctype_ids, after_doctype_system_keyword, before_doctype_system_id,
  doctype_system_id_dq, doctype_system_id_sq, after_doctype_system_id, bogus_doctype,
  cdata_section, cdata_section_bracket, cdata_section_end,
  char_ref, ambiguous_ampersand, numeric_char_ref, hex_char_ref_start, decimal_char_ref_start,
  hex_char_ref, decimal_char_ref,
};

// No carriage return here: `tokenize` has turned each one into a line feed before the first byte
// is read. These helpers take an int so that `kEof` can be passed and belongs to no class.
constexpr bool is_space(int c) { return c == '\t' || c == '\n' || c == '\f' || c == ' '; }
constexpr bool is_upper(int c) { return c >= 'A' && c <= 'Z'; }
constexpr bool is_lower(int c) { return c >= 'a' && c <= 'z'; }
constexpr bool is_alpha(int c) { return is_upper(c) || is_lower(c); }
constexpr bool is_digit(int c) { return c >= '0' && c <= '9'; }
constexpr bool is_alnum(int c) { return is_alpha(c) || is_digit(c); }
constexpr bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
constexpr char lower(int c) { return static_cast<char>(is_upper(c) ? c + 0x20 : c); }

// Bytes that end a run of ordinary characters in a state; everything else is copied as it stands.
struct StopSet {
  // Indexed by the byte as unsigned char; a plain char may be negative for bytes from 0x80 up.
  std::array<bool, 256> stop{};
  constexpr explicit StopSet(std::string_view chars, bool upper = false) {
    for (char c : chars) stop[static_cast<unsigned char>(c)] = true;
    // A NUL stops every run, because no state may copy it without looking at it.
    stop[0] = true;
    // With `upper`, capitals stop the run too, so that the caller can lower them one by one while
    // lower-case stretches are still copied whole.
    if (upper)
      for (int c = 'A'; c <= 'Z'; ++c) stop[c] = true;
  }
};

constexpr StopSet kDataStops{"&<"};
constexpr StopSet kRawtextStops{"<"};
constexpr StopSet kPlaintextStops{""};
constexpr StopSet kScriptEscapedStops{"<-"};
// "DIV" stops the scan three times and is lowered letter by letter; "div" is taken in one run.
constexpr StopSet kTagNameStops{"\t\n\f />", true};
constexpr StopSet kAttrNameStops{"\t\n\f />=\"'<", true};
constexpr StopSet kAttrDqStops{"\"&"};
constexpr StopSet kAttrSqStops{"'&"};
// The quotes, "<", "=" and the backtick are stops although they end nothing: the state's last
// branch adds them to the value one at a time.
constexpr StopSet kAttrUnquotedStops{"\t\n\f &>\"'<=`"};
constexpr StopSet kCommentStops{"<-"};
constexpr StopSet kBogusCommentStops{">"};
constexpr StopSet kCdataStops{"]"};

// Windows-1252 meanings that numeric references to C1 control code points take.
constexpr char32_t kC1Replacements[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// Maps the states a caller or a sink may name to the loop's own.
S to_internal(TokenizerState s) {
  switch (s) {
    case TokenizerState::data: return S::data;
    case TokenizerState::rcdata: return S::rcdata;
    case TokenizerState::rawtext: return S::rawtext;
    case TokenizerState::script_data: return S::script_data;
    case TokenizerState::plaintext: return S::plaintext;
    case TokenizerState::cdata_section: return S::cdata_section;
  }
  return S::data;
}

// `word` must be given in lower case, since only the input side is lowered. The length is checked
// first, so nothing past `end` is read.
bool starts_with_ci(const char* p, const char* end, std::string_view word) {
  if (static_cast<std::size_t>(end - p) < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (lower(static_cast<unsigned char>(p[i])) != word[i]) return false;
  return true;
}

// Good for one pass over one input. It keeps pointers to the bytes and a reference to the sink, so
// both must outlive `run`.
class Tokenizer {
 public:
  Tokenizer(std::string_view input, TokenSink& sink, const TokenizerOptions& options)
      : p_(input.data()), end_(input.data() + input.size()), sink_(sink) {
    state_ = to_internal(options.initial_state);
    // Lets a caller start inside an element's text: without a last start tag no end tag is
    // appropriate, and RCDATA, RAWTEXT or script data would run to the end of the input.
    if (options.last_start_tag) {
      last_start_tag_ = *options.last_start_tag;
      has_last_start_tag_ = true;
    }
  }

  void run();

 private:
  // At the end the cursor stays put, so calling this again gives `kEof` again. States rely on that
  // when they hand the end of input on to the next state.
  int next() { return p_ < end_ ? static_cast<unsigned char>(*p_++) : kEof; }
  void reconsume(int c) {
    // Reading the end moved nothing, so nothing is taken back; stepping back there would deliver
    // the last byte twice. Otherwise `c` must be the byte `next` has just returned.
    if (c != kEof) --p_;
  }

  // Copies the run of ordinary characters at the cursor into `out` (or emits it) and stops at a stop byte.
  std::string_view scan(const StopSet& set) {
    const char* start = p_;
    while (p_ < end_ && !set.stop[static_cast<unsigned char>(*p_)]) ++p_;
    return {start, static_cast<std::size_t>(p_ - start)};
  }
  void emit_run(const StopSet& set) {
    auto run = scan(set);
    // An empty run is not reported, so two special characters in a row cause no empty call.
    if (!run.empty()) sink_.on_characters(run);
  }

  void emit(std::string_view text) { sink_.on_characters(text); }
  void emit(char c) { sink_.on_characters(std::string_view(&c, 1)); }

  // Tags.
  void new_tag(bool end_tag) {
    end_tag_ = end_tag;
    tag_name_.clear();
    attr_count_ = 0;
    attr_open_ = false;
    self_closing_ = false;
    // Must be empty for each new tag: `commit_attribute` takes an empty set to mean that it has
    // not been filled for this tag yet.
    if (!names_seen_.empty()) names_seen_.clear();
  }
  void start_attribute() {
    // The attribute before this one has to be settled first, as that decides the slot. If it was a
    // duplicate, `attr_count_` has not moved and its slot is overwritten here.
    commit_attribute();
    if (attr_count_ == attrs_.size()) attrs_.emplace_back();
    attrs_[attr_count_].name.clear();
    attrs_[attr_count_].value.clear();
    attr_open_ = true;
  }
  // Valid from `start_attribute` until the commit. After a commit the index is one past the last
  // kept attribute, where there may be no slot.
  Attribute& current_attribute() { return attrs_[attr_count_]; }
  // The duplicate rule: a name already on the tag drops the later attribute with its value.
  void commit_attribute() {
    // `emit_tag` and `start_attribute` commit without knowing whether an attribute is open; the
    // flag makes the call do nothing for a tag without attributes.
    if (!attr_open_) return;
    attr_open_ = false;
    const std::string& name = attrs_[attr_count_].name;
    // With fewer than 32 attributes kept, the new name is compared with each of them, at most 31
    // comparisons and no hashing.
    if (attr_count_ < kLinearDuplicateCheck) {
      for (std::size_t i = 0; i < attr_count_; ++i)
        if (attrs_[i].name == name) return;
    } else {
      // A tag with very many attributes would make the pairwise check quadratic.
      if (names_seen_.empty())
        for (std::size_t i = 0; i < attr_count_; ++i) names_seen_.insert(attrs_[i].name);
      // From the 33rd attribute on the set holds all the kept names, so a failed insert means a
      // duplicate. Returning before the count moves is what drops it.
      if (!names_seen_.insert(name).second) return;
    }
    ++attr_count_;
  }
  // Inside "title" only "</title" may end the text; "</b" there stays text. The name has been
  // lowered on both sides, so plain equality is enough.
  bool appropriate_end_tag() const { return end_tag_ && has_last_start_tag_ && tag_name_ == last_start_tag_; }
  // Settles the last attribute, remembers a start tag's name for `appropriate_end_tag`, and passes
  // the tag on. The data state is set before the sink is asked, so its answer, if any, wins.
  void emit_tag() {
    commit_attribute();
    state_ = S::data;
    if (!end_tag_) {
      last_start_tag_ = tag_name_;
      has_last_start_tag_ = true;
    }
    // The tag views the reused name and attribute buffers, so a sink must copy what it keeps.
    // Attributes of an end tag are passed on, but its self-closing slash is not.
    Tag tag{end_tag_, tag_name_, std::span<const Attribute>(attrs_.data(), attr_count_), self_closing_ && !end_tag_};
    if (auto next = sink_.on_tag(tag)) state_ = to_internal(*next);
  }

  // Comments and doctypes: each ends by emitting the token and going back to the data state.
  void end_comment() {
    sink_.on_comment(comment_);
    state_ = S::data;
  }
  void new_doctype() { doctype_ = Doctype{}; }
  void end_doctype() {
    sink_.on_doctype(doctype_);
    state_ = S::data;
  }
  void end_doctype_quirks() {
    doctype_.force_quirks = true;
    end_doctype();
  }

  // Character references.
  bool in_attribute() const {
    // Has meaning only while a reference is being read; at other times `return_state_` still holds
    // the value from the last one.
    return return_state_ == S::attr_value_dq || return_state_ == S::attr_value_sq ||
           return_state_ == S::attr_value_unquoted;
  }
  // Text from a reference belongs where the ampersand stood: in the value being read, or in the
  // page's character data.
  void flush(std::string_view text) {
    if (in_attribute())
      current_attribute().value.append(text);
    else
      emit(text);
  }
  void named_char_ref();
  void numeric_char_ref_end();

  // Text-state end tags ("</name" inside RCDATA, RAWTEXT, script data): returns true when the state was left.
  void end_tag_name(S text_state);

  static constexpr std::size_t kLinearDuplicateCheck = 32;

  // Both point into the input; `p_` never passes `end_`.
  const char* p_;
  const char* end_;
  TokenSink& sink_;
  S state_ = S::data;
  S return_state_ = S::data;

  bool end_tag_ = false;
  std::string tag_name_;
  std::vector<Attribute> attrs_;  // slots are reused from tag to tag to keep their buffers
  std::size_t attr_count_ = 0;
  bool attr_open_ = false;
  bool self_closing_ = false;
  std::unordered_set<std::string> names_seen_;
  std::string last_start_tag_;
  bool has_last_start_tag_ = false;

  // Shared by three uses that never overlap: the letters of a possible end tag as written, the
  // lowered word that may be "script" in escaped script text, and the start of a numeric
  // reference. Each use clears or sets it first.
  std::string temp_;
  std::string comment_;
  Doctype doctype_;
  std::uint32_t code_ = 0;
};

// Called with the cursor on the first letter or digit after the ampersand. It looks for the name
// with its semicolon first, then for the longest prefix that is valid without one.
void Tokenizer::named_char_ref() {
  const char* start = p_;
  const char* q = start;
  while (q < end_ && static_cast<std::size_t>(q - start) < kLongestName && is_alnum(static_cast<unsigned char>(*q)))
    ++q;
  const std::size_t run = static_cast<std::size_t>(q - start);
  const NamedEntity* match = nullptr;
  std::size_t consumed = 0;
  // At most 31 characters pass, so with the semicolon the key holds at most 32 and fits the
  // buffer.
  if (q < end_ && *q == ';' && run < kLongestName) {
    char key[kLongestName + 1];
    std::memcpy(key, start, run);
    key[run] = ';';
    if ((match = find_entity(std::string_view(key, run + 1)))) consumed = run + 1;
  }
  if (!match) {
    // "&notit;" in text: "notit;" is no name, and trying 5, 4, then 3 characters finds "not". Its
    // value is written and "it;" is read on as text. A run of one character skips the loop.
    for (std::size_t k = std::min(run, kLongestLegacyName); k >= 2 && !match; --k)
      if ((match = find_entity(std::string_view(start, k)))) consumed = k;
  }
  if (!match) {
    // Only the ampersand is written and the cursor stays where it was; the next state copies the
    // letters and digits.
    flush("&");
    state_ = S::ambiguous_ampersand;
    return;
  }
  p_ = start + consumed;
  const bool semicolon = start[consumed - 1] == ';';
  // With `href="?a&notit"` the match "not" is followed by "i", so "&not" is kept as written. In
  // character data the same match is replaced.
  if (in_attribute() && !semicolon && p_ < end_ && (*p_ == '=' || is_alnum(static_cast<unsigned char>(*p_)))) {
    // Old pages write query strings such as "?a=1&copy=2" in attribute values: keep them as written.
    flush("&");
    flush(std::string_view(start, consumed));
  } else {
    flush(match->value);
  }
  state_ = return_state_;
}

void Tokenizer::numeric_char_ref_end() {
  char32_t cp = code_;
  // Zero, surrogates and values past the last code point cannot be encoded, so they become U+FFFD.
  // "&#150;" is 0x96, takes entry 22 of the table and gives U+2013.
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
    cp = 0xFFFD;
  else if (cp >= 0x80 && cp <= 0x9F)
    cp = kC1Replacements[cp - 0x80];
  std::string out;
  base::append_utf8(out, cp);
  flush(out);
  state_ = return_state_;
}

// Reads one byte of a possible end tag per call. The tag counts only if its name is the last start
// tag's; otherwise everything consumed goes back out as text.
void Tokenizer::end_tag_name(S text_state) {
  int c = next();
  if (is_space(c) && appropriate_end_tag()) {
    state_ = S::before_attr_name;
  } else if (c == '/' && appropriate_end_tag()) {
    state_ = S::self_closing_start_tag;
  } else if (c == '>' && appropriate_end_tag()) {
    emit_tag();
  } else if (is_alpha(c)) {
    // The lowered letter is for the comparison, the letter as written for the text in case this is
    // no end tag.
    tag_name_.push_back(lower(c));
    temp_.push_back(static_cast<char>(c));
  } else {
    // "</B>" inside "title" is given back as "</B" in its own case, and the ">" is read again as
    // text. At the end of the input the letters come out the same way, before the text state
    // reports the end.
    emit("</");
    emit(temp_);
    reconsume(c);
    state_ = text_state;
  }
}

// Returns only from a text state that meets the end of the input, right after `on_end_of_file`.
// The tag, comment, doctype and reference states go back to a text state first, so the sink hears
// of the end exactly once.
void Tokenizer::run() {
  for (;;) {
    switch (state_) {
      case S::data: {
        emit_run(kDataStops);
        // The run ended at a stop byte or at the end, so after "&", "<" and NUL the last branch
        // can only be the end. The other states that scan first rely on the same reasoning.
        int c = next();
        if (c == '&') {
          return_state_ = S::data;
          state_ = S::char_ref;
        } else if (c == '<') {
          state_ = S::tag_open;
        } else if (c == 0) {
          sink_.on_null_character();
        } else {
          sink_.on_end_of_file();
          return;
        }
        break;
      }
      case S::rcdata: {
        emit_run(kDataStops);
        int c = next();
        if (c == '&') {
          return_state_ = S::rcdata;
          state_ = S::char_ref;
        } else if (c == '<') {
          state_ = S::rcdata_lt;
        } else if (c == 0) {
          emit(kReplacement);
        } else {
          sink_.on_end_of_file();
          return;
        }
        break;
      }
      case S::rawtext:
      case S::script_data: {
        emit_run(kRawtextStops);
        int c = next();
        if (c == '<') {
          state_ = state_ == S::rawtext ? S::rawtext_lt : S::script_lt;
        } else if (c == 0) {
          emit(kReplacement);
        } else {
          sink_.on_end_of_file();
          return;
        }
        break;
      }
      case S::plaintext: {
        emit_run(kPlaintextStops);
        int c = next();
        if (c == 0) {
          emit(kReplacement);
        } else {
          sink_.on_end_of_file();
          return;
        }
        break;
      }
      case S::tag_open: {
        int c = next();
        if (c == '!') {
          state_ = S::markup_declaration_open;
        } else if (c == '/') {
          state_ = S::end_tag_open;
        } else if (is_alpha(c)) {
          // The letter is given back, so that the name state scans the whole name and lowers a
          // capital first letter like the others.
          new_tag(false);
          reconsume(c);
          state_ = S::tag_name;
        } else if (c == '?') {
          comment_.clear();
          reconsume(c);
          state_ = S::bogus_comment;
        } else {
          // A "<" before anything else is plain text: "a < b" comes through unchanged.
          emit('<');
          reconsume(c);
          state_ = S::data;
        }
        break;
      }
      case S::end_tag_open: {
        int c = next();
        if (is_alpha(c)) {
          new_tag(true);
          reconsume(c);
          state_ = S::tag_name;
        } else if (c == '>') {
          // "</>" yields nothing at all, neither text nor a tag.
          state_ = S::data;
        } else if (c == kEof) {
          emit("</");
          state_ = S::data;
        } else {
          comment_.clear();
          reconsume(c);
          state_ = S::bogus_comment;
        }
        break;
      }
      case S::tag_name: {
        tag_name_.append(scan(kTagNameStops));
        int c = next();
        if (is_space(c)) {
          state_ = S::before_attr_name;
        } else if (c == '/') {
          state_ = S::self_closing_start_tag;
        } else if (c == '>') {
          emit_tag();
        } else if (is_upper(c)) {
          tag_name_.push_back(lower(c));
        } else if (c == 0) {
          tag_name_.append(kReplacement);
        } else {
          state_ = S::data;  // end of file inside a tag: the tag is dropped
        }
        break;
      }
      case S::rcdata_lt:
      case S::rawtext_lt: {
        const S text_state = state_ == S::rcdata_lt ? S::rcdata : S::rawtext;
        int c = next();
        if (c == '/') {
          temp_.clear();
          state_ = text_state == S::rcdata ? S::rcdata_end_tag_open : S::rawtext_end_tag_open;
        } else {
          emit('<');
          reconsume(c);
          state_ = text_state;
        }
        break;
      }
      case S::rcdata_end_tag_open:
      case S::rawtext_end_tag_open:
      case S::script_end_tag_open:
      case S::script_escaped_end_tag_open: {
        // The four states differ only in where a failed end tag returns to and where its name is
        // read.
        S text_state = S::rcdata, name_state = S::rcdata_end_tag_name;
        if (state_ == S::rawtext_end_tag_open) text_state = S::rawtext, name_state = S::rawtext_end_tag_name;
        if (state_ == S::script_end_tag_open) text_state = S::script_data, name_state = S::script_end_tag_name;
        if (state_ == S::script_escaped_end_tag_open)
          text_state = S::script_escaped, name_state = S::script_escaped_end_tag_name;
        int c = next();
        if (is_alpha(c)) {
          // The tag begun here may turn out to be text. That harms nothing, since it is passed on
          // only by `emit_tag` and the next tag resets the buffers.
          new_tag(true);
          reconsume(c);
          state_ = name_state;
        } else {
          emit("</");
          reconsume(c);
          state_ = text_state;
        }
        break;
      }
      case S::rcdata_end_tag_name: end_tag_name(S::rcdata); break;
      case S::rawtext_end_tag_name: end_tag_name(S::rawtext); break;
      case S::script_end_tag_name: end_tag_name(S::script_data); break;
      case S::script_escaped_end_tag_name: end_tag_name(S::script_escaped); break;
      case S::script_lt: {
        int c = next();
        if (c == '/') {
          temp_.clear();
          state_ = S::script_end_tag_open;
        } else if (c == '!') {
          // Already text: "<!--" inside a script is part of its content and only changes how later
          // tags are read.
          emit("<!");
          state_ = S::script_escape_start;
        } else {
          emit('<');
          reconsume(c);
          state_ = S::script_data;
        }
        break;
      }
      case S::script_escape_start:
      case S::script_escape_start_dash: {
        int c = next();
        if (c == '-') {
          emit('-');
          // After the second dash the state is the one for two dashes, not plain escaped text, so
          // "<!-->" leaves the escape at once.
          state_ = state_ == S::script_escape_start ? S::script_escape_start_dash : S::script_escaped_dash_dash;
        } else {
          reconsume(c);
          state_ = S::script_data;
        }
        break;
      }
      // Escaped and double-escaped script text: a "<" is already text in the second.
      case S::script_escaped:
      case S::script_double_escaped: {
        const bool doubled = state_ == S::script_double_escaped;
        emit_run(kScriptEscapedStops);
        int c = next();
        if (c == '-') {
          emit('-');
          state_ = doubled ? S::script_double_escaped_dash : S::script_escaped_dash;
        } else if (c == '<') {
          // In double-escaped text no end tag can start here, so the "<" is emitted now. In
          // escaped text it is held back, because it may open the script's real end tag.
          if (doubled) emit('<');
          state_ = doubled ? S::script_double_escaped_lt : S::script_escaped_lt;
        } else if (c == 0) {
          emit(kReplacement);
        } else {
          sink_.on_end_of_file();
          return;
        }
        break;
      }
      // After one or two dashes in an escaped or double-escaped script: the four states differ only in where
      // they return to and in whether a "<" is already text.
      case S::script_escaped_dash:
      case S::script_escaped_dash_dash:
      case S::script_double_escaped_dash:
      case S::script_double_escaped_dash_dash: {
        const bool doubled = state_ == S::script_double_escaped_dash || state_ == S::script_double_escaped_dash_dash;
        const bool two = state_ == S::script_escaped_dash_dash || state_ == S::script_double_escaped_dash_dash;
        int c = next();
        if (c == '-') {
          emit('-');
          state_ = doubled ? S::script_double_escaped_dash_dash : S::script_escaped_dash_dash;
        } else if (c == '<') {
          if (doubled) emit('<');
          state_ = doubled ? S::script_double_escaped_lt : S::script_escaped_lt;
        } else if (c == '>' && two) {
          // "-->" ends the escape only after two or more dashes; a ">" after a single dash is
          // ordinary text.
          emit('>');
          state_ = S::script_data;
        } else if (c == kEof) {
          sink_.on_end_of_file();
          return;
        } else {
          if (c == 0)
            emit(kReplacement);
          else
            emit(static_cast<char>(c));
          state_ = doubled ? S::script_double_escaped : S::script_escaped;
        }
        break;
      }
      case S::script_escaped_lt: {
        int c = next();
        if (c == '/') {
          temp_.clear();
          state_ = S::script_escaped_end_tag_open;
        } else if (is_alpha(c)) {
          temp_.clear();
          emit('<');
          reconsume(c);
          // The letter is read again by the next state, which emits the word while gathering it in
          // `temp_` to see whether it is "script".
          state_ = S::script_double_escape_start;
        } else {
          emit('<');
          reconsume(c);
          state_ = S::script_escaped;
        }
        break;
      }
      // In `<!--<script>x</script>--></script>` the inner "<script>" enters double-escaped text
      // and the first "</script>" only returns to escaped text. "-->" then leads back to script
      // data, where the last "</script>" closes the element.
      case S::script_double_escape_start:
      case S::script_double_escape_end: {
        const bool starting = state_ == S::script_double_escape_start;
        int c = next();
        if (is_space(c) || c == '/' || c == '>') {
          const bool script = temp_ == "script";
          if (starting)
            state_ = script ? S::script_double_escaped : S::script_escaped;
          else
            state_ = script ? S::script_escaped : S::script_double_escaped;
          emit(static_cast<char>(c));
        } else if (is_alpha(c)) {
          temp_.push_back(lower(c));
          emit(static_cast<char>(c));
        } else {
          reconsume(c);
          state_ = starting ? S::script_escaped : S::script_double_escaped;
        }
        break;
      }
      case S::script_double_escaped_lt: {
        int c = next();
        if (c == '/') {
          temp_.clear();
          emit('/');
          state_ = S::script_double_escape_end;
        } else {
          reconsume(c);
          state_ = S::script_double_escaped;
        }
        break;
      }
      case S::before_attr_name: {
        int c = next();
        if (is_space(c)) break;
        if (c == '/' || c == '>' || c == kEof) {
          // The slash, the ">" and the end of input are all left to the next state, which also
          // deals with them after a name.
          reconsume(c);
          state_ = S::after_attr_name;
        } else if (c == '=') {
          start_attribute();
          // An "=" where a name should start is the first character of the name, not a separator:
          // "<a =b>" has an attribute called "=b".
          current_attribute().name.push_back('=');
          state_ = S::attr_name;
        } else {
          start_attribute();
          reconsume(c);
          state_ = S::attr_name;
        }
        break;
      }
      case S::attr_name: {
        current_attribute().name.append(scan(kAttrNameStops));
        int c = next();
        if (is_space(c) || c == '/' || c == '>' || c == kEof) {
          reconsume(c);
          state_ = S::after_attr_name;
        } else if (c == '=') {
          state_ = S::before_attr_value;
        } else if (is_upper(c)) {
          current_attribute().name.push_back(lower(c));
        } else if (c == 0) {
          current_attribute().name.append(kReplacement);
        } else {
          current_attribute().name.push_back(static_cast<char>(c));  // " ' <
        }
        break;
      }
      case S::after_attr_name: {
        int c = next();
        if (is_space(c)) break;
        if (c == '/') {
          state_ = S::self_closing_start_tag;
        } else if (c == '=') {
          // In `a = "b"` the attribute is still open after the blank, because only the next
          // attribute or the end of the tag commits it. The value therefore reaches the right
          // slot.
          state_ = S::before_attr_value;
        } else if (c == '>') {
          emit_tag();
        } else if (c == kEof) {
          // The tag is never emitted, nor is the attribute in progress; `new_tag` would reset
          // both.
          state_ = S::data;
        } else {
          start_attribute();
          reconsume(c);
          state_ = S::attr_name;
        }
        break;
      }
      case S::before_attr_value: {
        int c = next();
        if (is_space(c)) break;
        if (c == '"') {
          state_ = S::attr_value_dq;
        } else if (c == '\'') {
          state_ = S::attr_value_sq;
        } else if (c == '>') {
          // "<a href=>" keeps the attribute with an empty value.
          emit_tag();
        } else {
          reconsume(c);
          state_ = S::attr_value_unquoted;
        }
        break;
      }
      case S::attr_value_dq:
      case S::attr_value_sq: {
        const bool dq = state_ == S::attr_value_dq;
        current_attribute().value.append(scan(dq ? kAttrDqStops : kAttrSqStops));
        int c = next();
        if (c == (dq ? '"' : '\'')) {
          state_ = S::after_attr_value_quoted;
        } else if (c == '&') {
          // The quote style has to be remembered, as reading resumes in this same state and must
          // end at the same quote.
          return_state_ = state_;
          state_ = S::char_ref;
        } else if (c == 0) {
          current_attribute().value.append(kReplacement);
        } else {
          state_ = S::data;
        }
        break;
      }
      case S::attr_value_unquoted: {
        current_attribute().value.append(scan(kAttrUnquotedStops));
        int c = next();
        if (is_space(c)) {
          state_ = S::before_attr_name;
        } else if (c == '&') {
          return_state_ = S::attr_value_unquoted;
          state_ = S::char_ref;
        } else if (c == '>') {
          emit_tag();
        } else if (c == 0) {
          current_attribute().value.append(kReplacement);
        } else if (c == kEof) {
          state_ = S::data;
        } else {
          current_attribute().value.push_back(static_cast<char>(c));  // " ' < = `
        }
        break;
      }
      case S::after_attr_value_quoted: {
        int c = next();
        if (is_space(c)) {
          state_ = S::before_attr_name;
        } else if (c == '/') {
          state_ = S::self_closing_start_tag;
        } else if (c == '>') {
          emit_tag();
        } else if (c == kEof) {
          state_ = S::data;
        } else {
          // No blank is needed after a closing quote: in `a="1"b="2"` the "b" is read again as the
          // start of the next attribute.
          reconsume(c);
          state_ = S::before_attr_name;
        }
        break;
      }
      case S::self_closing_start_tag: {
        int c = next();
        if (c == '>') {
          self_closing_ = true;
          emit_tag();
        } else if (c == kEof) {
          state_ = S::data;
        } else {
          // A slash not directly followed by ">" is dropped, so "<br/ id=x>" is not self-closing.
          reconsume(c);
          state_ = S::before_attr_name;
        }
        break;
      }
      case S::bogus_comment: {
        comment_.append(scan(kBogusCommentStops));
        int c = next();
        if (c == '>') {
          end_comment();
        } else if (c == 0) {
          comment_.append(kReplacement);
        } else {
          end_comment();
        }
        break;
      }
      case S::markup_declaration_open: {
        comment_.clear();
        // The lengths are tested before the bytes, since the input may end right after "<!".
        if (end_ - p_ >= 2 && p_[0] == '-' && p_[1] == '-') {
          p_ += 2;
          state_ = S::comment_start;
        } else if (starts_with_ci(p_, end_, "doctype")) {
          p_ += 7;
          state_ = S::doctype;
        } else if (end_ - p_ >= 7 && std::string_view(p_, 7) == "[CDATA[") {
          // CDATA sections exist only inside foreign content, which needs the tree this tokenizer does not
          // build: everywhere else the section is a bogus comment.
          p_ += 7;
          // The opening characters are consumed already and belong to the comment's text, so they
          // are put back by hand.
          comment_ = "[CDATA[";
          state_ = S::bogus_comment;
        } else {
          state_ = S::bogus_comment;
        }
        break;
      }
      case S::comment_start: {
        int c = next();
        if (c == '-') {
          state_ = S::comment_start_dash;
        } else if (c == '>') {
          // "<!-->" is a whole, empty comment, and "<!--->" ends the same way one state later.
          end_comment();
        } else {
          reconsume(c);
          state_ = S::comment;
        }
        break;
      }
      case S::comment_start_dash: {
        int c = next();
        // Two dashes straight after the opening may already be the end: "<!---->" is an empty
        // comment.
        if (c == '-') {
          state_ = S::comment_end;
        } else if (c == '>') {
          end_comment();
        } else if (c == kEof) {
          end_comment();
        } else {
          comment_.push_back('-');
          reconsume(c);
          state_ = S::comment;
        }
        break;
      }
      case S::comment: {
        comment_.append(scan(kCommentStops));
        int c = next();
        if (c == '<') {
          // The "<" is kept at once; the states behind it exist only to notice a nested "<!--".
          comment_.push_back('<');
          state_ = S::comment_lt;
        } else if (c == '-') {
          state_ = S::comment_end_dash;
        } else if (c == 0) {
          comment_.append(kReplacement);
        } else {
          end_comment();
        }
        break;
      }
      case S::comment_lt: {
        int c = next();
        if (c == '!') {
          comment_.push_back('!');
          state_ = S::comment_lt_bang;
        } else if (c == '<') {
          comment_.push_back('<');
        } else {
          reconsume(c);
          state_ = S::comment;
        }
        break;
      }
      case S::comment_lt_bang: {
        int c = next();
        reconsume(c);
        // The byte is given back and, if it is a dash, consumed again. The dash is not in the
        // comment yet; the next states add it if it proves to be text.
        state_ = c == '-' ? (++p_, S::comment_lt_bang_dash) : S::comment;
        break;
      }
      case S::comment_lt_bang_dash: {
        int c = next();
        reconsume(c);
        // One dash is pending here. When no second one follows, `comment_end_dash` is the state
        // that writes it.
        state_ = c == '-' ? (++p_, S::comment_lt_bang_dash_dash) : S::comment_end_dash;
        break;
      }
      case S::comment_lt_bang_dash_dash: {
        // Whatever follows, "<!--" nested in a comment ends up in the comment end state.
        state_ = S::comment_end;
        break;
      }
      case S::comment_end_dash: {
        int c = next();
        if (c == '-') {
          state_ = S::comment_end;
        } else if (c == kEof) {
          end_comment();
        } else {
          // The held dash was text after all, so it is added before the byte behind it is read
          // again.
          comment_.push_back('-');
          reconsume(c);
          state_ = S::comment;
        }
        break;
      }
      case S::comment_end: {
        int c = next();
        if (c == '>') {
          end_comment();
        } else if (c == '!') {
          state_ = S::comment_end_bang;
        } else if (c == '-') {
          // Two dashes stay pending and the surplus one is text: "<!--a--->" gives the comment
          // "a-".
          comment_.push_back('-');
        } else if (c == kEof) {
          end_comment();
        } else {
          comment_.append("--");
          reconsume(c);
          state_ = S::comment;
        }
        break;
      }
      case S::comment_end_bang: {
        int c = next();
        if (c == '-') {
          // "--!" was no end, so it becomes text, and the dash just read may begin the real one:
          // "<!--a--!-->" gives "a--!".
          comment_.append("--!");
          state_ = S::comment_end_dash;
        } else if (c == '>' || c == kEof) {
          end_comment();
        } else {
          comment_.append("--!");
          reconsume(c);
          state_ = S::comment;
        }
        break;
      }
      case S::doctype: {
        int c = next();
        if (is_space(c)) {
          state_ = S::before_doctype_name;
        } else if (c == kEof) {
          // The input ended before any name, so the fields of an earlier doctype must be cleared
          // before this one is emitted.
          new_doctype();
          end_doctype_quirks();
        } else {
          reconsume(c);
          state_ = S::before_doctype_name;
        }
        break;
      }
      case S::before_doctype_name: {
        int c = next();
        if (is_space(c)) break;
        new_doctype();
        if (c == '>') {
          end_doctype_quirks();
        } else if (c == kEof) {
          end_doctype_quirks();
        } else {
          // The name becomes present, not merely empty, and takes the byte already consumed; the
          // next state adds the rest.
          doctype_.name.emplace();
          if (c == 0)
            doctype_.name->append(kReplacement);
          else
            doctype_.name->push_back(lower(c));
          state_ = S::doctype_name;
        }
        break;
      }
      case S::doctype_name: {
        int c = next();
        if (is_space(c)) {
          state_ = S::after_doctype_name;
        } else if (c == '>') {
          end_doctype();
        } else if (c == 0) {
          doctype_.name->append(kReplacement);
        } else if (c == kEof) {
          end_doctype_quirks();
        } else {
          doctype_.name->push_back(lower(c));
        }
        break;
      }
      case S::after_doctype_name: {
        int c = next();
        if (is_space(c)) break;
        if (c == '>') {
          end_doctype();
        } else if (c == kEof) {
          end_doctype_quirks();
        } else {
          // The first letter was consumed by the test above and is needed again to match the whole
          // keyword.
          reconsume(c);
          if (starts_with_ci(p_, end_, "public")) {
            p_ += 6;
            state_ = S::after_doctype_public_keyword;
          } else if (starts_with_ci(p_, end_, "system")) {
            p_ += 6;
            state_ = S::after_doctype_system_keyword;
          } else {
            doctype_.force_quirks = true;
            state_ = S::bogus_doctype;
          }
        }
        break;
      }
      case S::after_doctype_public_keyword:
      case S::before_doctype_public_id:
      case S::after_doctype_system_keyword:
      case S::before_doctype_system_id: {
        const bool is_public = state_ == S::after_doctype_public_keyword || state_ == S::before_doctype_public_id;
        const bool keyword = state_ == S::after_doctype_public_keyword || state_ == S::after_doctype_system_keyword;
        int c = next();
        if (is_space(c)) {
          // After a keyword the first blank moves on to the state that waits for the quote; in
          // that state further blanks are skipped.
          if (keyword) state_ = is_public ? S::before_doctype_public_id : S::before_doctype_system_id;
        } else if (c == '"' || c == '\'') {
          auto& id = is_public ? doctype_.public_id : doctype_.system_id;
          // Makes an empty identifier differ from an absent one, and must happen here because the
          // quoted states dereference it.
          id.emplace();
          if (is_public)
            state_ = c == '"' ? S::doctype_public_id_dq : S::doctype_public_id_sq;
          else
            state_ = c == '"' ? S::doctype_system_id_dq : S::doctype_system_id_sq;
        } else if (c == '>' || c == kEof) {
          end_doctype_quirks();
        } else {
          doctype_.force_quirks = true;
          reconsume(c);
          state_ = S::bogus_doctype;
        }
        break;
      }
      case S::doctype_public_id_dq:
      case S::doctype_public_id_sq:
      case S::doctype_system_id_dq:
      case S::doctype_system_id_sq: {
        const bool is_public = state_ == S::doctype_public_id_dq || state_ == S::doctype_public_id_sq;
        const int quote = state_ == S::doctype_public_id_dq || state_ == S::doctype_system_id_dq ? '"' : '\'';
        auto& id = is_public ? *doctype_.public_id : *doctype_.system_id;
        int c = next();
        if (c == quote) {
          state_ = is_public ? S::after_doctype_public_id : S::after_doctype_system_id;
        } else if (c == 0) {
          id.append(kReplacement);
        } else if (c == '>' || c == kEof) {
          // A ">" ends the doctype even inside the quotes; what was read of the identifier so far
          // is kept.
          end_doctype_quirks();
        } else {
          id.push_back(static_cast<char>(c));
        }
        break;
      }
      case S::after_doctype_public_id:
      case S::between_doctype_ids: {
        int c = next();
        if (is_space(c)) {
          state_ = S::between_doctype_ids;
        } else if (c == '>') {
          end_doctype();
        } else if (c == '"' || c == '\'') {
          // A system identifier may follow the public one with or without a blank, as both states
          // share this branch.
          doctype_.system_id.emplace();
          state_ = c == '"' ? S::doctype_system_id_dq : S::doctype_system_id_sq;
        } else if (c == kEof) {
          end_doctype_quirks();
        } else {
          doctype_.force_quirks = true;
          reconsume(c);
          state_ = S::bogus_doctype;
        }
        break;
      }
      case S::after_doctype_system_id: {
        int c = next();
        if (is_space(c)) break;
        if (c == '>') {
          end_doctype();
        } else if (c == kEof) {
          end_doctype_quirks();
        } else {
          reconsume(c);
          // Unlike the other ways into the bogus state, this one leaves `force_quirks` alone: both
          // parts of the doctype were already read well.
          state_ = S::bogus_doctype;
        }
        break;
      }
      case S::bogus_doctype: {
        int c = next();
        // Everything up to the ">" is skipped, and the doctype goes out with the quirks flag as
        // the earlier state left it.
        if (c == '>' || c == kEof) {
          end_doctype();
        }
        break;
      }
      case S::cdata_section: {
        emit_run(kCdataStops);
        int c = next();
        if (c == ']') {
          state_ = S::cdata_section_bracket;
        } else if (c == 0) {
          // The length is given explicitly, as a view made from the literal alone would end before
          // the NUL.
          emit(std::string_view("\0", 1));
        } else {
          sink_.on_end_of_file();
          return;
        }
        break;
      }
      case S::cdata_section_bracket: {
        int c = next();
        if (c == ']') {
          state_ = S::cdata_section_end;
        } else {
          emit(']');
          reconsume(c);
          state_ = S::cdata_section;
        }
        break;
      }
      case S::cdata_section_end: {
        int c = next();
        if (c == ']') {
          // Only the last two brackets can belong to the end mark, so each further one releases
          // one as text: "]]]>" gives "]" and ends the section.
          emit(']');
        } else if (c == '>') {
          state_ = S::data;
        } else {
          emit("]]");
          reconsume(c);
          state_ = S::cdata_section;
        }
        break;
      }
      case S::char_ref: {
        int c = next();
        if (is_alnum(c)) {
          reconsume(c);
          named_char_ref();
        } else if (c == '#') {
          // Keeps the reference as written, so that it can be given back if no digit follows.
          temp_ = "&#";
          state_ = S::numeric_char_ref;
        } else {
          // An ampersand before a blank, a tag or the end is itself; the byte behind it is left
          // for the state that met the ampersand.
          flush("&");
          reconsume(c);
          state_ = return_state_;
        }
        break;
      }
      case S::ambiguous_ampersand: {
        // Starts at the first character after the ampersand. The run has no length limit here, and
        // a semicolon behind it is left to the return state as ordinary text.
        const char* start = p_;
        while (p_ < end_ && is_alnum(static_cast<unsigned char>(*p_))) ++p_;
        if (p_ > start) flush(std::string_view(start, static_cast<std::size_t>(p_ - start)));
        state_ = return_state_;
        break;
      }
      case S::numeric_char_ref: {
        code_ = 0;
        int c = next();
        if (c == 'x' || c == 'X') {
          temp_.push_back(static_cast<char>(c));
          state_ = S::hex_char_ref_start;
        } else {
          reconsume(c);
          state_ = S::decimal_char_ref_start;
        }
        break;
      }
      case S::hex_char_ref_start:
      case S::decimal_char_ref_start: {
        const bool hex = state_ == S::hex_char_ref_start;
        int c = next();
        // This state only looks ahead: the first digit is read by the next one. "&#x;" has none,
        // so "&#x" is written out and the semicolon follows as text.
        reconsume(c);
        if (hex ? is_hex(c) : is_digit(c)) {
          state_ = hex ? S::hex_char_ref : S::decimal_char_ref;
        } else {
          flush(temp_);
          state_ = return_state_;
        }
        break;
      }
      case S::hex_char_ref:
      case S::decimal_char_ref: {
        // `code_` is multiplied only while at most 0x10FFFF, so it reaches at most 0x10FFFF * 16 +
        // 15 = 0x10FFFFFF and fits 32 bits. "&#x41;" gives 4, then 4 * 16 + 1 = 65.
        const bool hex = state_ == S::hex_char_ref;
        int c;
        while ((c = next()) != kEof && (hex ? is_hex(c) : is_digit(c))) {
          const std::uint32_t digit = is_digit(c) ? c - '0' : (lower(c) - 'a' + 10);
          // Saturate: anything past U+10FFFF becomes U+FFFD all the same.
          if (code_ <= 0x10FFFF) code_ = code_ * (hex ? 16 : 10) + digit;
        }
        // A semicolon belongs to the reference and is swallowed; any other byte, which may start a
        // tag or end the value, must be read again.
        if (c != ';') reconsume(c);
        numeric_char_ref_end();
        break;
      }
    }
  }
}

}  // namespace

void tokenize(std::string_view input, TokenSink& sink, const TokenizerOptions& options) {
  // Taken off first, as it would otherwise reach the sink as character data at the top of the
  // page.
  if (options.discard_bom && input.starts_with("\xEF\xBB\xBF")) input.remove_prefix(3);
  // Newlines are normalised before tokenizing; most pages have no CR at all and are read in place.
  std::string normalised;
  if (std::memchr(input.data(), '\r', input.size()) != nullptr) {
    normalised.reserve(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
      if (input[i] == '\r') {
        normalised.push_back('\n');
        // A CR LF pair counts as one line end, a lone CR as one too: "a\r\n\rb" becomes "a\n\nb".
        if (i + 1 < input.size() && input[i + 1] == '\n') ++i;
      } else {
        normalised.push_back(input[i]);
      }
    }
    // `normalised` lives until this function returns, and so longer than the run below. The sink
    // may be given views into it, which end with this call.
    input = normalised;
  }
  Tokenizer(input, sink, options).run();
}

// The name goes without the ampersand and with its semicolon if it has one. The match is exact:
// the shorter forms that `named_char_ref` tries are not tried here.
std::optional<std::string_view> named_character_reference(std::string_view name) {
  if (const auto* e = find_entity(name)) return e->value;
  return std::nullopt;
}

// Counts table entries, so a name listed both with and without its semicolon counts twice.
std::size_t named_character_reference_count() { return std::size(kNamedEntities); }

}  // namespace keldo::html
