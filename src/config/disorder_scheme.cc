#include "config/disorder_scheme.h"

#include "core/text.h"
#include "transport/disorder/stream_dialer.h"

namespace corvane::config {

void registerDisorderStreamDialer(TypeRegistry<transport::StreamDialer>& registry, std::string typeID,
                                  BuildFunc<transport::StreamDialer> newSD) {
  registry.RegisterType(
      std::move(typeID),
      [newSD](const Context& ctx, const ConfigPtr& config) -> Result<InstancePtr<transport::StreamDialer>> {
        // The base comes first, so a fault in an inner part is the one
        // reported.
        auto base = newSD(ctx, config->BaseConfig);
        if (!base) return Fail(base.error());
        auto position = ParseDecimalInt64(Opaque(config->URL));
        if (!position) return Fail(Errorf("disoder: could not parse splice position: {}", position.error()));
        return disorder::NewStreamDialer(std::move(*base), *position);
      });
}

}  // namespace corvane::config
