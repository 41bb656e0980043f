/*
 * Parses a list of split sizes from the URL and wraps a stream dialer so that it cuts its output
 * accordingly. The list is read once, when the dialer is built, so a malformed entry fails the
 * build and not a later dial.
 */
#include "config/split_scheme.h"

#include <vector>

#include "core/text.h"
#include "transport/split/split_dialer.h"

namespace corvane::config {

namespace {

// An entry without a star counts once: "100" gives {1, 100}, and "5*2" gives {5, 2}. Blanks are
// trimmed around the whole entry, while the text on either side of the star goes to the number
// parser as it stands.
Result<split::RepeatedSplit> parseEntry(std::string_view written) {
  std::string_view entry = TrimSpace(written);
  size_t star = entry.find('*');
  if (star == std::string_view::npos) {
    auto bytes = ParseDecimalInt64(entry);
    if (!bytes) return Fail(Errorf("bytes is not a number: {}", entry));
    return split::RepeatedSplit{1, *bytes};
  }
  std::string_view count_text = entry.substr(0, star);
  std::string_view bytes_text = entry.substr(star + 1);
  // The first star has been cut off already, so one found here is a second, as in "2*3*4".
  if (bytes_text.find('*') != std::string_view::npos) {
    return Fail(
        Errorf("split format must be a comma-separated list of '[$COUNT*]$BYTES' (e.g. '100,5*2'). Got {}", written));
  }
  auto count = ParseDecimalInt64(count_text);
  if (!count) return Fail(Errorf("count is not a number: {}", count_text));
  auto bytes = ParseDecimalInt64(bytes_text);
  if (!bytes) return Fail(Errorf("bytes is not a number: {}", bytes_text));
  return split::RepeatedSplit{*count, *bytes};
}

// Every entry, in the order written, zero and negative ones included: the
// iterator skips those.
Result<std::vector<split::RepeatedSplit>> parseSplitList(std::string_view text) {
  std::vector<split::RepeatedSplit> splits;
  for (;;) {
    size_t comma = text.find(',');
    // Without a comma the length is npos, which takes all the remaining text, so the last entry
    // needs no code of its own. A trailing comma leaves an empty entry that is still parsed, not
    // skipped.
    auto entry = parseEntry(text.substr(0, comma));
    if (!entry) return Fail(entry.error());
    splits.push_back(*entry);
    if (comma == std::string_view::npos) return splits;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace

void registerSplitStreamDialer(TypeRegistry<transport::StreamDialer>& registry, std::string typeID,
                               BuildFunc<transport::StreamDialer> newSD) {
  RegisterWrapping<transport::StreamDialer>(
      registry, std::move(typeID), std::move(newSD),
      [](transport::StreamDialerPtr base, const Config& config) -> Result<transport::StreamDialerPtr> {
        auto splits = parseSplitList(Opaque(config.URL));
        if (!splits) return Fail(splits.error());
        // The dialer gets a function that makes iterators instead of one iterator, so progress
        // through the list need not be shared between connections. The function owns the parsed
        // list.
        return split::NewStreamDialer(
            std::move(base), [splits = std::move(*splits)] { return split::NewRepeatedSplitIterator(splits); });
      });
}

}  // namespace corvane::config
