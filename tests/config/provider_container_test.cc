/*
 * Tests how a container turns config text into stream dialers, packet dialers and packet
 * listeners, each kind through a provider of its own. A provider finds the builder registered for
 * a scheme and runs it, or returns its base instance when the config is null. Builders of chained
 * schemes ask a provider for the part before them through BaseConfig. The last test counts builder
 * calls to show that parts are shared within one build and not between builds.
 */
#include "config/provider_container.h"

#include <gtest/gtest.h>

#include "transport/direct/tcp.h"
#include "transport/direct/udp.h"

namespace corvane::config {
namespace {

TEST(ProviderContainer, EmptyTextBuildsDirectBases) {
  auto container = NewDefaultProviders();
  auto stream = container->NewStreamDialer(Context::Background(), "  ");
  ASSERT_TRUE(stream.has_value());
  // The cast checks the concrete type: text of blanks alone counts as empty and gives the direct
  // base.
  EXPECT_NE(dynamic_cast<const transport::TCPDialer*>(stream->get()), nullptr);
  auto packet = container->NewPacketDialer(Context::Background(), "");
  ASSERT_TRUE(packet.has_value());
  EXPECT_NE(dynamic_cast<const transport::UDPDialer*>(packet->get()), nullptr);
  auto listener = container->NewPacketListener(Context::Background(), "");
  ASSERT_TRUE(listener.has_value());
  const auto* udp = dynamic_cast<const transport::UDPListener*>(listener->get());
  ASSERT_NE(udp, nullptr);
  EXPECT_EQ(udp->Address, "");
}

TEST(ProviderContainer, SchemeLookupIgnoresCase) {
  auto container = NewDefaultProviders();
  EXPECT_TRUE(container->NewStreamDialer(Context::Background(), "OVERRIDE:port=1").has_value());
}

// "/path" has no scheme, so an empty name is looked up and quoted in the error. An empty part
// between two bars is a fault, although text that is empty as a whole is not.
TEST(ProviderContainer, BuildErrors) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"nosuch:1", "config type 'nosuch' is not registered"},
      {"/path", "config type '' is not registered"},
      {"override:port=1||override:port=2", "empty config part"},
  };
  auto container = NewDefaultProviders();
  for (const auto& c : cases) {
    auto dialer = container->NewStreamDialer(Context::Background(), c.text);
    ASSERT_FALSE(dialer.has_value()) << c.text;
    EXPECT_EQ(dialer.error().Message(), c.message) << c.text;
  }
}

TEST(ProviderContainer, SchemeOnlyInOneProviderIsMissingFromOthers) {
  auto container = NewProviderContainer();
  // Each provider keeps its own registrations, so this one leaves the packet side without the
  // scheme. The dialer is built but never dialed.
  container->StreamDialers.RegisterType("streamonly", [](const Context&, const ConfigPtr&) {
    return Result<InstancePtr<StreamDialer>>(std::make_shared<transport::TCPDialer>());
  });
  EXPECT_TRUE(container->NewStreamDialer(Context::Background(), "streamonly").has_value());
  auto packet = container->NewPacketDialer(Context::Background(), "streamonly");
  ASSERT_FALSE(packet.has_value());
  EXPECT_EQ(packet.error().Message(), "config type 'streamonly' is not registered");
}

TEST(ExtensibleProvider, NoBaseInstance) {
  ExtensibleProvider<StreamDialer> provider;
  // A null config asks for the base instance, which a newly made provider does not have.
  auto dialer = provider.NewInstance(Context::Background(), nullptr);
  ASSERT_FALSE(dialer.has_value());
  EXPECT_EQ(dialer.error().Message(), "base instance is not configured");
  // A provider told why it has no base reports that instead.
  Error why = Error::New("config type 'split' is not registered");
  provider.BaseInstanceError = why;
  dialer = provider.NewInstance(Context::Background(), nullptr);
  ASSERT_FALSE(dialer.has_value());
  // SameAs, rather than a comparison of messages, checks that the stored error itself is handed
  // back.
  EXPECT_TRUE(dialer.error().SameAs(why));
}

TEST(ExtensibleProvider, RegisterTypeReplaces) {
  ExtensibleProvider<StreamDialer> provider;
  auto first = std::make_shared<transport::TCPDialer>();
  auto second = std::make_shared<transport::TCPDialer>();
  provider.RegisterType("x",
                        [first](const Context&, const ConfigPtr&) { return Result<InstancePtr<StreamDialer>>(first); });
  provider.RegisterType(
      "x", [second](const Context&, const ConfigPtr&) { return Result<InstancePtr<StreamDialer>>(second); });
  auto config = ParseConfig("x");
  ASSERT_TRUE(config.has_value());
  auto built = provider.NewInstance(Context::Background(), *config);
  ASSERT_TRUE(built.has_value());
  // Both dialers have the same type, so only the pointer tells which of the two builders ran.
  EXPECT_EQ(built->get(), second.get());
}

// A part that needs both a stream and a packet base, like a socks5 packet
// part, builds the part before it twice: a chain of them must still build
// each part once per provider, not once per path that reaches it. The next
// build starts afresh.
TEST(ProviderContainer, BuildsEachPartOncePerProvider) {
  auto container = NewProviderContainer();
  auto newSD = container->StreamDialers.NewInstanceFunc();
  auto newPD = container->PacketDialers.NewInstanceFunc();
  int streamBuilds = 0;
  int packetBuilds = 0;
  // The builders capture the counters and both functions by reference, so they may run only while
  // this test's locals are alive.
  container->StreamDialers.RegisterType("both", [&](const Context& ctx, const ConfigPtr& config) {
    ++streamBuilds;
    return newSD(ctx, config->BaseConfig);
  });
  container->PacketDialers.RegisterType(
      "both", [&](const Context& ctx, const ConfigPtr& config) -> Result<InstancePtr<PacketDialer>> {
        ++packetBuilds;
        // The stream is built only to reach the part before by a second path, then dropped; its
        // failure still fails the packet build.
        if (auto stream = newSD(ctx, config->BaseConfig); !stream) return Fail(stream.error());
        return newPD(ctx, config->BaseConfig);
      });
  std::string text = "both";
  // Gives 30 parts. Were streams not shared, each packet part would rebuild all the streams before
  // it: 29 + 28 + ... + 1 = 435 builds instead of 29.
  for (int i = 1; i < 30; ++i) text += "|both";
  for (int build = 1; build <= 2; ++build) {
    SCOPED_TRACE(build);
    ASSERT_TRUE(container->NewPacketDialer(Context::Background(), text).has_value());
    // The outermost part is built only as a packet dialer, hence 29 streams against 30 packets.
    // The second round must reach 58 and 60, which shows that nothing is reused from the first.
    EXPECT_EQ(streamBuilds, 29 * build);
    EXPECT_EQ(packetBuilds, 30 * build);
  }
}

}  // namespace
}  // namespace corvane::config
