#pragma once

#include <boost/url/url_view.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "transport/shadowsocks/cipher.h"

namespace corvane::config {

// What an "ss" access key says: where the server is, the key, and the salt
// prefix (empty for none).
struct shadowsocksConfig {
  std::string serverAddress;  // "host:port" as written, IPv6 hosts in brackets
  shadowsocks::EncryptionKeyPtr cryptoKey;
  std::vector<uint8_t> prefix;
};

// Reads either form of key: the SIP002 form first and, if that fails for any
// reason, the legacy form, whose error is the one reported.
Result<shadowsocksConfig> parseShadowsocksURL(boost::urls::url_view url);

// "ss://USERINFO@host:port[/][?prefix=...][#tag]", USERINFO being
// "cipher:password" in plain URL syntax or in either base64 form.
Result<shadowsocksConfig> parseShadowsocksSIP002URL(boost::urls::url_view url);

// "ss://BASE64[#tag]", BASE64 being the unpadded URL-safe base64 of
// "cipher:password@host:port[/][?prefix=...]".
Result<shadowsocksConfig> parseShadowsocksLegacyBase64URL(boost::urls::url_view url);

// Reads the prefix text as Latin-1: each code point of the UTF-8 text becomes
// one byte, so every code point must be at most 255.
Result<std::vector<uint8_t>> parseStringPrefix(std::string_view utf8Str);

}  // namespace corvane::config
