// Our minisign verifier judged beside Debian's minisign, over signatures the tool makes at test time.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/digest.hpp"
#include "release_signing.hpp"
#include "temp_dir.hpp"
#include "updater/minisign.hpp"

namespace fs = std::filesystem;
using namespace keldo::updater;

namespace {

// Reads in binary mode so that no byte is translated. A file that can't be opened gives an empty
// string, because the iterator over a failed stream is at its end from the start.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes; }

// Splits at '\n' only, so the '\r' of a CRLF file stays on its line. A final line feed opens no
// empty last line: "a\nb\n" gives {"a", "b"}, and an empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t lf = text.find('\n', start);
    // On a last line without a line feed, lf is npos. The count npos - start is then still larger
    // than what is left, and substr clips it to the end of the text.
    out.push_back(text.substr(start, lf - start));
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  return out;
}

// The ending goes after every line, the last one too, so join(lines_of(text)) restores a text that
// ends in a line feed, and "\r\n" turns the same lines into their CRLF form.
std::string join(const std::vector<std::string>& lines, const char* end = "\n") {
  std::string out;
  for (const auto& l : lines) out += l + end;
  return out;
}

// The signature line with its bytes [from, from + n) changed.
std::string edit_signature_line(const std::string& signature_file, std::size_t from, std::size_t n) {
  // The base64 signature is the second line of the file, after the untrusted comment. Offsets
  // count decoded bytes, not base64 characters.
  auto lines = lines_of(signature_file);
  std::string bytes = keldo::base::base64_decode(lines[1]).value();
  // XOR with a non-zero mask is certain to change each chosen byte. The length stays the same, so
  // the edited line is still well-formed base64 of the right size and only its content can be
  // refused.
  for (std::size_t i = from; i < from + n; ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0x5a);
  lines[1] = keldo::base::base64_encode(bytes);
  return join(lines);
}

class Minisign : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and GoogleTest then leaves out the test body, so no test runs
    // with key, payload and bytes unset.
    if (keldo::test::minisign_program().empty()) GTEST_SKIP() << "minisign is not installed";
    key = keldo::test::make_signing_key(dir.path() / "keys");
    payload = dir.path() / "setup.exe";
    bytes = std::string(100000, '\0');
    // The cast keeps the low eight bits: byte 0 is 3, byte 1 is 10, byte 36 is 255 and byte 37
    // wraps to 6. As 7 is odd, the pattern runs through all 256 values before it repeats.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 3);
    // The file and the string must hold the same content: the tool signs the file, while our
    // verifier is handed the string.
    write(payload, bytes);
  }

  // Decodes the configured form on each call, so the verdicts below also depend on that decoding
  // and not on a key built by hand.
  MinisignPublicKey public_key() const { return decode_configured_public_key(key.configured).value(); }

  keldo::test::TempDir dir;
  keldo::test::SigningKey key;
  fs::path payload;
  std::string bytes;
};

