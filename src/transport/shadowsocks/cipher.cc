/*
 * Turns a cipher name and a password into a shared master key, and that key plus a salt into a
 * ready AEAD. The name is upper-cased and looked up in a table whose entry gives the key length
 * for the password derivation and the factory for the cipher. For a salt, SaltedAEADs derives a
 * subkey, then builds an AEAD with the factory or rekeys the one it already holds.
 * EncryptionKey::NewAEAD goes the same way once and takes the AEAD with it.
 */
#include "transport/shadowsocks/cipher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <string>

#include "transport/shadowsocks/evp_aead.h"
#include "transport/shadowsocks/key_derivation.h"

namespace corvane::shadowsocks {

// Sizes are in bytes. newInstance is handed a subkey of exactly keySize bytes, so keySize must be
// a length that factory accepts and must not exceed maxSaltSize.
struct cipherSpec {
  Result<std::unique_ptr<AEAD>> (*newInstance)(ConstBytes key);
  int64_t keySize;
  int64_t saltSize;
  int64_t tagSize;
};

namespace {

// Fetched once per process; a fetch by name on every new AEAD would cost a
// method-store lookup per datagram.
const EVP_CIPHER* fetchCipher(const char* name) { return EVP_CIPHER_fetch(nullptr, name, nullptr); }

Result<std::unique_ptr<AEAD>> newChaCha20Poly1305(ConstBytes key) {
  // Initialised on the first call. A failed fetch stays null for the life of the process, and
  // newEVPAEAD turns that into an error on every call.
  static const EVP_CIPHER* const cipher = fetchCipher("ChaCha20-Poly1305");
  return newEVPAEAD(cipher, key);
}

// The key length picks AES-128, -192 or -256.
Result<std::unique_ptr<AEAD>> newAesGCM(ConstBytes key) {
  // The first call fetches all three, whatever key size it was given; one that is unavailable
  // matters only when its own size is asked for.
  static const EVP_CIPHER* const aes128 = fetchCipher("AES-128-GCM");
  static const EVP_CIPHER* const aes192 = fetchCipher("AES-192-GCM");
  static const EVP_CIPHER* const aes256 = fetchCipher("AES-256-GCM");
  switch (key.size()) {
    case 16:
      return newEVPAEAD(aes128, key);
    case 24:
      return newEVPAEAD(aes192, key);
    case 32:
      return newEVPAEAD(aes256, key);
    default:
      return Fail(Error::New(fmt::format("crypto/aes: invalid key size {}", key.size())));
  }
}

// EncryptionKey holds a reference to one of these specs and acceptedNames holds their addresses,
// so they need static storage.
const cipherSpec chacha20IETFPOLY1305Cipher{newChaCha20Poly1305, 32, 32, 16};
const cipherSpec aes256GCMCipher{newAesGCM, 32, 32, 16};
const cipherSpec aes192GCMCipher{newAesGCM, 24, 24, 16};
const cipherSpec aes128GCMCipher{newAesGCM, 16, 16, 16};

struct namedCipher {
  std::string_view name;
  const cipherSpec* cipher;
};

// Entries must be in upper case: the lookup upper-cases the caller's name only, so an entry with a
// small letter would never match.
const std::array<namedCipher, 8> acceptedNames{{
    {CHACHA20IETFPOLY1305, &chacha20IETFPOLY1305Cipher},
    {"CHACHA20-IETF-POLY1305", &chacha20IETFPOLY1305Cipher},
    {AES256GCM, &aes256GCMCipher},
    {"AES-256-GCM", &aes256GCMCipher},
    {AES192GCM, &aes192GCMCipher},
    {"AES-192-GCM", &aes192GCMCipher},
    {AES128GCM, &aes128GCMCipher},
    {"AES-128-GCM", &aes128GCMCipher},
}};

// Unicode upper case as far as it can reach the accepted names: ASCII
// letters, plus the two non-ASCII letters whose upper case is ASCII (dotless
// i and long s). Every other non-ASCII byte stays as it is and cannot match.
std::string toUpper(std::string_view name) {
  std::string upper;
  upper.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    std::string_view rest = name.substr(i);
    // Two bytes become one letter here, so the extra step of `i` skips the second byte; without it
    // a stray 0xB1 would follow the 'I' and spoil the match.
    if (rest.starts_with("\xC4\xB1")) {
      upper += 'I';
      ++i;
    } else if (rest.starts_with("\xC5\xBF")) {
      upper += 'S';
      ++i;
    } else {
      upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
  }
  return upper;
}

Result<const cipherSpec*> cipherByName(std::string_view name) {
  std::string upper = toUpper(name);
  for (const namedCipher& entry : acceptedNames) {
    if (entry.name == upper) return entry.cipher;
  }
  return Fail(ErrUnsupportedCipher(name));
}

}  // namespace

const Error& ErrUnsupportedCipherKind() {
  static const Error kind = Error::New("unsupported cipher");
  return kind;
}

Error ErrUnsupportedCipher(std::string_view name) {
  return Error::Wrap(fmt::format("unsupported cipher {}", name), {ErrUnsupportedCipherKind()});
}

const Error& ErrAuthenticationFailed() {
  static const Error failed = Error::New("cipher: message authentication failed");
  return failed;
}

const Error& ErrInvalidOverlap() {
  static const Error overlap = Error::New("cipher: invalid buffer overlap");
  return overlap;
}

// The pointer from ForSalt serves only as a sign of success. Ownership leaves by moving aead_ out
// of the local SaltedAEADs, whose deriver is then freed.
Result<std::unique_ptr<AEAD>> EncryptionKey::NewAEAD(ConstBytes salt) const {
  SaltedAEADs aeads(*this);
  auto aead = aeads.ForSalt(salt);
  if (!aead) return Fail(aead.error());
  return std::move(aeads.aead_);
}

SaltedAEADs::SaltedAEADs(const EncryptionKey& key) : key_(key) {}
// Defined here because cipher.h only declares SubkeyDeriver, and deleting it through unique_ptr
// needs the complete type.
SaltedAEADs::~SaltedAEADs() = default;

// Successive calls return the same object under a new key, so a pointer kept from an earlier salt
// would work with the later salt's key.
Result<AEAD*> SaltedAEADs::ForSalt(ConstBytes salt) {
  if (!deriver_) {
    auto deriver = SubkeyDeriver::New();
    if (!deriver) return Fail(deriver.error());
    deriver_ = std::make_unique<SubkeyDeriver>(std::move(*deriver));
  }
  std::array<uint8_t, maxSaltSize> buffer;  // keys are as long as salts
  // A 16-byte AES-128 key uses only the first half of the 32-byte buffer.
  Bytes subkey = Bytes(buffer).first(static_cast<size_t>(key_.cipher_.keySize));
  Error err = deriver_->Derive(key_.secret_, salt, subkey);
  if (!err) {
    if (aead_) {
      err = aead_->Rekey(subkey);
    } else if (auto made = key_.cipher_.newInstance(subkey)) {
      aead_ = std::move(*made);
    } else {
      err = made.error();
    }
  }
  // The subkey lives on inside the cipher context; this copy is not needed.
  OPENSSL_cleanse(buffer.data(), buffer.size());
  // Tested only after the wipe, so the buffer is cleared on failure too.
  if (err) return Fail(err);
  return aead_.get();
}

size_t EncryptionKey::SaltSize() const { return static_cast<size_t>(cipher_.saltSize); }

size_t EncryptionKey::TagSize() const { return static_cast<size_t>(cipher_.tagSize); }

// The cipher is resolved first because its keySize decides how much key to derive from the
// password: 16 bytes for AES-128, 32 for ChaCha20-Poly1305.
Result<EncryptionKeyPtr> NewEncryptionKey(std::string_view cipherName, std::string_view secretText) {
  auto cipher = cipherByName(cipherName);
  if (!cipher) return Fail(cipher.error());
  auto secret = simpleEVPBytesToKey(ConstBytes(reinterpret_cast<const uint8_t*>(secretText.data()), secretText.size()),
                                    static_cast<size_t>((*cipher)->keySize));
  if (!secret) return Fail(secret.error());
  return std::make_shared<const EncryptionKey>(**cipher, std::move(*secret));
}

}  // namespace corvane::shadowsocks
