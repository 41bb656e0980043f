// The TLS client against a server in the same loop, built on Asio's TLS
// stream: half-closing, how the stream ends, what a broken server gets, and
// the dialer's own checks.
#include "transport/tls/stream_conn.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "config/provider_container.h"
#include "support/memory_conn.h"
#include "support/run_task.h"
#include "support/test_certificates.h"
#include "transport/adaptors.h"
#include "transport/direct/tcp.h"
#include "transport/tls/stream_dialer.h"
#include "transport/tls/wrap_conn.h"

namespace corvane::tls {
namespace {

using boost::asio::ip::tcp;
using testing::RunTask;
namespace ssl = boost::asio::ssl;
using TLSServerStream = ssl::stream<tcp::socket>;

ConstBytes AsBytes(std::string_view text) { return {reinterpret_cast<const uint8_t*>(text.data()), text.size()}; }

X509StorePtr StoreOf(const std::string& pem) {
  X509StorePtr store(X509_STORE_new(), X509_STORE_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
  X509_STORE_add_cert(store.get(), cert);
  X509_free(cert);
  return store;
}

Task<std::pair<std::string, Error>> ReadToEnd(transport::StreamConn& conn) {
  std::string data;
  std::array<uint8_t, 16 * 1024> buffer;
  for (;;) {
    IoResult read = co_await conn.Read(buffer);
    data.append(reinterpret_cast<const char*>(buffer.data()), read.n);
    if (read.err) co_return std::pair{data, read.err};
  }
}

// A connection whose write side cannot be half-closed.
class NoHalfClose final : public transport::StreamConn {
 public:
  NoHalfClose(transport::StreamConnPtr conn, Error failure) : conn_(std::move(conn)), failure_(std::move(failure)) {}
  Task<IoResult> Read(Bytes buffer) override { return conn_->Read(buffer); }
  Task<IoResult> Write(ConstBytes data) override { return conn_->Write(data); }
  Error Close() override { return conn_->Close(); }
  Error CloseRead() override { return conn_->CloseRead(); }
  Task<Error> CloseWrite() override { co_return failure_; }
  transport::NetAddrPtr LocalAddr() const override { return conn_->LocalAddr(); }
  transport::NetAddrPtr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Error SetDeadline(TimePoint deadline) override { return conn_->SetDeadline(deadline); }
  Error SetReadDeadline(TimePoint deadline) override { return conn_->SetReadDeadline(deadline); }
  Error SetWriteDeadline(TimePoint deadline) override { return conn_->SetWriteDeadline(deadline); }

 private:
  transport::StreamConnPtr conn_;
  Error failure_;
};

class TLSStreamConnTest : public ::testing::Test {
 protected:
  // Serves one connection with `script`, which gets the accepted socket.
  void Serve(std::function<Task<void>(tcp::socket)> script) {
    asio::co_spawn(
        io_,
        [this, script = std::move(script)]() -> Task<void> {
          auto [ec, socket] = co_await acceptor_.async_accept(kUseTuple);
          if (!ec) co_await script(std::move(socket));
        },
        asio::detached);
  }

  // Serves one TLS connection: the handshake, then `script`.
  void ServeTLS(std::function<Task<void>(TLSServerStream&)> script) {
    Serve([this, script = std::move(script)](tcp::socket socket) -> Task<void> {
      TLSServerStream stream(std::move(socket), *server_tls_);
      auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, kUseTuple);
      EXPECT_FALSE(ec) << ec.message();
      if (!ec) co_await script(stream);
    });
  }

  Task<Result<transport::StreamConnPtr>> DialTCP() {
    transport::TCPDialer dialer;
    Context ctx = Context::Background();
    co_return co_await dialer.DialStream(ctx, Address());
  }

  Task<Result<std::shared_ptr<streamConn>>> Connect(Context ctx = Context::Background(),
                                                    CertVerifierPtr verifier = nullptr) {
    auto tcp = co_await DialTCP();
    if (!tcp) co_return Fail(tcp.error());
    std::vector<ClientOption> options{WithCertVerifier(verifier ? verifier : verifier_)};
    std::string name = "origin.test";
    transport::StreamConnPtr conn = *tcp;
    co_return co_await WrapConn(std::move(ctx), std::move(conn), std::move(name), std::move(options));
  }

  std::string Address() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

  asio::io_context io_;
  tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  testing::TestCertificates certificates_ = testing::MakeTestCertificates("DNS:origin.test");
  std::shared_ptr<ssl::context> server_tls_ = testing::ServerTLSContext(certificates_);
  CertVerifierPtr verifier_ = std::make_shared<StandardCertVerifier>("origin.test", StoreOf(certificates_.ca));
};

// After CloseWrite the server reads a clean end (close-notify, not a cut)
// and can still answer; the answer arrives whole.
TEST_F(TLSStreamConnTest, CloseWriteSendsCloseNotifyAndKeepsReading) {
  std::string server_got;
  boost::system::error_code server_end;
  ServeTLS([&](TLSServerStream& stream) -> Task<void> {
    std::string buffer;
    auto [ec, n] = co_await asio::async_read(stream, asio::dynamic_buffer(buffer), kUseTuple);
    server_got = buffer;
    server_end = ec;
    auto [write_ec, written] = co_await asio::async_write(stream, asio::buffer(std::string_view("answer")), kUseTuple);
    EXPECT_FALSE(write_ec);
    co_await stream.async_shutdown(kUseTuple);
    stream.next_layer().close();
  });
  RunTask(io_, [&]() -> Task<void> {
    auto conn = co_await Connect();
    EXPECT_TRUE(conn.has_value()) << conn.error().Message();
    if (!conn) co_return;
    co_await (*conn)->Write(AsBytes("request"));
    Error closed = co_await (*conn)->CloseWrite();
    EXPECT_FALSE(closed) << closed.Message();
    auto [answer, end] = co_await ReadToEnd(**conn);
    EXPECT_EQ(answer, "answer");
    EXPECT_TRUE(end.SameAs(ErrEOF())) << end.Message();
    (*conn)->Close();
  }());
  EXPECT_EQ(server_got, "request");
  EXPECT_EQ(server_end, asio::error::eof) << server_end.message();
}

// A server that stops without close-notify between records has said all
// it had; one that stops inside a record has not.
TEST_F(TLSStreamConnTest, EndWithoutCloseNotify) {
  struct Case {
    const char* name;
    std::string raw_tail;  // sent below TLS after the last record
    Error end;             // the sentinel behind it
  };
  const std::string cut_record = std::string("\x17\x03\x03\x00\x40", 5) + "abc";
  for (const Case& c :
       {Case{"at a record boundary", "", ErrEOF()}, Case{"inside a record", cut_record, ErrUnexpectedEOF()}}) {
    SCOPED_TRACE(c.name);
    ServeTLS([&](TLSServerStream& stream) -> Task<void> {
      co_await asio::async_write(stream, asio::buffer(std::string_view("hello")), kUseTuple);
      if (!c.raw_tail.empty()) co_await asio::async_write(stream.next_layer(), asio::buffer(c.raw_tail), kUseTuple);
      stream.next_layer().close();
    });
    auto [data, end] = RunTask(io_, [&]() -> Task<std::pair<std::string, Error>> {
      auto conn = co_await Connect();
      if (!conn) co_return std::pair{std::string(), conn.error()};
      auto result = co_await ReadToEnd(**conn);
      (*conn)->Close();
      co_return result;
    }());
    EXPECT_EQ(data, "hello");
    EXPECT_TRUE(Is(end, c.end)) << end.Message();
  }
}

// Servers that are not TLS servers, or stop halfway: a clear error, no hang.
TEST_F(TLSStreamConnTest, BrokenServersFailTheHandshake) {
  struct Case {
    const char* name;
    std::string sent;
    std::string error;
  };
  for (const Case& c : {Case{"plain HTTP", "HTTP/1.1 400 Bad Request\r\n\r\n", "tls: wrong version number"},
                        Case{"closes at once", "", "tls: unexpected EOF"},
                        Case{"half a record header", std::string("\x16\x03", 2), "tls: unexpected EOF"}}) {
    SCOPED_TRACE(c.name);
    Serve([&](tcp::socket socket) -> Task<void> {
      // The whole ClientHello is read first, so closing sends an end of
      // stream, not a reset.
      std::array<uint8_t, 5> header;
      co_await asio::async_read(socket, asio::buffer(header), kUseTuple);
      std::string hello(static_cast<size_t>(header[3]) << 8 | header[4], '\0');
      co_await asio::async_read(socket, asio::buffer(hello), kUseTuple);
      if (!c.sent.empty()) co_await asio::async_write(socket, asio::buffer(c.sent), kUseTuple);
      socket.close();
    });
    auto conn = RunTask(io_, Connect());
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().Message(), c.error);
  }
}

// A server that never answers holds the handshake only until the Context
// ends, and the Context's error is what the caller gets.
TEST_F(TLSStreamConnTest, SilentServerEndsWithTheContext) {
  std::optional<tcp::socket> held;
  Serve([&](tcp::socket socket) -> Task<void> {
    held.emplace(std::move(socket));
    co_return;
  });
  auto [ctx, cancel] = WithCancel(Context::Background());
  asio::co_spawn(
      io_,
      [&, cancel = cancel]() -> Task<void> {
        // Cancels once the server holds the connection.
        asio::steady_timer poll(io_);
        while (!held) {
          poll.expires_after(std::chrono::milliseconds(1));
          co_await poll.async_wait(kUseTuple);
        }
        cancel();
      },
      asio::detached);
  auto conn = RunTask(io_, Connect(ctx));
  ASSERT_FALSE(conn.has_value());
  EXPECT_TRUE(conn.error().SameAs(ErrCanceled())) << conn.error().Message();
}

// A verifier that holds its answer until released, as a check that waits on
// the system (for a root it fetches) may.
class HeldVerifier final : public CertVerifier {
 public:
  Error VerifyCertificate(const CertVerificationContext&) const override {
    started_ = true;
    std::unique_lock lock(mutex_);
    // Bounded, so that a check run on the loop cannot hang the test.
    released_.wait_for(lock, std::chrono::seconds(10), [&] { return free_; });
    return {};
  }
  bool Started() const { return started_; }
  void Release() {
    {
      std::lock_guard lock(mutex_);
      free_ = true;
    }
    released_.notify_all();
  }

