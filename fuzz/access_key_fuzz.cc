// Access keys of the "ss" scheme in both forms: the input as written after
// "ss://", and the same text base64-encoded as the legacy form carries it.
// Besides not crashing, a rejected key's message must never carry its
// password, and the strict base64 the keys use must have one text per value.
#include <cctype>
#include <string>
#include <string_view>

#include "config/config.h"
#include "config/shadowsocks_url.h"
#include "core/base64.h"
#include "fuzz_support.h"
#include "helper/access_key.h"

using namespace corvane;

namespace {

// Occurrences of `needle` in `text`.
size_t Count(std::string_view text, std::string_view needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

// A password worth looking for in a message: long enough not to turn up by
// chance in the message's own words, and written once in the key, so that
// finding it means the password itself was printed.
bool Distinctive(std::string_view password, std::string_view key_text) {
  if (password.size() < 8) return false;
  for (char c : password) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return Count(key_text, password) == 1;
}

// The password of "cipher:password@host..." text; none when a "/", "?" or
// "#" ends the user info before the "@".
std::string_view PasswordOf(std::string_view text) {
  size_t colon = text.find(':');
  size_t at = text.rfind('@');
  if (colon == std::string_view::npos || at == std::string_view::npos || at < colon) return {};
  if (text.substr(0, at).find_first_of("/?#") != std::string_view::npos) return {};
  return text.substr(colon + 1, at - colon - 1);
}

void CheckKey(const std::string& key, std::string_view password, std::string_view key_text) {
  auto url = config::ParseURL(key);
  if (!url) {
    if (Distinctive(password, key_text)) FUZZ_CHECK(url.error().Message().find(password) == std::string::npos);
    return;
  }
  auto parsed = config::parseShadowsocksURL(*url);
  if (parsed) {
    FUZZ_CHECK(parsed->cryptoKey != nullptr);
    return;
  }
  if (Distinctive(password, key_text)) FUZZ_CHECK(parsed.error().Message().find(password) == std::string::npos);
}

void CheckBase64(std::string_view text) {
  if (auto decoded = base64::DecodeStd(text)) FUZZ_CHECK(base64::EncodeStd(*decoded) == text);
  if (auto decoded = base64::DecodeRawURL(text)) FUZZ_CHECK(base64::EncodeRawURL(*decoded) == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  helper::validateAccessKey(text);
  CheckBase64(text);

  std::string plain = "ss://" + std::string(text);
  CheckKey(plain, PasswordOf(text), text);

  // The legacy form: everything up to the tag is base64 (URL-safe, unpadded).
  size_t hash = text.find('#');
  std::string_view body = text.substr(0, hash);
  std::string legacy = "ss://" + base64::EncodeRawURL(body);
  if (hash != std::string_view::npos) legacy.append(text.substr(hash));
  CheckKey(legacy, PasswordOf(body), body);
  return 0;
}
