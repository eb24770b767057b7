/*
 * Parses minisign public keys and .minisig texts into PublicKey and Signature values and checks
 * signatures with libsodium's Ed25519 functions. A key or signature blob is a two-byte algorithm
 * tag, an eight-byte key id and then the key or signature bytes. Both parsers decode through
 * base64_decode before checking the blob layout. verify first matches the key ids, then checks the
 * file signature, over the BLAKE2b-512 hash for "ED" or the raw data for "Ed", then the global
 * signature over signature plus trusted comment. Every libsodium call is reached through
 * base64_decode or verify, and both call ensure_sodium first.
 */
#include "updater/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

namespace selka::updater::minisign {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// Two tag bytes, an eight-byte key id and a 32-byte Ed25519 public key: 42 bytes in all.
constexpr std::size_t kKeyBlobSize = 2 + 8 + 32;
// Same layout with a 64-byte signature in place of the key: 74 bytes.
constexpr std::size_t kSignatureBlobSize = 2 + 8 + 64;

// std::call_once runs sodium_init once across all threads; if the lambda throws, the flag stays
// unset and the next call tries again.
void ensure_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
  });
}

// An all-whitespace input gives an empty view; otherwise spaces, tabs, CR and LF are cut from both
// ends, so " ab\r\n" gives "ab".
std::string_view trim(std::string_view s) {
  const auto ws = " \t\r\n";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Lines without their "\r\n" / "\n" ends; a final line end adds no line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    // A CRLF ending leaves '\r' on the line after the split on '\n'; removing it makes both line
    // endings parse alike.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  while (!lines.empty() && trim(lines.back()).empty()) lines.pop_back();
  return lines;
}

// Tells a decoded key line from a decoded key file: a 42-byte buffer starting with "Ed" is taken
// as the key line itself.
bool is_key_blob(const std::vector<std::uint8_t>& b) {
  return b.size() == kKeyBlobSize && b[0] == 'E' && b[1] == 'd';
}

// Copies bytes 2..9 into the key id and bytes 10..41 into the key; only the "Ed" tag is accepted.
Result<PublicKey> key_from_blob(const std::vector<std::uint8_t>& blob) {
  if (blob.size() != kKeyBlobSize) return fail("the key line has the wrong length");
  if (blob[0] != 'E' || blob[1] != 'd') return fail("unsupported key algorithm");
  PublicKey key;
  std::copy_n(blob.begin() + 2, key.key_id.size(), key.key_id.begin());
  std::copy_n(blob.begin() + 10, key.key.size(), key.key.begin());
  return key;
}

}  // namespace

// Strict padded Base64: every character must belong to the encoding.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  ensure_sodium();
  // Three output bytes per four characters plus three spare bytes give room for any padded input.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  // The parse must consume the whole text: if end stops short of the last character, the text is
  // refused even when a prefix decoded.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}


std::string key_id_text(const KeyId& id) {
  // minisign reads the id as a little-endian number and prints it in hex.
  std::uint64_t n = 0;
  // Walking from the last byte to the first makes byte 0 the lowest, so bytes 01 00 00 00 00 00 00
  // 00 give n = 1, printed "1".
  for (auto it = id.rbegin(); it != id.rend(); ++it) n = (n << 8) | *it;
  return fmt::format("{:X}", n);
}

// Tries the decoded text as a key line first; otherwise reads it as a key file: an optional
// untrusted comment line, then exactly one Base64 key line.
Result<PublicKey> parse_public_key(std::string_view text) {
  auto fail = [](std::string_view why) {
    return std::unexpected("invalid public key: " + std::string(why));
  };
  if (trim(text).empty()) return fail("empty");
  auto outer = base64_decode(trim(text));
  if (!outer) return fail("not valid Base64");
  if (is_key_blob(*outer)) return key_from_blob(*outer);  // the key line itself

  // The decoded bytes are viewed as text in place, so outer must outlive every view in lines.
  std::string_view file(reinterpret_cast<const char*>(outer->data()), outer->size());
  auto lines = split_lines(file);
  if (!lines.empty() && lines.front().starts_with(kUntrustedPrefix)) lines.erase(lines.begin());
  if (lines.size() != 1) return fail("expected one key line after the comment line");
  auto blob = base64_decode(trim(lines.front()));
  if (!blob) return fail("the key line is not valid Base64");
  auto key = key_from_blob(*blob);
  if (!key) return fail(key.error());
  return key;
}

