#pragma once

#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace corvane::config {

struct Config;
using ConfigPtr = std::shared_ptr<const Config>;

// One part of a config text, linked to the part before it.
struct Config {
  boost::urls::url URL;  // scheme lower-cased, fragment kept decoded
  ConfigPtr BaseConfig;  // none for the first part
};

// Parses "part|part|...". An empty or blank text gives no Config.
Result<ConfigPtr> ParseConfig(std::string_view config_text);

// Parses one part: scheme lower-cased, fragment decoded. Spaces and
// non-ASCII are taken as if escaped; the user-info ends at the last "@".
// The parser's messages never quote the text, so secrets stay out of them.
Result<boost::urls::url> ParseURL(std::string_view text);

// The lower-cased scheme of a part.
std::string Scheme(const Config& config);

// The text after "scheme:" up to "?" when it does not start with "/": where
// most schemes write their options. As written: not percent-decoded, and
// blanks and non-ASCII that ParseURL escaped are back as they were.
std::string Opaque(boost::urls::url_view url);

}  // namespace corvane::config