 private:
  mutable std::atomic<bool> started_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable released_;
  bool free_ = false;
};

// A check that waits holds up neither the loop nor a dial whose Context
// ends: the dial fails with the Context's error while the check still runs.
TEST_F(TLSStreamConnTest, AWaitingCheckHoldsUpNeitherTheLoopNorTheContext) {
  auto held = std::make_shared<HeldVerifier>();
  Serve([&](tcp::socket socket) -> Task<void> {
    TLSServerStream stream(std::move(socket), *server_tls_);
    co_await stream.async_handshake(ssl::stream_base::server, kUseTuple);
  });
  auto [ctx, cancel] = WithCancel(Context::Background());
  asio::co_spawn(
      io_,
      [&, cancel = cancel]() -> Task<void> {
        // Runs only while the loop is free: cancels once the check started.
        asio::steady_timer poll(io_);
        while (!held->Started()) {
          poll.expires_after(std::chrono::milliseconds(1));
          co_await poll.async_wait(kUseTuple);
        }
        cancel();
      },
      asio::detached);
  auto conn = RunTask(io_, Connect(ctx, held));
  held->Release();
  ASSERT_FALSE(conn.has_value());
  EXPECT_TRUE(conn.error().SameAs(ErrCanceled())) << conn.error().Message();
}

// One read and one write at once: 8 MiB echoed while it is still being sent.
TEST_F(TLSStreamConnTest, ReadsAndWritesAtOnce) {
  ServeTLS([&](TLSServerStream& stream) -> Task<void> {
    std::array<char, 16 * 1024> buffer;
    for (;;) {
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), kUseTuple);
      if (ec) break;
      auto [write_ec, written] = co_await asio::async_write(stream, asio::buffer(buffer.data(), n), kUseTuple);
      if (write_ec) break;
    }
    co_await stream.async_shutdown(kUseTuple);
    stream.next_layer().close();
  });
  std::string data(8 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
  auto echoed = RunTask(io_, [&]() -> Task<std::string> {
    auto conn = co_await Connect();
    if (!conn) co_return conn.error().Message();
    std::shared_ptr<streamConn> tlsConn = *conn;
    asio::co_spawn(
        io_,
        [&, tlsConn]() -> Task<void> {
          co_await tlsConn->Write(AsBytes(data));
          co_await tlsConn->CloseWrite();
        },
        asio::detached);
    auto [received, end] = co_await ReadToEnd(*tlsConn);
    tlsConn->Close();
    co_return received;
  }());
  EXPECT_TRUE(echoed == data) << "the echo differs, " << echoed.size() << " bytes";
}

