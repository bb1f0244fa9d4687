// Signatures of update files: Ed25519 over the file's bytes, keys and
// signatures written in base64 (the standard alphabet, with padding).
//
// The public key (32 bytes) is the bundle's "SUPublicEDKey"; the secret key
// file holds the 64-byte secret key (seed followed by the public key) in
// base64 on one line, and never leaves the maker's machine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "trovia/error.h"

namespace trovia::update {

inline constexpr size_t kPublicKeyBytes = 32;
inline constexpr size_t kSecretKeyBytes = 64;
inline constexpr size_t kSignatureBytes = 64;

// Decodes base64 text (surrounding white space allowed) into exactly
// `size` bytes; no value for anything else.
std::optional<std::vector<unsigned char>> decodeBase64(std::string_view text, size_t size);
std::string encodeBase64(const unsigned char *bytes, size_t size);

struct KeyPair {
  std::string publicKey;  // base64
  std::string secretKey;  // base64
};
KeyPair generateKeyPair();

// Why a file was refused; the caller says so in its own words.
enum class Refusal { None, Unreadable, WrongLength, BadKey, BadSignature };
const char *refusalText(Refusal r);

// Checks the file at `path` against `signature` made by the holder of
// `publicKey` (both base64). With `expectedLength`, a file of any other
// size is refused before its bytes are read.
Refusal verifyFile(const std::string &path, std::string_view signature, std::string_view publicKey,
                   std::optional<uint64_t> expectedLength, trovia::Error *detail = nullptr);

// Signs the file at `path` with the base64 `secretKey`; the signature in
// base64 and the file's length, or no value (and `detail` filled).
struct FileSignature {
  std::string signature;
  uint64_t length = 0;
};
std::optional<FileSignature> signFile(const std::string &path, std::string_view secretKey, trovia::Error *detail);

// The public key that belongs to a base64 secret key, in base64; empty when
// the text is not a secret key.
std::string publicKeyOf(std::string_view secretKey);

}  // namespace trovia::update
