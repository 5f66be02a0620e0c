/*
 * Checks package verification against signatures made with the minisign tool and against altered
 * copies of them. The tests work on the signature file's four lines, counted from 0: untrusted
 * comment, signature, trusted comment, global signature. A test changes one line, encodes the
 * whole text as base64 again and hands it to verify_package, which returns success or a message.
 * The tests of the parsers pass the plain text instead, without the outer base64 layer. One tool
 * object with two keys serves the whole suite.
 */
#include "tray/updater/minisign.h"

#include <gtest/gtest.h>

#include "tests/tray/updater/support.h"

namespace cinevo::updater::minisign {
namespace {

using updater::test::base64;

// Replaces line `n` (from 0) of a signature file's text.
std::string with_line(const std::string& text, std::size_t n, const std::string& line) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // A final newline adds no empty line, because the loop ends once start reaches the end of the
  // text. The output ends each line with a newline, whether or not the input did.
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // at() throws if the text has no such line, so a wrong index cannot pass unnoticed as an
  // unchanged file.
  lines.at(n) = line;
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Gives line n, counted from 0, without its newline. The text must have that many lines.
std::string line(const std::string& text, std::size_t n) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < n; ++i) start = text.find('\n', start) + 1;
  return text.substr(start, text.find('\n', start) - start);
}

// Keeps one tool object for all tests of the suite, so its keys are shared and a signature from
// one call can be set against another by the same key.
class MinisignTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tool_ = new updater::test::Minisign; }
  static void TearDownTestSuite() {
    delete tool_;
    tool_ = nullptr;
  }
  static updater::test::Minisign* tool_;
};
updater::test::Minisign* MinisignTest::tool_ = nullptr;

TEST_F(MinisignTest, VerifiesSignaturesMadeByTheTool) {
  const std::string data = "package bytes\x00\x01\xff and more";
  const std::string prehashed = tool_->sign(tool_->key(), data);
  // The last argument asks for the legacy form, which signs the package bytes themselves instead
  // of their hash.
  const std::string legacy = tool_->sign(tool_->key(), data, true);
  const std::string other = tool_->sign(tool_->other_key(), data);
  const std::string pub = tool_->key().pub_base64;
  const std::string sig = base64(prehashed);

  // The global signature of another signature by the same key.
  const std::string second = tool_->sign(tool_->key(), data, false, "another comment");
  const std::string foreign_global = with_line(prehashed, 3, line(second, 3));

  // An algorithm the format does not know, with a consistent encoding.
  std::string raw = *decode_base64(line(prehashed, 1));
  // The first two bytes name the algorithm. Key id and signature bytes stay intact, so nothing but
  // the algorithm can be the reason for refusal.
  raw[0] = 'X';
  raw[1] = 'Y';
  const std::string unknown_algorithm = with_line(prehashed, 1, base64(raw));

  std::string crlf;
  for (char c : prehashed) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);

  const std::string different_key =
      "The signature was created with a different key than the one provided";
  const std::string mismatch = "The signature verification failed";
  const std::string malformed = "Invalid encoding in minisign data";

  struct Case {
    const char* name;
    std::string pubkey;
    std::string signature;
    std::string data;
    std::string error;  // empty: valid
  };
  // The key is compared before the bytes: with another key and changed data, the message is still
  // about the key. A line break inside the outer base64 text is accepted. The shortened signature
  // line keeps 40 characters, which is valid base64 for 30 bytes, so it fails on its length, as
  // the format needs 74: 2 for the algorithm, 8 for the key id and 64 for the signature.
  const std::vector<Case> cases = {
      {"prehashed", pub, sig, data, ""},
      {"legacy", pub, base64(legacy), data, ""},
      {"empty package", pub, base64(tool_->sign(tool_->key(), "")), "", ""},
      {"CRLF line endings", pub, base64(crlf), data, ""},
      {"signature base64 wrapped over lines", pub, sig.substr(0, 60) + "\n" + sig.substr(60), data, ""},
      {"another key", pub, base64(other), data, different_key},
      {"another key, other bytes too", pub, base64(other), data + "x", different_key},
      {"tampered bytes", pub, sig, data.substr(0, data.size() - 1) + "X", mismatch},
      {"tampered bytes, legacy", pub, base64(legacy), data + " ", mismatch},
      {"tampered trusted comment", pub,
       base64(with_line(prehashed, 2, "trusted comment: timestamp:1\tfile:evil")), data, mismatch},
      {"global signature of another comment", pub, base64(foreign_global), data, mismatch},
      {"unknown algorithm", pub, base64(unknown_algorithm), data, "Unexpected signature algorithm"},
      {"signature file missing a line", pub, base64(with_line(prehashed, 3, "")), data, malformed},
      {"signature line not base64", pub, base64(with_line(prehashed, 1, "RUQ!!!")), data, malformed},
      {"signature line too short", pub, base64(with_line(prehashed, 1, line(prehashed, 1).substr(0, 40))),
       data, malformed},
      {"no untrusted comment", pub, base64(with_line(prehashed, 0, "comment: x")), data, malformed},
      {"no trusted comment prefix", pub, base64(with_line(prehashed, 2, "timestamp:1")), data,
       malformed},
      {"signature of plain text", pub, base64("hello"), data, malformed},
      {"public key of plain text", base64("hello\nworld\n"), sig, data, malformed},
      {"public key line cut", base64(with_line(tool_->key().pub_text, 1, "RWQ")), sig, data, malformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto st = verify_package(c.pubkey, c.signature, c.data);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error();
    } else {
      ASSERT_FALSE(st);
      // The full message is compared, so a refusal for the wrong reason fails the row too.
      EXPECT_EQ(st.error(), c.error);
    }
  }
}

