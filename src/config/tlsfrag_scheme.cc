#include "config/tlsfrag_scheme.h"

#include "core/text.h"
#include "transport/tlsfrag/stream_dialer.h"

namespace corvane::config {

void registerTLSFragStreamDialer(TypeRegistry<transport::StreamDialer>& registry, std::string typeID,
                                 BuildFunc<transport::StreamDialer> newSD) {
  registry.RegisterType(
      std::move(typeID),
      [newSD](const Context& ctx, const ConfigPtr& config) -> Result<InstancePtr<transport::StreamDialer>> {
        auto base = newSD(ctx, config->BaseConfig);
        if (!base) return Fail(base.error());
        std::string option = Opaque(config->URL);
        auto splitLen = ParseDecimalInt64(option);
        if (!splitLen) {
          return Fail(Errorf("invalid tlsfrag option: {}. It should be in tlsfrag:<number> format", option));
        }
        return tlsfrag::NewFixedLenStreamDialer(std::move(*base), *splitLen);
      });
}

}  // namespace corvane::config
