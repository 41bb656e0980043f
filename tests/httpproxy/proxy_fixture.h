#pragma once

#include <gtest/gtest.h>

#include "http/server/server.h"
#include "httpproxy/proxy_handler.h"
#include "support/loopback.h"
#include "transport/direct/tcp.h"

namespace corvane::httpproxy {

// The proxy handler over a direct chain (or the given dialer and datagram
// side), served on a loop thread so the test's own thread can be the client.
class ProxyFixture : public ::testing::Test {
 protected:
  explicit ProxyFixture(transport::StreamDialerPtr dialer = std::make_shared<transport::TCPDialer>(),
                        Result<transport::PacketDialerPtr> packetDialer = NoPacketDialer())
      : listener_(loop_.io(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        handler_(NewProxyHandler(std::move(dialer), std::move(packetDialer))),
        server_([handler = handler_](http::ResponseWriter& w, http::Request& r) { return handler->ServeHTTP(w, r); }) {
    proxy_port_ = listener_.local_endpoint().port();
    asio::co_spawn(loop_.io(), server_.Serve(listener_), asio::detached);
  }
  ~ProxyFixture() override { loop_.Stop(); }

  std::string ProxyURL() const { return "http://127.0.0.1:" + std::to_string(proxy_port_); }

  testing::LoopThread loop_;
  asio::ip::tcp::acceptor listener_;
  std::shared_ptr<ProxyHandler> handler_;
  http::Server server_;
  uint16_t proxy_port_ = 0;
};

}  // namespace corvane::httpproxy