// A comment's trailing spaces and tabs are part of what is signed, as the tool reads them.
TEST_F(MinisignTest, TrustedCommentsKeepTheirTrailingBlanks) {
  const std::string data = "release bytes";
  const std::string pub = tool_->key().pub_base64;
  for (const std::string comment : {"release 2.1.0 ", "release 2.1.0\t", "ends in both \t "}) {
    SCOPED_TRACE(comment);
    const std::string sig = tool_->sign(tool_->key(), data, false, comment);
    // The tool itself accepts the signature.
    cinevo::test::TempDir dir;
    updater::test::write_text(dir.path() / "pkg", data);
    updater::test::write_text(dir.path() / "pkg.minisig", sig);
    // Without a signature path, minisign looks for the package's name plus .minisig, hence the two
    // file names above.
    EXPECT_NO_THROW(updater::test::run("minisign -V -q -p '" + tool_->key().pub.string() +
                                       "' -m '" + (dir.path() / "pkg").string() + "'"));
    const auto st = verify_package(pub, base64(sig), data);
    EXPECT_TRUE(st) << st.error();
    auto parsed = parse_signature(sig);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->trusted_comment, comment);
    std::string crlf;
    for (char c : sig) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    // Only the carriage return belongs to the line ending; the blanks before it must survive.
    EXPECT_TRUE(verify_package(pub, base64(crlf), data));
    // Without the blank the comment is not the signed one.
    std::string cut = comment;
    // Just the last character goes: "release 2.1.0 " becomes "release 2.1.0", and the mixed ending
    // keeps its space and tab.
    cut.pop_back();
    const auto tampered =
        verify_package(pub, base64(with_line(sig, 2, "trusted comment: " + cut)), data);
    ASSERT_FALSE(tampered);
    EXPECT_EQ(tampered.error(), "The signature verification failed");
  }
}

TEST_F(MinisignTest, NamesTheSignatureThatIsNotBase64) {
  const auto st = verify_package(tool_->key().pub_base64, "not*base64", "data");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(),
            "The signature `not*base64` is not valid base64 text. It must be the contents of the "
            "package's signature file, as a string.");
  // The raw signature file instead of its base64 text is the usual mistake.
  const auto raw = verify_package(tool_->key().pub_base64, tool_->sign(tool_->key(), "d"), "d");
  ASSERT_FALSE(raw);
  EXPECT_NE(raw.error().find("is not valid base64 text"), std::string::npos);

  // The signature is well formed here, so the message has to come from the key.
  const auto key = verify_package("%%%", base64(tool_->sign(tool_->key(), "d")), "d");
  ASSERT_FALSE(key);
  EXPECT_NE(key.error().find("public key is not valid base64 text"), std::string::npos);
}

TEST_F(MinisignTest, ParsesTheToolsFiles) {
  auto key = parse_public_key(tool_->key().pub_text);
  ASSERT_TRUE(key) << key.error();
  auto sig = parse_signature(tool_->sign(tool_->key(), "x", false, "my comment"));
  ASSERT_TRUE(sig) << sig.error();
  EXPECT_EQ(sig->algorithm, Algorithm::prehashed);
  EXPECT_EQ(sig->trusted_comment, "my comment");
  // This id ties a signature to its key; a difference here is what gets reported as a different
  // key.
  EXPECT_EQ(sig->key_id, key->key_id);
  auto legacy = parse_signature(tool_->sign(tool_->key(), "x", true));
  ASSERT_TRUE(legacy) << legacy.error();
  EXPECT_EQ(legacy->algorithm, Algorithm::legacy);
}

}  // namespace
}  // namespace cinevo::updater::minisign
