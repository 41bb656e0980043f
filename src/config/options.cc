/*
 * Reads URL query text into options. ParseQuery splits at "&", decodes name and value through
 * QueryUnescape and groups the values by name; ParseOptions then matches the groups against the
 * caller's fields and writes through their pointers. Errors come back as results, and one faulty
 * pair makes the whole text fail.
 */
#include "config/options.h"

#include <algorithm>
#include <boost/algorithm/string/case_conv.hpp>

namespace corvane::config {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one query component: percent-escapes and "+" as a space.
Result<std::string> QueryUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Both digits must lie inside the text, so "%4" at its end gives -1 and fails. "%2F" gives 2
      // and 15, hence 2 * 16 + 15 = 47, the "/" character.
      int high = i + 2 < text.size() ? HexValue(text[i + 1]) : -1;
      int low = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
      if (high < 0 || low < 0) {
        std::string_view bad = text.substr(i, std::min<size_t>(3, text.size() - i));
        return Fail(Errorf("invalid URL escape {:?}", bad));
      }
      out += static_cast<char>(high * 16 + low);
      // Skips the two digits; the loop's own step passes the "%".
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

Result<QueryValues> ParseQuery(std::string_view text) {
  QueryValues values;
  Error first_error;
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      // The first error is kept and returned after the loop in place of the values.
      if (!first_error) first_error = Error::New("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto name = QueryUnescape(pair.substr(0, eq));
    // A pair without "=" counts as a name with an empty value, so it still fills an option.
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!name || !value) {
      if (!first_error) first_error = name ? value.error() : name.error();
      continue;
    }
    auto group = std::find_if(values.begin(), values.end(), [&](const auto& entry) { return entry.first == *name; });
    if (group == values.end()) group = values.insert(values.end(), {std::move(*name), {}});
    group->second.push_back(std::move(*value));
  }
  if (first_error) return Fail(first_error);
  return values;
}

// Fields are written as the groups are walked, so after an error some may already be set; the
// caller should read them only on success.
Error ParseOptions(std::string_view text, std::initializer_list<OptionField> fields) {
  auto query = ParseQuery(text);
  if (!query) return query.error();
  for (const auto& [name, values] : *query) {
    std::string lower = boost::algorithm::to_lower_copy(name);
    auto field = std::find_if(fields.begin(), fields.end(), [&](const OptionField& f) { return f.name == lower; });
    if (field == fields.end()) return Errorf("unsupported option {}", name);
    if (values.size() != 1) {
      std::string_view shown = field->shown.empty() ? field->name : field->shown;
      return Errorf("{} option must has one value, found {}", shown, values.size());
    }
    *field->value = values.front();
  }
  return {};
}

}  // namespace corvane::config
