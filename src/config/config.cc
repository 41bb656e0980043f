#include "config/config.h"

#include <boost/algorithm/string/trim.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <cctype>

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

std::string EscapeLoose(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (NeedsEscape(c)) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

Result<boost::urls::url> ParsePart(std::string_view piece) {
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
  boost::urls::url url(*parsed);
  url.normalize_scheme();
  if (has_fragment) url.set_fragment(fragment);
  return url;
}

}  // namespace

Result<ConfigPtr> ParseConfig(std::string_view config_text) {
  std::string text = boost::algorithm::trim_copy(std::string(config_text));
  if (text.empty()) return ConfigPtr();
  ConfigPtr previous;
  size_t start = 0;
  for (;;) {
    size_t bar = text.find('|', start);
    std::string piece = boost::algorithm::trim_copy(text.substr(start, bar == std::string::npos ? bar : bar - start));
    if (piece.empty()) return Fail(Error::New("empty config part"));
    if (piece.find(':') == std::string::npos) piece += ':';
    auto url = ParsePart(piece);
    if (!url) return Fail(Errorf("part is not a valid URL: {}", url.error()));
    previous = std::make_shared<const Config>(Config{std::move(*url), previous});
    if (bar == std::string::npos) return previous;
    start = bar + 1;
  }
}

std::string Scheme(const Config& config) { return std::string(config.URL.scheme()); }

std::string Opaque(boost::urls::url_view url) {
  if (url.has_authority() || url.encoded_path().starts_with('/')) return {};
  return std::string(url.encoded_path());
}

}  // namespace corvane::config
