#include "config/config.h"

#include <boost/url/grammar/hexdig_chars.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <cctype>
#include <optional>

#include "core/text.h"

namespace corvane::config {

namespace {

// Characters that may not appear raw anywhere in a URI but that people write
// in keys (spaces and non-ASCII in tags, say). They are escaped before
// parsing so only real structural faults are rejected; control characters
// are left alone and rejected by the parser.
bool NeedsEscape(unsigned char c) {
  if (c >= 0x80) return true;
  switch (c) {
    case ' ':
    case '"':
    case '<':
    case '>':
    case '\\':
    case '^':
    case '`':
    case '{':
    case '}':
      return true;
    default:
      return false;
  }
}

// Brackets belong around an IPv6 host in an authority, but the options of a
// part without one carry them around IPv6 addresses too ("address=[::1]:53").
bool IsBracket(unsigned char c) { return c == '[' || c == ']'; }

// Escapes what a URL cannot hold raw but keys carry, the brackets of a part
// without an authority, and every "@" of the authority but the last:
// passwords pasted in raw may hold one, and the user-info ends at the last.
std::string EscapeLoose(std::string_view text) {
  size_t authority = text.find("://");
  const bool opaque = authority == std::string_view::npos;
  authority = opaque ? text.size() : authority + 3;
  size_t end = std::min(text.find_first_of("/?#", authority), text.size());
  size_t last_at = text.substr(authority, end - authority).rfind('@');
  last_at = last_at == std::string_view::npos ? authority : authority + last_at;
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (NeedsEscape(c) || (IsBracket(c) && opaque) || (c == '@' && i >= authority && i < last_at)) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The byte that "%XX" at the start of `text` stands for, if it is one.
std::optional<unsigned char> EscapedByte(std::string_view text) {
  if (text.size() < 3 || text[0] != '%') return std::nullopt;
  int high = boost::urls::grammar::hexdig_value(text[1]);
  int low = boost::urls::grammar::hexdig_value(text[2]);
  if (high < 0 || low < 0) return std::nullopt;
  return static_cast<unsigned char>(high * 16 + low);
}

// Undoes EscapeLoose: the text as the user wrote it. Other escapes stay as
// they were written.
std::string UnescapeLoose(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    auto escaped = EscapedByte(text.substr(i));
    if (escaped && (NeedsEscape(*escaped) || IsBracket(*escaped))) {
      out += static_cast<char>(*escaped);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

Result<boost::urls::url> ParseURL(std::string_view piece) {
  std::string text = EscapeLoose(piece);
  std::string fragment;
  bool has_fragment = false;
  if (size_t hash = text.find('#'); hash != std::string::npos) {
    auto decoded = boost::urls::make_pct_string_view(std::string_view(text).substr(hash + 1));
    if (!decoded) return Fail(Error::New(decoded.error().message()));
    fragment = decoded->decode();
    has_fragment = true;
    text.resize(hash);
  }
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) return Fail(Error::New(parsed.error().message()));
  // The parser lets a path follow an authority without "/" (a port with
  // letters in it ends up there); such a part is not a URL.
  if (parsed->has_authority() && !parsed->encoded_path().empty() && !parsed->encoded_path().starts_with('/')) {
    return Fail(Error::New("invalid port or path after host"));
  }
  boost::urls::url url(*parsed);
  url.normalize_scheme();
  if (has_fragment) url.set_fragment(fragment);
  return url;
}

Result<ConfigPtr> ParseConfig(std::string_view config_text) {
  std::string_view text = TrimSpace(config_text);
  if (text.empty()) return ConfigPtr();
  ConfigPtr previous;
  size_t start = 0;
  for (;;) {
    size_t bar = text.find('|', start);
    std::string piece(TrimSpace(text.substr(start, bar == std::string_view::npos ? bar : bar - start)));
    if (piece.empty()) return Fail(Error::New("empty config part"));
    if (piece.find(':') == std::string::npos) piece += ':';
    auto url = ParseURL(piece);
    if (!url) return Fail(Errorf("part is not a valid URL: {}", url.error()));
    previous = std::make_shared<const Config>(Config{std::move(*url), previous});
    if (bar == std::string_view::npos) return previous;
    start = bar + 1;
  }
}

std::string Scheme(const Config& config) { return std::string(config.URL.scheme()); }

std::string Opaque(boost::urls::url_view url) {
  if (url.has_authority() || url.encoded_path().starts_with('/')) return {};
  return UnescapeLoose(url.encoded_path());
}

}  // namespace corvane::config
