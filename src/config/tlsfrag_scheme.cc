/*
 * Reads a single signed number from the URL and wraps the base stream dialer so that it splits at
 * that length.
 */
#include "config/tlsfrag_scheme.h"

#include "core/text.h"
#include "transport/tlsfrag/stream_dialer.h"

namespace corvane::config {

void registerTLSFragStreamDialer(TypeRegistry<transport::StreamDialer>& registry, std::string typeID,
                                 BuildFunc<transport::StreamDialer> newSD) {
  RegisterWrapping<transport::StreamDialer>(
      registry, std::move(typeID), std::move(newSD),
      [](transport::StreamDialerPtr base, const Config& config) -> Result<transport::StreamDialerPtr> {
        std::string option = Opaque(config.URL);
        auto splitLen = ParseDecimalInt64(option);
        // Only text that is not a number is refused here. The value goes on with its sign, so
        // "tlsfrag:-5" passes -5 to the dialer.
        if (!splitLen) {
          return Fail(Errorf("invalid tlsfrag option: {}. It should be in tlsfrag:<number> format", option));
        }
        return tlsfrag::NewFixedLenStreamDialer(std::move(base), *splitLen);
      });
}

}  // namespace corvane::config
