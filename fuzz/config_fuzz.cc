// Config text: parsing, then building the chain through every registry with
// every scheme registered. Building touches no network (dialers only dial
// when asked), so any input must end in a built object or an error.
#include <string_view>

#include "config/config.h"
#include "config/provider_container.h"
#include "fuzz_support.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const config::ProviderContainerPtr providers = config::NewDefaultProviders();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = config::ParseConfig(text);
  Context ctx = Context::Background();
  auto stream = providers->NewStreamDialer(ctx, text);
  auto packet = providers->NewPacketDialer(ctx, text);
  auto listener = providers->NewPacketListener(ctx, text);
  if (!parsed) {
    // A parse error is what every registry reports, unchanged.
    FUZZ_CHECK(!stream && !packet && !listener);
    FUZZ_CHECK(stream.error().Message() == parsed.error().Message());
    return 0;
  }
  FUZZ_CHECK(!stream || *stream);
  FUZZ_CHECK(!packet || *packet);
  FUZZ_CHECK(!listener || *listener);
  return 0;
}
