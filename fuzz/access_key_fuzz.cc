// Access keys of the "ss" scheme in both forms: the input as written after
// "ss://", and the same text base64-encoded as the legacy form carries it.
// Besides not crashing, a rejected key's message must never carry its
// password, and the strict base64 the keys use must have one text per value.
#include <cctype>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "config/shadowsocks_url.h"
#include "core/base64.h"
#include "fuzz_support.h"
#include "helper/access_key.h"

using namespace corvane;

namespace {

// "cipher:password@host..." text split around its password; no password
// when a "/", "?" or "#" ends the user info before the "@".
struct Split {
  std::string_view before;
  std::string_view password;
  std::string_view after;
};

std::optional<Split> SplitAtPassword(std::string_view text) {
  size_t colon = text.find(':');
  size_t at = text.rfind('@');
  if (colon == std::string_view::npos || at == std::string_view::npos || at < colon) return std::nullopt;
  if (text.substr(0, at).find_first_of("/?#") != std::string_view::npos) return std::nullopt;
  return Split{text.substr(0, colon + 1), text.substr(colon + 1, at - colon - 1), text.substr(at)};
}

// The message a key is rejected with; none when it is accepted.
std::optional<std::string> Rejection(const std::string& key) {
  auto url = config::ParseURL(key);
  if (!url) return url.error().Message();
  auto parsed = config::parseShadowsocksURL(*url);
  if (!parsed) return parsed.error().Message();
  FUZZ_CHECK(parsed->cryptoKey != nullptr);
  return std::nullopt;
}

// Another password of the same length and kind: every character moved on by
// one within its class.
std::string Swapped(std::string_view password) {
  std::string out(password);
  for (char& c : out) {
    if (c == '9') c = '0';
    else if (c == 'z') c = 'a';
    else if (c == 'Z') c = 'A';
    else ++c;
  }
  return out;
}

// Whether a key is rejected, and with which message, must not depend on its
// password: swapping it for another of the same length and kind leaves the
// outcome exactly as it was. A message that printed the password would
// follow the swap.
void CheckPasswordNotShown(const std::function<std::string(std::string_view)>& key_with, std::string_view password) {
  if (password.empty()) return;
  for (char c : password) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return;
  }
  FUZZ_CHECK(Rejection(key_with(password)) == Rejection(key_with(Swapped(password))));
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

  Rejection("ss://" + std::string(text));
  if (auto split = SplitAtPassword(text)) {
    CheckPasswordNotShown(
        [&](std::string_view password) {
          return "ss://" + std::string(split->before) + std::string(password) + std::string(split->after);
        },
        split->password);
  }

  // The legacy form: everything up to the tag is base64 (URL-safe, unpadded).
  size_t hash = text.find('#');
  std::string_view body = text.substr(0, hash);
  std::string_view tag = hash == std::string_view::npos ? std::string_view() : text.substr(hash);
  Rejection("ss://" + base64::EncodeRawURL(body) + std::string(tag));
  if (auto split = SplitAtPassword(body)) {
    CheckPasswordNotShown(
        [&](std::string_view password) {
          std::string plain = std::string(split->before) + std::string(password) + std::string(split->after);
          return "ss://" + base64::EncodeRawURL(plain) + std::string(tag);
        },
        split->password);
  }
  return 0;
}
