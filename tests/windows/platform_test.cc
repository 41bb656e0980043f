// The Windows platform layer under wine: what wine cannot show for real (the
// exclusive listening port, the system's certificate store) is checked as
// far as our own calls go.
#include "helper/platform.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <wincrypt.h>
#include <windows.h>

#include <boost/asio/ip/tcp.hpp>
#include <thread>

#include "support/run_task.h"
#include "transport/blocking/wake.h"
#include "transport/direct/tcp.h"
#include "transport/tls/trust/system_roots.h"

namespace corvane::testing {
namespace {

using asio::ip::tcp;
using std::chrono::seconds;

TEST(ListenerAddressReuse, TheListeningPortIsExclusive) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::v4());
  ASSERT_FALSE(helper::SetListenerAddressReuse(acceptor));
  asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE> exclusive;
  tcp::acceptor::reuse_address shared;
  acceptor.get_option(exclusive);
  acceptor.get_option(shared);
  EXPECT_TRUE(exclusive.value());
  EXPECT_FALSE(shared.value());
}

// The timings go in with one call that cannot be read back; that keep-alive
// is on can be.
TEST(KeepAlive, DialedConnectionsProbeAQuietPath) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto dialed =
      RunTask(io, transport::TCPDialer().DialStream(Context::Background(),
                                                    "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port())));
  ASSERT_TRUE(dialed) << dialed.error().Message();
  auto* conn = dynamic_cast<transport::TCPConn*>(dialed->get());
  ASSERT_NE(conn, nullptr);
  tcp::socket::keep_alive keep_alive;
  conn->Socket().get_option(keep_alive);
  EXPECT_TRUE(keep_alive.value());
}

TEST(Wake, ANotifierOnAnotherThreadWakesTheWaiter) {
  asio::io_context io;
  for (bool by_destruction : {false, true}) {
    SCOPED_TRACE(by_destruction);
    auto wake = transport::NewWake(io.get_executor());
    ASSERT_TRUE(wake.has_value()) << wake.error().Message();
    auto& [waiter, notifier] = *wake;
    std::thread thread([notifier = std::move(notifier), by_destruction]() mutable {
      if (!by_destruction) notifier->Notify();
    });
    Error err = RunTask(io, waiter.Wait(), seconds(30));
    thread.join();
    EXPECT_FALSE(err) << err.Message();
  }
}

// Every X.509 certificate of the system's ROOT store reaches OpenSSL's store.
TEST(SystemRoots, HoldTheSystemStoresRootCertificates) {
  X509_STORE* store = X509_STORE_new();
  tls::AddSystemRoots(store);
  size_t in_system = 0;
  HCERTSTORE system = ::CertOpenSystemStoreW(0, L"ROOT");
  ASSERT_NE(system, nullptr);
  for (const CERT_CONTEXT* cert = ::CertEnumCertificatesInStore(system, nullptr); cert != nullptr;
       cert = ::CertEnumCertificatesInStore(system, cert)) {
    const unsigned char* der = cert->pbCertEncoded;
    X509* x509 = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
    ASSERT_NE(x509, nullptr);
    EXPECT_NE(
        X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, X509_get_subject_name(x509)),
        nullptr);
    X509_free(x509);
    ++in_system;
  }
  ::CertCloseStore(system, 0);
  EXPECT_GT(in_system, 0u);
  X509_STORE_free(store);
}

}  // namespace
}  // namespace corvane::testing
