/*
 * Feeds short inputs to the tokenizer and compares a flat text rendering of what it reports. The
 * tokens helper runs one input through a fresh TextSink, whose callbacks append to a single
 * string, so one comparison checks both the content and the order of the tokens. The sink also
 * steers the tokenizer through the state its tag callback returns. The last test instead runs a
 * separate program through the shell, with temporary files as its input and output.
 */
#include "html/tokenizer.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <unistd.h>

namespace keldo::html {
namespace {

class TextSink final : public TokenSink {
 public:
  std::string out;
  std::optional<TokenizerState> on_tag(const Tag& tag) override {
    out += tag.end_tag ? "</" : "<";
    out += tag.name;
    for (const auto& a : tag.attributes) out += " " + a.name + "=" + a.value;
    out += tag.self_closing ? "/>" : ">";
    // Only a start tag named x asks for another state; its end tag and other names leave the
    // choice to the tokenizer.
    return !tag.end_tag && tag.name == "x" ? std::optional(TokenizerState::rawtext) : std::nullopt;
  }
  // Text is joined without a separator, so the tests do not depend on how the tokenizer splits it
  // into calls.
  void on_characters(std::string_view text) override { out += text; }
  void on_null_character() override { out += "{NUL}"; }
  void on_comment(std::string_view data) override { out += "{!" + std::string(data) + "}"; }
  void on_end_of_file() override { out += "{EOF}"; }
};

std::string tokens(std::string_view input, const TokenizerOptions& options = {}) {
  TextSink sink;
  tokenize(input, sink, options);
  return sink.out;
}

TEST(Tokenizer, DefaultsDropTheByteOrderMarkAndNormaliseLineEnds) {
  // The literal is split because the hex escape would otherwise take the "a" as a further digit.
  // The pair \r\n becomes one line feed, while \r\r becomes two.
  EXPECT_EQ(tokens("\xEF\xBB\xBF" "a\r\nb\r\rc"), "a\nb\n\nc{EOF}");
  TokenizerOptions keep;
  keep.discard_bom = false;
  EXPECT_EQ(tokens("\xEF\xBB\xBF" "a", keep), "\xEF\xBB\xBF" "a{EOF}");
  // Only a leading mark is dropped.
  EXPECT_EQ(tokens("a\xEF\xBB\xBF"), "a\xEF\xBB\xBF{EOF}");
}

TEST(Tokenizer, TheSinkChoosesTheStateAfterAStartTag) {
  // Tags and raw text render alike, so the references tell the states apart: &amp; stays as
  // written inside x and becomes & once </x> has ended the raw text.
  EXPECT_EQ(tokens("<x><b>&amp;</y></x><b>&amp;"), "<x><b>&amp;</y></x><b>&{EOF}");
  TokenizerOptions raw;
  raw.initial_state = TokenizerState::rawtext;
  // Raw text ends only at an end tag named like the last start tag. This input has no start tag,
  // so the option supplies the name.
  raw.last_start_tag = "style";
  EXPECT_EQ(tokens("a<b></style>c", raw), "a<b></style>c{EOF}");
}

TEST(Tokenizer, NonAsciiBytesPassThroughUnchanged) {
  // Well-formed and broken sequences alike: the algorithm decides on ASCII only.
  EXPECT_EQ(tokens("<p t=\xC3\xA9>\xE2\x82\xAC\xFF\x80</p>"), "<p t=\xC3\xA9>\xE2\x82\xAC\xFF\x80</p>{EOF}");
}

TEST(Tokenizer, ManyRepeatedAttributesKeepTheFirstOfEachName) {
  std::string tag = "<a";
  // Each name comes four times: n7 has the values 7, 57, 107 and 157, and only n7=7 is expected to
  // stay.
  for (int i = 0; i < 200; ++i) tag += " n" + std::to_string(i % 50) + "=" + std::to_string(i);
  tag += ">";
  std::string expected = "<a";
  for (int i = 0; i < 50; ++i) expected += " n" + std::to_string(i) + "=" + std::to_string(i);
  EXPECT_EQ(tokens(tag), expected + ">{EOF}");
}

TEST(Tokenizer, NamedReferenceTableIsComplete) {
  EXPECT_EQ(named_character_reference_count(), 2231u);
  EXPECT_EQ(named_character_reference("amp"), "&");
  EXPECT_EQ(named_character_reference("CounterClockwiseContourIntegral;"), "\xE2\x88\xB3");
  // One name can stand for two code points, here U+2242 followed by the combining U+0338.
  EXPECT_EQ(named_character_reference("NotEqualTilde;"), "\xE2\x89\x82\xCC\xB8");
  // The whole name must match, case included: neither a known prefix nor another capitalisation is
  // enough.
  EXPECT_EQ(named_character_reference("amp;x"), std::nullopt);
  EXPECT_EQ(named_character_reference("Amp"), std::nullopt);
}

// The adapter program prints the html5lib token format; the conformance test runs the same code in-process.
TEST(HtmlTokensProgram, PrintsOneCaseAsATokenArray) {
  const std::filesystem::path program = std::filesystem::path(KELDO_BINARY_DIR) / "tests/support/html_tokens";
  if (!std::filesystem::exists(program)) GTEST_SKIP() << program << " is not built";
  const auto dir = std::filesystem::path(::testing::TempDir());
  // The process id keeps test processes running at the same time from sharing files.
  const std::string tag = std::to_string(::getpid());
  const auto in = dir / ("html_tokens_case_" + tag + ".json");
  const auto out = dir / ("html_tokens_out_" + tag + ".json");
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // program reads it.
  std::ofstream(in) << R"({"input":"<A b=1 B=2 c=&amp; />x\\uD800&lt;<!--y-->","doubleEscaped":true,)"
                    << R"("initialState":"Data state"})";
  const std::string command = program.string() + " < " + in.string() + " > " + out.string();
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream result(out);
  const std::string printed{std::istreambuf_iterator<char>(result), std::istreambuf_iterator<char>()};
  EXPECT_EQ(printed, R"([["StartTag","a",{"b":"1","c":"&"},true],["Character","x\uD800<"],["Comment","y"]])" "\n");
  std::filesystem::remove(in);
  std::filesystem::remove(out);
}

}  // namespace
}  // namespace keldo::html
