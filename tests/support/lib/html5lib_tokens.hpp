// The tokenizer's output in the token format of the html5lib conformance files, shared by the conformance test
// and the `html_tokens` adapter program.
//
// The conformance files describe the input stream as JavaScript strings, which may hold lone surrogates. They
// travel through the tokenizer as generalized UTF-8 (a surrogate as its three-byte form): every decision of
// the tokenizer is taken on ASCII, so such bytes pass through untouched and come back out as written.
// Header-only, so that both users link nothing beyond the html layer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"
#include "html/tokenizer.hpp"

namespace keldo::test::html5lib {

// The state names of the files' "initialStates".
inline std::optional<html::TokenizerState> state_named(std::string_view name) {
  using html::TokenizerState;
  if (name == "Data state") return TokenizerState::data;
  if (name == "PLAINTEXT state") return TokenizerState::plaintext;
  if (name == "RCDATA state") return TokenizerState::rcdata;
  if (name == "RAWTEXT state") return TokenizerState::rawtext;
  if (name == "Script data state") return TokenizerState::script_data;
  if (name == "CDATA section state") return TokenizerState::cdata_section;
  return std::nullopt;
}

// Appends `cp` as UTF-8, a surrogate as its three-byte form.
inline void append_code_point(std::string& out, std::uint32_t cp) {
  if (cp >= 0xD800 && cp <= 0xDFFF) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    base::append_utf8(out, cp);
  }
}

// The second round of unescaping of "doubleEscaped" cases: each \uHHHH becomes its code point; a surrogate
// pair becomes one supplementary character, a lone surrogate stays a lone surrogate.
inline std::string unescape(std::string_view text) {
  auto hex4 = [&](std::size_t at, std::uint32_t& out) {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return false;
    out = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
      const char c = text[i];
      int digit = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
      if (digit < 0) return false;
      out = out * 16 + static_cast<std::uint32_t>(digit);
    }
    return true;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    std::uint32_t cp = 0;
    if (!hex4(i, cp)) {
      out.push_back(text[i++]);
      continue;
    }
    i += 6;
    std::uint32_t low = 0;
    if (cp >= 0xD800 && cp <= 0xDBFF && hex4(i, low) && low >= 0xDC00 && low <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      i += 6;
    }
    append_code_point(out, cp);
  }
  return out;
}

// Every string inside `value` unescaped as above.
inline void unescape_strings(base::json::Value& value) {
  if (const std::string* s = value.as_string()) {
    value = base::json::Value(unescape(*s));
  } else if (auto* array = value.as_array()) {
    for (auto& v : *array) unescape_strings(v);
  } else if (auto* object = value.as_object()) {
    base::json::Object renamed;
    for (auto& [key, v] : *object) {
      unescape_strings(v);
      renamed.push_back(unescape(key), std::move(v));
    }
    value = base::json::Value(std::move(renamed));
  }
}

// Collects the tokens of one run; adjacent character tokens are merged, as the files write them.
class Collector final : public html::TokenSink {
 public:
  std::optional<html::TokenizerState> on_tag(const html::Tag& tag) override {
    flush();
    base::json::Array token;
    token.emplace_back(tag.end_tag ? "EndTag" : "StartTag");
    token.emplace_back(tag.name);
    if (!tag.end_tag) {
      base::json::Object attributes;
      for (const auto& a : tag.attributes) attributes.push_back(a.name, base::json::Value(a.value));
      token.emplace_back(std::move(attributes));
      if (tag.self_closing) token.emplace_back(true);
    }
    tokens_.emplace_back(std::move(token));
    return std::nullopt;
  }
  void on_characters(std::string_view text) override { pending_.append(text); }
  void on_null_character() override { pending_.push_back('\0'); }
  void on_comment(std::string_view data) override {
    flush();
    tokens_.emplace_back(base::json::Array{"Comment", base::json::Value(data)});
  }
  void on_doctype(const html::Doctype& d) override {
    flush();
    auto optional_text = [](const std::optional<std::string>& s) {
      return s ? base::json::Value(*s) : base::json::Value(nullptr);
    };
    tokens_.emplace_back(base::json::Array{"DOCTYPE", optional_text(d.name), optional_text(d.public_id),
                                           optional_text(d.system_id), !d.force_quirks});
  }
  void on_end_of_file() override { flush(); }

  base::json::Value take() { return base::json::Value(std::move(tokens_)); }

 private:
  void flush() {
    if (pending_.empty()) return;
    tokens_.emplace_back(base::json::Array{"Character", base::json::Value(std::move(pending_))});
    pending_.clear();
  }

  base::json::Array tokens_;
  std::string pending_;
};

struct Case {
  std::string input;  // the input stream, already unescaped for "doubleEscaped" cases
  html::TokenizerState initial_state = html::TokenizerState::data;
  std::optional<std::string> last_start_tag;
};

// The tokens of one case as a JSON array. The files' input is an already decoded stream, so a leading
// U+FEFF is a character like any other here.
inline base::json::Value run(const Case& c) {
  html::TokenizerOptions options;
  options.discard_bom = false;
  options.initial_state = c.initial_state;
  options.last_start_tag = c.last_start_tag;
  Collector collector;
  html::tokenize(c.input, collector, options);
  return collector.take();
}

// A JSON string literal of generalized UTF-8 text: surrogates written as \uHHHH escapes, so that the output is
// valid JSON whatever the tokens hold.
inline void append_json_string(std::string& out, std::string_view text) {
  std::string plain;
  auto flush_plain = [&] {
    if (plain.empty()) return;
    std::string quoted;
    base::json::append_string(quoted, plain);
    out.append(quoted, 1, quoted.size() - 2);
    plain.clear();
  };
  out.push_back('"');
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 == 0xED && i + 2 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0xA0) {
      const std::uint32_t cp = 0xD000 | ((static_cast<unsigned char>(text[i + 1]) & 0x3F) << 6) |
                               (static_cast<unsigned char>(text[i + 2]) & 0x3F);
      flush_plain();
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(cp >> shift) & 0xF]);
      i += 2;
    } else {
      plain.push_back(text[i]);
    }
  }
  flush_plain();
  out.push_back('"');
}

inline void append_json(std::string& out, const base::json::Value& v) {
  if (const std::string* s = v.as_string()) {
    append_json_string(out, *s);
  } else if (const auto* array = v.as_array()) {
    out.push_back('[');
    for (std::size_t i = 0; i < array->size(); ++i) {
      if (i) out.push_back(',');
      append_json(out, (*array)[i]);
    }
    out.push_back(']');
  } else if (const auto* object = v.as_object()) {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, value] : *object) {
      if (!first) out.push_back(',');
      first = false;
      append_json_string(out, key);
      out.push_back(':');
      append_json(out, value);
    }
    out.push_back('}');
  } else {
    out += base::json::write_compact(v);
  }
}

// Sorts the attribute objects so that two token lists compare equal whatever order their attributes have.
inline void sort_attributes(base::json::Value& tokens) {
  if (auto* list = tokens.as_array())
    for (auto& token : *list)
      if (auto* fields = token.as_array(); fields && fields->size() >= 3)
        if (auto* attributes = (*fields)[2].as_object()) attributes->sort_keys();
}

}  // namespace keldo::test::html5lib