// A server that sends a long stream and then closes at once: every byte
// arrives before the end, read in buffers of changing sizes.
TEST_F(TLSStreamConnTest, LongStreamEndingAtOnceArrivesWhole) {
  std::string data(32 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 + i / 65536);
  ServeTLS([&](TLSServerStream& stream) -> Task<void> {
    for (size_t sent = 0, size = 1; sent < data.size(); sent += size, size = size * 7 % 100003 + 1) {
      size = std::min(size, data.size() - sent);
      co_await asio::async_write(stream, asio::buffer(data.data() + sent, size), kUseTuple);
    }
    co_await stream.async_shutdown(kUseTuple);
    stream.next_layer().close();
  });
  auto received = RunTask(io_, [&]() -> Task<std::string> {
    auto conn = co_await Connect();
    if (!conn) co_return conn.error().Message();
    std::string all;
    std::vector<uint8_t> buffer(70000);
    for (size_t size = 1;; size = size * 5 % 69997 + 1) {
      IoResult read = co_await (*conn)->Read(Bytes(buffer.data(), size));
      all.append(reinterpret_cast<const char*>(buffer.data()), read.n);
      if (read.err) break;
    }
    (*conn)->Close();
    co_return all;
  }());
  EXPECT_EQ(received.size(), data.size());
  EXPECT_TRUE(received == data) << "the stream differs";
}

