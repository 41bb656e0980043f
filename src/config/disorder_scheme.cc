/*
 * Registers a stream dialer that wraps the one before it and takes a single number as its option.
 * The callback receives the base dialer ready made.
 */
#include "config/disorder_scheme.h"

#include "core/text.h"
#include "transport/disorder/stream_dialer.h"

namespace corvane::config {

void registerDisorderStreamDialer(TypeRegistry<transport::StreamDialer>& registry, std::string typeID,
                                  BuildFunc<transport::StreamDialer> newSD) {
  RegisterWrapping<transport::StreamDialer>(
      registry, std::move(typeID), std::move(newSD),
      [](transport::StreamDialerPtr base, const Config& config) -> Result<transport::StreamDialerPtr> {
        // In "disorder:3" the opaque text is "3"; a bad number fails before anything is wrapped.
        auto position = ParseDecimalInt64(Opaque(config.URL));
        if (!position) return Fail(Errorf("disoder: could not parse splice position: {}", position.error()));
        return disorder::NewStreamDialer(std::move(base), *position);
      });
}

}  // namespace corvane::config