// A .minisig must have exactly four lines: untrusted comment, signature blob, trusted comment,
// global signature.
Result<Signature> parse_signature(std::string_view text) {
  auto fail = [](std::string_view why) {
    return std::unexpected("invalid signature: " + std::string(why));
  };
  auto lines = split_lines(text);
  if (lines.size() != 4) return fail("expected four lines");
  if (!lines[0].starts_with(kUntrustedPrefix))
    return fail("the first line must start with \"untrusted comment: \"");
  if (!lines[2].starts_with(kTrustedPrefix))
    return fail("the third line must start with \"trusted comment: \"");

  auto blob = base64_decode(lines[1]);
  if (!blob) return fail("the signature line is not valid Base64");
  if (blob->size() != kSignatureBlobSize) return fail("the signature line has the wrong length");
  Signature sig;
  // Upper-case "ED" marks a signature over the file's hash and "Ed" one over its raw bytes; any
  // other tag is refused.
  if ((*blob)[0] == 'E' && (*blob)[1] == 'D') sig.prehashed = true;
  else if ((*blob)[0] == 'E' && (*blob)[1] == 'd') sig.prehashed = false;
  else return fail("unsupported signature algorithm");
  std::copy_n(blob->begin() + 2, sig.key_id.size(), sig.key_id.begin());
  std::copy_n(blob->begin() + 10, sig.signature.size(), sig.signature.begin());

  // The comment is kept byte for byte, spaces included, because the global signature covers
  // exactly these bytes.
  sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  auto global = base64_decode(lines[3]);
  if (!global) return fail("the global signature is not valid Base64");
  if (global->size() != sig.global_signature.size()) return fail("the global signature has the wrong length");
  std::copy(global->begin(), global->end(), sig.global_signature.begin());
  return sig;
}

Status verify(const PublicKey& key, const Signature& sig,
              std::span<const std::uint8_t> data) {
  ensure_sodium();
  // Key ids are compared before any cryptography, so a signature made with another key reports
  // both ids instead of a bare failure.
  if (sig.key_id != key.key_id)
    return std::unexpected(fmt::format("signature key id {} does not match public key id {}",
                                       key_id_text(sig.key_id), key_id_text(key.key_id)));
  int rc;
  if (sig.prehashed) {
    // A 64-byte unkeyed BLAKE2b digest of the data; for "ED" this digest, not the data, is what
    // was signed.
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), data.data(), data.size(), nullptr, 0);
    rc = crypto_sign_verify_detached(sig.signature.data(), hash.data(), hash.size(), key.key.data());
  } else {
    rc = crypto_sign_verify_detached(sig.signature.data(), data.data(), data.size(), key.key.data());
  }
  if (rc != 0) return fail("signature verification failed");

  // The global message is the 64 signature bytes followed by the trusted comment bytes, which ties
  // the comment to this signature.
  std::vector<std::uint8_t> global_message(sig.signature.begin(), sig.signature.end());
  global_message.insert(global_message.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), global_message.data(), global_message.size(),
                                  key.key.data()) != 0)
    return fail("trusted comment signature verification failed");
  return {};
}

Status verify(const PublicKey& key, std::string_view signature_text,
              std::span<const std::uint8_t> data) {
  auto sig = parse_signature(signature_text);
  // Parse errors come back as they are, prefixed "invalid signature: ", before the key is used.
  if (!sig) return std::unexpected(std::move(sig.error()));
  return verify(key, *sig, data);
}

}  // namespace selka::updater::minisign
