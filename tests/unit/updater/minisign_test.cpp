/*
 * Tests the minisign reader: public keys in every accepted form, the printed key id, signatures
 * made by the real minisign tool in both of its algorithms, and the exact error text for each kind
 * of broken key or signature file. One key pair is made for the whole suite by the support code.
 * Each test parses that pair's files, or signs the fixed data_ with it, through parse_public_key
 * and parse_signature, then checks verify's result or the error text.
 */
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "updater/minisign.hpp"
#include "support.hpp"

namespace selka::updater::minisign {
namespace {

using test::MinisignKey;

class Minisign : public ::testing::Test {
 protected:
  // Making the pair runs the external minisign program, so it is made once per suite and freed in
  // TearDownTestSuite; every test reads the same key_.
  static void SetUpTestSuite() { key_ = new MinisignKey("ms-key"); }
  static void TearDownTestSuite() {
    delete key_;
    key_ = nullptr;
  }
  static MinisignKey* key_;
  const std::vector<std::uint8_t> data_ = test::to_bytes("archive bytes\n");
};
MinisignKey* Minisign::key_ = nullptr;

// Splits on '\n' only: a final newline adds no empty element, and a '\r' stays at the end of its
// line. join_lines undoes it for text that ends in a newline, so a test can swap one line of a
// real file and rebuild it.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST_F(Minisign, AcceptsEveryFormOfTheConfiguredKey) {
  auto reference = parse_public_key(key_->public_key_base64());
  ASSERT_TRUE(reference) << reference.error();
  const std::string line = key_->public_key_line();
  // Every form must give the key id and key bytes of the whole-file reference: padded with blanks,
  // the key line alone as Base64 with or without its newline, the bare key line, and a file with
  // another comment and CRLF line ends.
  const std::string forms[] = {
      key_->public_key_base64(),
      "  " + key_->public_key_base64() + "\n",
      test::base64(line),
      test::base64(line + "\n"),
      line,
      test::base64("untrusted comment: minisign public key\r\n" + line + "\r\n"),
  };
  for (const auto& form : forms) {
    auto key = parse_public_key(form);
    ASSERT_TRUE(key) << form << ": " << key.error();
    EXPECT_EQ(key->key_id, reference->key_id);
    EXPECT_EQ(key->key, reference->key);
  }
}

TEST_F(Minisign, KeyIdPrintsAsMinisignPrintsIt) {
  auto key = parse_public_key(key_->public_key_base64());
  ASSERT_TRUE(key);
  // The comment line of the public-key file names the id.
  auto comment = lines_of(key_->public_key_file())[0];
  EXPECT_EQ(comment, "untrusted comment: minisign public key " + key_id_text(key->key_id));
}

TEST_F(Minisign, RefusesKeysThatDoNotDecode) {
  const std::string line = key_->public_key_line();
  struct Case {
    std::string text;
    std::string error;
  };
  // Each case breaks one decoding step. Cutting the key line to 41 characters leaves a length that
  // is not a multiple of four. "Ed12345678" decodes to only 10 bytes. "Xx" plus 40 bytes has the
  // right length but an unknown algorithm name.
  const Case cases[] = {
      {" \n", "invalid public key: empty"},
      {"not base64!", "invalid public key: not valid Base64"},
      {test::base64("untrusted comment: x\n"), "invalid public key: expected one key line after the comment line"},
      {test::base64("untrusted comment: x\n" + line + "\n" + line + "\n"),
       "invalid public key: expected one key line after the comment line"},
      {test::base64("untrusted comment: x\n" + line.substr(0, 41) + "\n"), "invalid public key: the key line is not valid Base64"},
      {test::base64("untrusted comment: x\n" + test::base64("Ed12345678") + "\n"),
       "invalid public key: the key line has the wrong length"},
      {test::base64("untrusted comment: x\n" + test::base64("Xx" + std::string(40, 'k')) + "\n"),
       "invalid public key: unsupported key algorithm"},
  };
  for (const auto& c : cases) {
    auto key = parse_public_key(c.text);
    ASSERT_FALSE(key) << c.text;
    EXPECT_EQ(key.error(), c.error) << c.text;
  }
}

TEST_F(Minisign, ReadsBothAlgorithmsOfTheRealTool) {
  auto key = parse_public_key(key_->public_key_base64());
  ASSERT_TRUE(key);
  for (bool legacy : {false, true}) {
    auto sig = parse_signature(key_->sign(data_, legacy, "made by the test"));
    ASSERT_TRUE(sig) << sig.error();
    EXPECT_EQ(sig->prehashed, !legacy);
    EXPECT_EQ(sig->trusted_comment, "made by the test");
    EXPECT_EQ(sig->key_id, key->key_id);
    EXPECT_TRUE(verify(*key, *sig, data_));
    // The algorithm name decides how the data is read: the other reading fails.
    auto swapped = *sig;
    swapped.prehashed = legacy;
    EXPECT_EQ(verify(*key, swapped, data_).error(), "signature verification failed");
  }
}

TEST_F(Minisign, RefusesMalformedSignatureFiles) {
  const auto good = lines_of(key_->sign(data_));
  ASSERT_EQ(good.size(), 4u);
  // Rebuilds the good signature with line i replaced: 0 is the untrusted comment, 1 the signature,
  // 2 the trusted comment, 3 the global signature.
  auto with = [&](std::size_t i, std::string line) {
    auto l = good;
    l[i] = std::move(line);
    return join_lines(l);
  };
  // blob("ED", 70) decodes to 72 bytes and fails on length, while blob("Ex", 72) has the accepted
  // 74 and fails on its algorithm. Dropping a character or adding "=" breaks the Base64, and 63
  // bytes is one short of a global signature.
  auto blob = [&](std::string_view alg, std::size_t len) { return test::base64(std::string(alg) + std::string(len, 'x')); };
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {join_lines({good[0], good[1], good[2]}), "invalid signature: expected four lines"},
      {join_lines({good[0], good[1], good[2], good[3], "extra"}), "invalid signature: expected four lines"},
      {with(0, "comment: x"), "invalid signature: the first line must start with \"untrusted comment: \""},
      {with(2, "trusted: x"), "invalid signature: the third line must start with \"trusted comment: \""},
      {with(1, good[1].substr(1)), "invalid signature: the signature line is not valid Base64"},
      {with(1, blob("ED", 70)), "invalid signature: the signature line has the wrong length"},
      {with(1, blob("Ex", 72)), "invalid signature: unsupported signature algorithm"},
      {with(3, good[3] + "="), "invalid signature: the global signature is not valid Base64"},
      {with(3, test::base64(std::string(63, 'g'))), "invalid signature: the global signature has the wrong length"},
  };
  for (const auto& c : cases) {
    auto sig = parse_signature(c.text);
    ASSERT_FALSE(sig) << c.text;
    EXPECT_EQ(sig.error(), c.error) << c.text;
  }
  // Line ends written on another system are read alike.
  std::string crlf;
  for (const auto& l : good) crlf += l + "\r\n";
  EXPECT_TRUE(parse_signature(crlf));
}

}  // namespace
}  // namespace selka::updater::minisign
