#include "config/shadowsocks_url.h"

#include <algorithm>
#include <boost/algorithm/string/case_conv.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/url.hpp>

#include "config/config.h"
#include "config/options.h"
#include "core/base64.h"
#include "core/text.h"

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

// The key as it may be shown: its scheme alone. Any other part can hold key
// material, even the path, where an unescaped "/" in the base64 of a
// password moves the rest of the key.
std::string RedactedURL(boost::urls::url_view url) { return fmt::format("{}://{}", std::string_view(url.scheme()), kMask); }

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
