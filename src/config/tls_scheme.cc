/*
 * Translates the options of a TLS URL into client options and wraps the base stream dialer with
 * them. Parsing happens while the dialer is being built, so a bad option is reported before any
 * connection is dialed.
 */
#include "config/tls_scheme.h"

#include <optional>
#include <vector>

#include "config/options.h"
#include "transport/tls/stream_dialer.h"

namespace corvane::config {

namespace {
// Both names are optional and independent. "sni=a.example&certname=b.example" gives two options,
// one that sends a.example and one that checks the certificate against b.example. A name that is
// not given adds no option, which leaves that setting to the TLS dialer.
Result<std::vector<tls::ClientOption>> parseOptions(const Config& config) {
  std::optional<std::string> sni;
  std::optional<std::string> certName;
  if (Error err = ParseOptions(Opaque(config.URL), {{"sni", &sni}, {"certname", &certName, "certName"}})) {
    return Fail(err);
  }
  std::vector<tls::ClientOption> options;
  if (sni) options.push_back(tls::WithSNI(*sni));
  if (certName) options.push_back(tls::WithCertVerifier(std::make_shared<tls::StandardCertVerifier>(*certName)));
  return options;
}
}  // namespace

void registerTLSStreamDialer(TypeRegistry<transport::StreamDialer>& registry, std::string typeID,
                             BuildFunc<transport::StreamDialer> newSD) {
  RegisterWrapping<transport::StreamDialer>(registry, std::move(typeID), std::move(newSD),
                                            [](InstancePtr<transport::StreamDialer> base,
                                               const Config& config) -> Result<InstancePtr<transport::StreamDialer>> {
                                              auto options = parseOptions(config);
                                              if (!options) return Fail(options.error());
                                              return tls::NewStreamDialer(std::move(base), std::move(*options));
                                            });
}

}  // namespace corvane::config