TEST_F(TLSStreamConnTest, CloseWriteJoinsBothFailures) {
  const Error inner_failure = Error::New("cannot half-close");
  // Before the handshake there is nothing to end, and the inner stream is
  // still asked.
  auto context = ClientContext::New();
  ASSERT_TRUE(context.has_value());
  auto memory = std::make_shared<testing::MemoryConn>(io_.get_executor(), "", 1);
  auto fresh = streamConn::New(**context, std::make_shared<NoHalfClose>(memory, inner_failure), ClientConfig{});
  ASSERT_TRUE(fresh.has_value());
  Error both = RunTask(io_, (*fresh)->CloseWrite());
  EXPECT_EQ(both.Message(), "tls: CloseWrite called before handshake complete\ncannot half-close");
  EXPECT_TRUE(Is(both, inner_failure));
  (*fresh)->Close();

  // After it the close-notify goes out and the inner failure is all there is.
  ServeTLS([&](TLSServerStream& stream) -> Task<void> {
    std::string buffer;
    co_await asio::async_read(stream, asio::dynamic_buffer(buffer), kUseTuple);
  });
  Error only_inner = RunTask(io_, [&]() -> Task<Error> {
    auto tcp = co_await DialTCP();
    if (!tcp) co_return tcp.error();
    auto inner = std::make_shared<NoHalfClose>(*tcp, inner_failure);
    std::vector<ClientOption> options{WithCertVerifier(verifier_)};
    std::string name = "origin.test";
    Context ctx = Context::Background();
    auto conn = co_await WrapConn(ctx, inner, std::move(name), std::move(options));
    if (!conn) co_return conn.error();
    Error err = co_await (*conn)->CloseWrite();
    (*conn)->Close();
    co_return err;
  }());
  EXPECT_EQ(only_inner.Message(), "cannot half-close");
  EXPECT_TRUE(Is(only_inner, inner_failure));
}

