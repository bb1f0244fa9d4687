/*
 * Signs files and checks their signatures with libsodium, taking keys and signatures as base64
 * text. Signing and checking share one path: the key text is decoded to its exact size, the file
 * is mapped read-only, and the whole mapping goes to the Ed25519 call in one piece. The helpers
 * that convert base64 initialise libsodium themselves, so callers need no setup call. Decoded
 * secret keys are wiped once they have been used.
 */
#include "update_sig.h"

#include <sodium.h>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "trovia/unique_fd.h"

namespace trovia::update {

namespace {

void initSodium() {
  // Safe to call more than once; fails only without a source of randomness.
  if (sodium_init() < 0) abort();
}

std::string_view trimmed(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// A read-only view of a whole regular file, unmapped on destruction.
class MappedFile {
 public:
  bool open(const std::string &path, trovia::Error *detail) {
    trovia::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) return fail(path, detail);
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      int e = S_ISREG(st.st_mode) ? errno : EINVAL;
      fd.reset();
      errno = e;
      return fail(path, detail);
    }
    size_ = static_cast<size_t>(st.st_size);
    // mmap refuses a length of 0, so an empty file stays unmapped and data() hands out a valid
    // pointer to an empty string instead.
    if (size_ > 0) {
      void *p = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd.get(), 0);
      if (p == MAP_FAILED) {
        // Closing the descriptor may change errno, which fail turns into text, so the value is
        // kept across it.
        int e = errno;
        fd.reset();
        errno = e;
        return fail(path, detail);
      }
      data_ = static_cast<const unsigned char *>(p);
    }
    return true;
  }
  ~MappedFile() {
    if (data_) munmap(const_cast<unsigned char *>(data_), size_);
  }
  const unsigned char *data() const { return data_ ? data_ : reinterpret_cast<const unsigned char *>(""); }
  size_t size() const { return size_; }

 private:
  static bool fail(const std::string &path, trovia::Error *detail) {
    trovia::SetError(detail, path + ": " + std::strerror(errno));
    return false;
  }
  const unsigned char *data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace

std::optional<std::vector<unsigned char>> decodeBase64(std::string_view text, size_t size) {
  initSodium();
  text = trimmed(text);
  // For a size of 32, 44 characters without padding decode to 33 bytes, which fit here and then
  // fail the length test. Text too long even for the spare bytes makes the decoder itself fail.
  std::vector<unsigned char> out(size + 3);
  size_t len = 0;
  const char *end = nullptr;
  // Given an end pointer, the decoder can stop at a foreign character and still report success, so
  // the end is compared too. No characters are set to be ignored, so white space inside the text
  // is refused.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size() || len != size)
    return std::nullopt;
  out.resize(size);
  return out;
}

std::string encodeBase64(const unsigned char *bytes, size_t size) {
  initSodium();
  // The encoded length counts the closing NUL: 32 bytes need 45, and the resize below leaves 44
  // characters.
  std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

KeyPair generateKeyPair() {
  initSodium();
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  KeyPair pair{encodeBase64(pk, sizeof pk), encodeBase64(sk, sizeof sk)};
  // This wipes the raw key on the stack; the base64 copy in the pair passes to the caller.
  sodium_memzero(sk, sizeof sk);
  return pair;
}

const char *refusalText(Refusal r) {
  switch (r) {
    case Refusal::None: return "signature verified";
    case Refusal::Unreadable: return "the file cannot be read";
    case Refusal::WrongLength: return "the file does not have the announced length";
    case Refusal::BadKey: return "the public key is not an Ed25519 key in base64";
    case Refusal::BadSignature: return "the signature does not match the file and the key";
  }
  return "";
}

// The checks run in the order key, file, length, signature, and the first failure decides the
// answer. Only Unreadable and WrongLength fill `detail`. A signature that does not decode to 64
// bytes gives BadSignature, just like one that does not match.
Refusal verifyFile(const std::string &path, std::string_view signature, std::string_view publicKey,
                   std::optional<uint64_t> expectedLength, trovia::Error *detail) {
  static_assert(crypto_sign_PUBLICKEYBYTES == kPublicKeyBytes && crypto_sign_BYTES == kSignatureBytes);
  auto key = decodeBase64(publicKey, kPublicKeyBytes);
  if (!key) return Refusal::BadKey;
  MappedFile file;
  if (!file.open(path, detail)) return Refusal::Unreadable;
  // An announced length of 0 is still compared; only a missing value skips the test.
  if (expectedLength && *expectedLength != file.size()) {
    trovia::SetError(detail, "length " + std::to_string(file.size()) + ", announced " + std::to_string(*expectedLength));
    return Refusal::WrongLength;
  }
  auto sig = decodeBase64(signature, kSignatureBytes);
  if (!sig || crypto_sign_verify_detached(sig->data(), file.data(), file.size(), key->data()) != 0)
    return Refusal::BadSignature;
  return Refusal::None;
}

std::optional<FileSignature> signFile(const std::string &path, std::string_view secretKey, trovia::Error *detail) {
  static_assert(crypto_sign_SECRETKEYBYTES == kSecretKeyBytes);
  auto sk = decodeBase64(secretKey, kSecretKeyBytes);
  if (!sk) {
    trovia::SetError(detail, "not a secret key");
    return std::nullopt;
  }
  // From here both ways out wipe the decoded key, since a vector frees its memory without clearing
  // it.
  MappedFile file;
  if (!file.open(path, detail)) {
    sodium_memzero(sk->data(), sk->size());
    return std::nullopt;
  }
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, file.data(), file.size(), sk->data());
  sodium_memzero(sk->data(), sk->size());
  return FileSignature{encodeBase64(sig, sizeof sig), file.size()};
}

std::string publicKeyOf(std::string_view secretKey) {
  auto sk = decodeBase64(secretKey, kSecretKeyBytes);
  if (!sk) return {};
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  // The second half of the secret key is the public key, so bytes 32 to 63 are copied out and
  // nothing is computed from the seed.
  crypto_sign_ed25519_sk_to_pk(pk, sk->data());
  sodium_memzero(sk->data(), sk->size());
  return encodeBase64(pk, sizeof pk);
}

}  // namespace trovia::update
