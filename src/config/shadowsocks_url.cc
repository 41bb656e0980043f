#include "config/shadowsocks_url.h"

#include <algorithm>
#include <boost/algorithm/string/case_conv.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/url.hpp>

#include "config/config.h"
#include "config/options.h"
#include "core/base64.h"

namespace corvane::config {

namespace {

// Stands in for every piece of key material when a key is printed into an
// error message: those end up on standard error, where the parent
// application may well keep them.
constexpr std::string_view kMask = "REDACTED";

bool IsASCIIAlphanumeric(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Escapes one user-info component. A plain password enters the key
// derivation in this escaped form: that is how such keys have always been
// read, and reading them otherwise would silently change their keys.
std::string EscapeUserInfoPart(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (IsASCIIAlphanumeric(c) || std::string_view("-._~$&+,;=").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string PrintedUserInfo(boost::urls::url_view url) {
  if (!url.has_userinfo()) return {};
  std::string out = EscapeUserInfoPart(url.user());
  if (url.has_password()) {
    out += ':';
    out += EscapeUserInfoPart(url.password());
  }
  return out;
}

// The key of "cipher:password"; the password runs to the end, ":" included.
Result<shadowsocks::EncryptionKeyPtr> KeyFromCipherInfo(std::string_view cipherInfo) {
  size_t colon = cipherInfo.find(':');
  if (colon == std::string_view::npos) return Fail(Error::New("invalid cipher info: no ':' separator"));
  auto key = shadowsocks::NewEncryptionKey(cipherInfo.substr(0, colon), cipherInfo.substr(colon + 1));
  if (!key) return Fail(Errorf("failed to create cipher: {}", key.error()));
  return key;
}

// The first value of `name`, read as web forms are. A faulty pair elsewhere
// (a stray ";", say) only loses that pair: it must not void a key over a
// parameter we never read.
std::string FirstQueryValue(std::string_view query, std::string_view name) {
  for (;;) {
    size_t amp = query.find('&');
    if (auto pair = ParseQuery(query.substr(0, amp)); pair) {
      for (const auto& [key, values] : *pair) {
        if (key == name && !values.empty()) return values.front();
      }
    }
    if (amp == std::string_view::npos) return {};
    query.remove_prefix(amp + 1);
  }
}

Result<std::vector<uint8_t>> PrefixFromQuery(boost::urls::url_view url) {
  std::string text = FirstQueryValue(url.encoded_query(), "prefix");
  if (text.empty()) return std::vector<uint8_t>();
  auto prefix = parseStringPrefix(text);
  if (!prefix) return Fail(Errorf("failed to parse prefix: {}", prefix.error()));
  return prefix;
}

// The key as it may be shown: the password, a user-info that is all one
// (encoded) token, and the host part (which in the legacy form is the whole
// key in base64) are masked.
std::string RedactedURL(boost::urls::url_view url) {
  boost::urls::url printed(url);
  if (printed.has_password()) {
    printed.set_password(kMask);
  } else if (!printed.encoded_user().empty()) {
    printed.set_user(kMask);
  }
  printed.remove_port();
  printed.set_encoded_host(kMask);
  return std::string(printed.buffer());
}

}  // namespace

Result<shadowsocksConfig> parseShadowsocksURL(boost::urls::url_view url) {
  if (auto config = parseShadowsocksSIP002URL(url)) return config;
  return parseShadowsocksLegacyBase64URL(url);
}

Result<shadowsocksConfig> parseShadowsocksSIP002URL(boost::urls::url_view url) {
  std::string_view hostPart = url.encoded_host_and_port();
  if (hostPart.empty()) return Fail(Error::New("host not specified"));
  std::string userInfo = PrintedUserInfo(url);
  std::string cipherInfo;
  if (auto decoded = base64::DecodeRawURL(userInfo)) {
    cipherInfo = std::move(*decoded);
  } else if (auto padded = base64::DecodeStd(userInfo)) {
    cipherInfo = std::move(*padded);
  } else {
    cipherInfo = userInfo;
  }
  auto key = KeyFromCipherInfo(cipherInfo);
  if (!key) return Fail(key.error());
  auto prefix = PrefixFromQuery(url);
  if (!prefix) return Fail(prefix.error());
  return shadowsocksConfig{std::string(hostPart), std::move(*key), std::move(*prefix)};
}

Result<shadowsocksConfig> parseShadowsocksLegacyBase64URL(boost::urls::url_view url) {
  std::string_view hostPart = url.encoded_host_and_port();
  if (hostPart.empty()) return Fail(Error::New("host not specified"));
  auto decoded = base64::DecodeRawURL(hostPart);
  if (!decoded) return Fail(Errorf("failed to decode host string [{}]: {}", RedactedURL(url), decoded.error()));
  std::string text = boost::algorithm::to_lower_copy(std::string(url.scheme())) + "://" + *decoded;
  if (std::string tag = url.fragment(); !tag.empty()) text += "#" + tag;
  auto inner = ParseURL(text);
  if (!inner) return Fail(Errorf("failed to parse config part: {}", inner.error()));
  if (!inner->has_userinfo()) return Fail(Error::New("invalid user info"));
  auto key = KeyFromCipherInfo(PrintedUserInfo(*inner));
  if (!key) return Fail(key.error());
  auto prefix = PrefixFromQuery(*inner);
  if (!prefix) return Fail(prefix.error());
  return shadowsocksConfig{std::string(inner->encoded_host_and_port()), std::move(*key), std::move(*prefix)};
}

namespace {

// One UTF-8 sequence at the start of `text` (not empty): its code point and
// length. Anything that is not a shortest-form encoding of a Unicode scalar
// value reads as U+FFFD and one byte.
std::pair<char32_t, size_t> DecodeRune(std::string_view text) {
  constexpr std::pair<char32_t, size_t> kInvalid{0xFFFD, 1};
  auto lead = static_cast<uint8_t>(text[0]);
  if (lead < 0x80) return {lead, 1};
  size_t length = 0;
  char32_t rune = 0;
  uint8_t low = 0x80;   // range of the second byte, narrowed for the leads
  uint8_t high = 0xBF;  // that could otherwise encode overlong forms, UTF-16 surrogates or > U+10FFFF
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    rune = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    rune = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    rune = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return kInvalid;
  }
  if (text.size() < length) return kInvalid;
  for (size_t i = 1; i < length; ++i) {
    auto next = static_cast<uint8_t>(text[i]);
    if (next < low || next > high) return kInvalid;
    low = 0x80;
    high = 0xBF;
    rune = rune << 6 | (next & 0x3F);
  }
  return {rune, length};
}

}  // namespace

Result<std::vector<uint8_t>> parseStringPrefix(std::string_view utf8Str) {
  std::vector<uint8_t> prefix;
  prefix.reserve(utf8Str.size());
  while (!utf8Str.empty()) {
    auto [rune, length] = DecodeRune(utf8Str);
    if (rune > 255) return Fail(Errorf("character out of range: {}", static_cast<uint32_t>(rune)));
    prefix.push_back(static_cast<uint8_t>(rune));
    utf8Str.remove_prefix(length);
  }
  return prefix;
}

}  // namespace corvane::config