// A server that speaks TLS 1.1 at most is refused, even when it would accept
// the weak algorithms that version needs: the client offers nothing below
// TLS 1.2.
TEST_F(TLSStreamConnTest, RefusesVersionsBelowTLS12) {
  SSL_CTX_set_max_proto_version(server_tls_->native_handle(), TLS1_1_VERSION);
  SSL_CTX_set_cipher_list(server_tls_->native_handle(), "DEFAULT@SECLEVEL=0");
  auto serve = [&]() -> Task<std::string> {
    auto [accept_ec, socket] = co_await acceptor_.async_accept(kUseTuple);
    TLSServerStream stream(std::move(socket), *server_tls_);
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, kUseTuple);
    co_return ec ? ERR_reason_error_string(ec.value()) : "accepted";
  };
  using namespace asio::experimental::awaitable_operators;
  auto [conn, server_end] = RunTask(io_, [&]() -> Task<std::tuple<Result<std::shared_ptr<streamConn>>, std::string>> {
    co_return co_await (Connect() && serve());
  }());
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().Message(), "tls: tlsv1 alert protocol version");
  EXPECT_EQ(server_end, "unsupported protocol");
}

// Every `tls` part of a chain uses one engine context: a chain of many parts
// costs no more engine state than one.
TEST(TLSStreamDialerTest, PartsShareOneEngineContext) {
  static std::atomic<int> made{0};
  static const int counting = CRYPTO_get_ex_new_index(
      CRYPTO_EX_INDEX_SSL_CTX, 0, nullptr, [](void*, void*, CRYPTO_EX_DATA*, int, long, void*) { ++made; }, nullptr,
      nullptr);
  ASSERT_GE(counting, 0);
  made = 0;
  std::string chain = "tls";
  for (int i = 0; i < 99; ++i) chain += "|tls:sni=front.test";
  auto dialer = config::NewDefaultProviders()->NewStreamDialer(Context::Background(), chain);
  ASSERT_TRUE(dialer.has_value()) << dialer.error().Message();
  // The first part may be the one that makes it.
  EXPECT_LE(made.load(), 1);
}

TEST(TLSStreamDialerTest, ChecksItsArguments) {
  EXPECT_EQ(NewStreamDialer(nullptr, {}).error().Message(), "base dialer must not be nil");

  int dials = 0;
  auto base = std::make_shared<transport::FuncStreamDialer>(
      [&](Context, std::string) -> Task<Result<transport::StreamConnPtr>> {
        ++dials;
        co_return Fail(Error::New("not reached"));
      });
  auto dialer = NewStreamDialer(base, {});
  ASSERT_TRUE(dialer.has_value());
  asio::io_context io;
  auto conn = RunTask(io, (*dialer)->DialStream(Context::Background(), "origin.test"));
  ASSERT_FALSE(conn.has_value());
  EXPECT_TRUE(conn.error().Message().starts_with("invalid address: ")) << conn.error().Message();
  EXPECT_EQ(dials, 0);
}

}  // namespace
}  // namespace corvane::tls