// Each row pins our exact error text and, where tool is set, the reference tool's answer to the
// same bytes. The two part over the version: the tool accepts a correctly signed comment whatever
// version it names, while ours also compares that version with the one asked for.
TEST_F(Minisign, VerdictsBesideTheReferenceTool) {
  const std::string comment = "timestamp:1\tfile:setup.exe\tversion:0.6.42";
  const std::string valid = keldo::test::sign_file(key, payload, comment);
  const auto other_key = keldo::test::make_signing_key(dir.path() / "other", "other");
  std::string edited_comment = valid;
  // Both strings are 14 characters long, so one digit changes and the signature line stays as it
  // was. What fails is the second signature, which covers the trusted comment.
  edited_comment.replace(edited_comment.find("version:0.6.42"), 14, "version:0.6.43");
  std::string flipped = bytes;
  // One bit of a copy is turned; bytes must stay the signed content for the other rows.
  flipped[5000] = static_cast<char>(flipped[5000] ^ 1);

  struct Case {
    const char* what;
    std::string signature;
    std::string payload;
    std::optional<std::string> version;
    const char* error;       // nullptr: accepted
    std::optional<bool> tool;  // minisign -V -H's verdict where it applies
  };
  // A decoded signature is two tag bytes, eight key id bytes and 64 signature bytes. Editing (2,
  // 8) therefore replaces the whole key id, and (20, 4) lands inside the signature itself. The key
  // id is judged first: a file signed by another key is reported as an id mismatch, not as a bad
  // signature.
  const std::vector<Case> cases = {
      {"valid", valid, bytes, "0.6.42", nullptr, true},
      {"valid with CRLF lines", join(lines_of(valid), "\r\n"), bytes, "0.6.42", nullptr, std::nullopt},
      {"valid, no version asked", valid, bytes, std::nullopt, nullptr, true},
      {"trusted comment without version", keldo::test::sign_file(key, payload, "timestamp:1\tfile:setup.exe"), bytes,
       "0.6.42", "signed version does not match the release version", true},
      {"another signed version", valid, bytes, "0.6.40", "signed version does not match the release version", true},
      {"two version fields", keldo::test::sign_file(key, payload, "version:0.6.42\tversion:0.6.42"), bytes, "0.6.42",
       "signed version does not match the release version", true},
      {"version as a prefix", keldo::test::sign_file(key, payload, "version:0.6.42-rc.1"), bytes, "0.6.42",
       "signed version does not match the release version", true},
      {"another key", keldo::test::sign_file(other_key, payload, comment), bytes, "0.6.42",
       "minisign signature key id does not match the update key", false},
      {"edited trusted comment", edited_comment, bytes, "0.6.42",
       "minisign trusted comment signature does not verify", false},
      {"edited key id", edit_signature_line(valid, 2, 8), bytes, "0.6.42",
       "minisign signature key id does not match the update key", false},
      {"edited signature", edit_signature_line(valid, 20, 4), bytes, "0.6.42", "minisign signature does not verify",
       false},
      {"flipped payload", valid, flipped, "0.6.42", "minisign signature does not verify", false},
      {"cut payload", valid, bytes.substr(0, bytes.size() - 1), "0.6.42", "minisign signature does not verify", false},
      {"three lines", [&] {
         auto l = lines_of(valid);
         // Drops the fourth line, the signature over the trusted comment, and leaves the rest
         // valid.
         l.resize(3);
         return join(l);
       }(), bytes, "0.6.42",
       "minisign signature is malformed", false},
      {"a fifth line", valid + "extra\n", bytes, "0.6.42", "minisign signature is malformed", std::nullopt},
      {"no trusted comment prefix", [&] {
         auto l = lines_of(valid);
         // "trusted comment: " has 17 characters, so the comment's text is kept and only its
         // prefix changes.
         l[2] = "comment: " + l[2].substr(17);
         return join(l);
       }(), bytes, "0.6.42", "minisign signature is malformed", false},
      {"empty", "", bytes, "0.6.42", "minisign signature is malformed", false},
  };
  for (const Case& c : cases) {
    auto verdict = verify_minisign(public_key(), c.signature, c.payload, c.version);
    if (c.error == nullptr) {
      // The streamed text is evaluated only when the expectation fails, so error() isn't called on
      // a verdict that holds a value.
      EXPECT_TRUE(verdict.has_value()) << c.what << ": " << verdict.error().internal;
    } else {
      // Has to be an ASSERT: the next line calls error(), which needs a verdict that failed.
      ASSERT_FALSE(verdict.has_value()) << c.what;
      EXPECT_EQ(verdict.error().internal, c.error) << c.what;
    }
    // Rows with nullopt are judged by our verifier alone.
    if (c.tool) {
      const fs::path checked = dir.path() / "checked.bin";
      // One file serves all the rows. write truncates it, so a shorter payload keeps no tail from
      // the row before.
      write(checked, c.payload);
      EXPECT_EQ(keldo::test::minisign_accepts(key.public_file, checked, c.signature, true), *c.tool) << c.what;
    }
  }
}

// The last argument of sign_file asks for a legacy signature here. The tool takes it unless
// prehashing is demanded, whereas our verifier has no such switch and refuses it outright.
TEST_F(Minisign, LegacySignaturesPassTheToolOnlyWithoutPrehashAndNeverPassUs) {
  const std::string legacy = keldo::test::sign_file(key, payload, "version:0.6.42", true);
  EXPECT_TRUE(keldo::test::minisign_accepts(key.public_file, payload, legacy, false));
  EXPECT_FALSE(keldo::test::minisign_accepts(key.public_file, payload, legacy, true));
  // Key, payload and version are all the right ones, so the refusal can only come from the
  // signature's legacy form.
  EXPECT_EQ(verify_minisign(public_key(), legacy, bytes, "0.6.42").error().internal,
            "legacy minisign signatures are not accepted");
}

TEST_F(Minisign, ConfiguredKeysDecodeToFilesTheToolTakes) {
  // The configured text is the public-key file itself in base64: decoded, minisign verifies with it.
  const fs::path decoded = dir.path() / "decoded.pub";
  write(decoded, keldo::base::base64_decode(key.configured).value());
  const std::string valid = keldo::test::sign_file(key, payload, "version:1.0.0");
  EXPECT_TRUE(keldo::test::minisign_accepts(decoded, payload, valid, true));
  // A comment line of any length is read and never trusted.
  const std::string long_comment = "untrusted comment: " + std::string(300, 'c') + "\n" + lines_of(read(key.public_file))[1];
  // The text stops right after the key, since lines_of drops line feeds, so the last line is also
  // shown to need no terminator.
  EXPECT_TRUE(parse_minisign_public_key(long_comment).has_value());

  struct Case {
    std::string text;
    bool ok;
  };
  const auto key_line = lines_of(read(key.public_file))[1];
  auto key_bytes = keldo::base::base64_decode(key_line).value();
  std::string wrong_tag = key_bytes;
  // Public keys carry the tag "Ed". This makes it "ED", the tag of prehashed signatures, and
  // leaves id and key intact.
  wrong_tag[1] = 'D';
  // A key is 42 bytes: two of tag, eight of id and 32 of key, so substr(0, 41) is one byte short.
  // The refused rows also show that the comment line can't be left out and that nothing may follow
  // the key line.
  const Case cases[] = {
      {read(key.public_file), true},
      {key_line, false},
      {"c\n" + key_line + "\nextra\n", false},
      {"c\n" + keldo::base::base64_encode(key_bytes.substr(0, 41)) + "\n", false},
      {"c\n" + keldo::base::base64_encode(wrong_tag) + "\n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_minisign_public_key(c.text).has_value(), c.ok) << c.text;
}

}  // namespace
