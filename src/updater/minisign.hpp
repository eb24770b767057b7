// Verification of minisign signatures with libsodium. Update archives are
// signed with the `minisign` tool; this reads its public-key and signature
// files and checks a signature exactly as `minisign -V` does.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <optional>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace selka::updater::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  // "ED": the signature covers the BLAKE2b-512 hash of the file; "Ed" (the
  // legacy form): it covers the file itself.
  bool prehashed = true;
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  // Covers signature || trusted_comment, so the comment cannot be edited.
  std::array<std::uint8_t, 64> global_signature{};
};

// Reads the configured key: the Base64 encoding of a whole public-key file as
// `minisign -G` writes it (comment line, then key line), of the key line
// alone, or the key line itself.
Result<PublicKey> parse_public_key(std::string_view text);

// Reads the text of a .minisig file.
Result<Signature> parse_signature(std::string_view text);

// Checks that the key ids agree, the signature holds for data and the global
// signature holds for the trusted comment.
Status verify(const PublicKey& key, const Signature& signature,
              std::span<const std::uint8_t> data);

// parse_signature, then verify.
Status verify(const PublicKey& key, std::string_view signature_text,
              std::span<const std::uint8_t> data);

// The key id as minisign prints it (upper-case hex, no leading zeros).
std::string key_id_text(const KeyId& id);

// Strict padded Base64 (the standard alphabet); nothing for any other text.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace selka::updater::minisign
