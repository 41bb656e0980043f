/*
 * Builds dialers that open a WebSocket to whatever address is dialed, over a base stream dialer.
 * The path is read from the config when the dialer is built, while the address arrives with each
 * dial and is checked then. Stream and packet dialers share dialWebsocket and differ in the path
 * they take, the endpoint function they pass and the connection type they return.
 */
#include "config/websocket_scheme.h"

#include <algorithm>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <cctype>
#include <charconv>
#include <optional>

#include "config/options.h"
#include "transport/adaptors.h"
#include "transport/address/address.h"
#include "transport/websocket/endpoint.h"

namespace corvane::config {

namespace {

struct wsConfig {
  std::string tcpPath;
  std::string udpPath;
};

// An option left out and one given as empty both end up as an empty string, so the callers need a
// single test for a missing path.
Result<wsConfig> parseWSConfig(const Config& config) {
  std::optional<std::string> tcpPath;
  std::optional<std::string> udpPath;
  if (Error err = ParseOptions(Opaque(config.URL), {{"tcp_path", &tcpPath}, {"udp_path", &udpPath}})) {
    return Fail(err);
  }
  return wsConfig{tcpPath.value_or(""), udpPath.value_or("")};
}

// The whole text must be digits: "80x" stops before the end, and a sign or blank does not parse
// for an unsigned type. 70000 fits the 32-bit value and fails the range test, while a number too
// big for 32 bits fails through `ec`. Port 0 is accepted.
bool isPort(std::string_view text) {
  uint32_t port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size() && port <= 65535;
}

// The cast matters because isalnum is undefined for negative char values, which bytes above 127
// can be.
bool isHostName(std::string_view text) {
  auto allowed = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_'; };
  return !text.empty() && std::ranges::all_of(text, allowed);
}

// The URL is made from the dialed address, so anything but a host and a port
// there would change its path, query or user info, and the Host the server
// sees ("127.0.0.1/echo?:80" asks for the path /echo).
Error checkHostPort(const std::string& address) {
  // An IPv6 host contains colons, which isHostName refuses, so it can pass only through ParseIP.
  auto split = transport::SplitHostPort(address);
  if (split && isPort(split->port) && (transport::ParseIP(split->host) || isHostName(split->host))) return {};
  return Errorf("address \"{}\" is not a valid host:port", address);
}

// "ws://" and the address as given, then the path escaped as a URL path,
// rooted.
std::string wsURL(const std::string& address, const std::string& path) {
  // "echo" becomes "/echo"; without the slash the path would run into the port.
  std::string rooted = path.starts_with('/') ? path : "/" + path;
  // The slash is added to the allowed set to keep path segments apart. A question mark is escaped,
  // so "/a?b" becomes "/a%3Fb" and cannot start a query.
  return "ws://" + address + boost::urls::encode(rooted, boost::urls::pchars + '/');
}

// The parameters are taken by value because an awaitable starts running when it is awaited, and
// references to the caller's arguments could be dangling by then.
template <typename ConnPtr, typename NewEndpoint>
Task<Result<ConnPtr>> dialWebsocket(transport::StreamDialerPtr base, std::string path, NewEndpoint newEndpoint,
                                    Context ctx, std::string address) {
  if (Error invalid = checkHostPort(address)) {
    co_return Fail(Errorf("failed to create websocket stream endpoint: {}", invalid));
  }
  // The address is copied, not moved, because the URL below is built from it too.
  auto se = std::make_shared<transport::StreamDialerEndpoint>(std::move(base), address);
  auto connect = newEndpoint(wsURL(address, path), std::move(se), {});
  if (!connect) co_return Fail(Errorf("failed to create websocket stream endpoint: {}", connect.error()));
  // `connect` is a local of this coroutine, so the function object stays alive until the operation
  // it started has finished.
  co_return co_await (*connect)(std::move(ctx));
}

}  // namespace

void registerWebsocketStreamDialer(TypeRegistry<transport::StreamDialer>& registry, std::string typeID,
                                   BuildFunc<transport::StreamDialer> newSD) {
  RegisterWrapping<transport::StreamDialer>(
      registry, std::move(typeID), std::move(newSD),
      [](transport::StreamDialerPtr base, const Config& config) -> Result<transport::StreamDialerPtr> {
        auto parsed = parseWSConfig(config);
        if (!parsed) return Fail(parsed.error());
        // A udp_path is neither required nor used here, so one URL can carry both paths and serve
        // both kinds of dialer.
        if (parsed->tcpPath.empty()) return Fail(Error::New("must specify tcp_path"));
        return std::make_shared<transport::FuncStreamDialer>(
            [base, path = parsed->tcpPath](Context ctx, std::string address) {
              // Base and path are copied on every dial, since the stored function may be called
              // many times.
              return dialWebsocket<transport::StreamConnPtr>(base, path, websocket::NewStreamEndpoint, std::move(ctx),
                                                             std::move(address));
            });
      });
}

void registerWebsocketPacketDialer(TypeRegistry<transport::PacketDialer>& registry, std::string typeID,
                                   BuildFunc<transport::StreamDialer> newSD) {
  registry.RegisterType(
      std::move(typeID),
      [newSD = std::move(newSD)](const Context& ctx, const ConfigPtr& config) -> Result<transport::PacketDialerPtr> {
        // The WebSocket runs over a stream, whichever kind of dialer it serves.
        auto base = newSD(ctx, config->BaseConfig);
        // The base is built before the options are read, so its error is the one returned when
        // both are bad.
        if (!base) return Fail(base.error());
        auto parsed = parseWSConfig(*config);
        if (!parsed) return Fail(parsed.error());
        if (parsed->udpPath.empty()) return Fail(Error::New("must specify udp_path"));
        return std::make_shared<transport::FuncPacketDialer>(
            [base = *base, path = parsed->udpPath](Context ctx, std::string address) {
              return dialWebsocket<transport::ConnectionPtr>(base, path, websocket::NewPacketEndpoint, std::move(ctx),
                                                             std::move(address));
            });
      });
}

}  // namespace corvane::config
