/*
 * Speaks HTTP/1.1 as a client over one connection, with a single class template for plain and TLS
 * streams. WriteRequest serializes a request into a byte vector and sends it, ReadResponseHead
 * parses the answer, and ReadBody or CopyBody deliver what follows. A read may leave more in
 * buffer_ than it needed, so the body code takes what is there before it reads the stream again.
 * Between requests WatchIdle keeps one read open, and the next ReadResponseHead has to wait for
 * it. Failures while sending or receiving clear reusable_, which Reusable weighs together with the
 * state of the body.
 */
#include "http/client/conn.h"

#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/limited_reader.h"
#include "http/bounded_parser.h"
#include "http/client/tls.h"
#include "http/request_body_length.h"
#include "transport/async_stream.h"

namespace corvane::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;

namespace {

// asio::ssl::stream reaches the transport beneath it through lowest_layer();
// the adapter is the lowest layer there is.
class LayeredStream : public transport::StreamConnAsyncStream {
 public:
  using StreamConnAsyncStream::StreamConnAsyncStream;
  using lowest_layer_type = LayeredStream;
  lowest_layer_type& lowest_layer() { return *this; }
  const lowest_layer_type& lowest_layer() const { return *this; }
};

using TLSStream = ssl::stream<LayeredStream>;

constexpr size_t kBodyChunkSize = 32 * 1024;
constexpr size_t kIdleReadSize = 4 * 1024;

// Fields the client writes itself, whatever the caller put in the header.
bool WrittenByClient(bhttp::field name) {
  // If a caller's own Content-Length stayed in, a chunked body would go out with two contradicting
  // framings, and the server could not tell where the request ends.
  return name == bhttp::field::host || name == bhttp::field::content_length ||
         name == bhttp::field::transfer_encoding || name == bhttp::field::trailer;
}

// Appends to `out` what the serializer has ready: everything up to where it
// waits for more of the body.
Error Serialize(bhttp::request_serializer<bhttp::buffer_body>& serializer, std::vector<uint8_t>& out) {
  boost::system::error_code ec;
  while (!serializer.is_done()) {
    // The serializer lends its buffers for this call, so they are copied to the end of `out`.
    // Without consume, the next round would offer the same bytes again.
    serializer.next(ec, [&serializer, &out](boost::system::error_code&, const auto& buffers) {
      size_t size = asio::buffer_size(buffers);
      size_t at = out.size();
      out.resize(at + size);
      asio::buffer_copy(asio::buffer(out.data() + at, size), buffers);
      serializer.consume(size);
    });
    // The normal stop while more of the body is to come. A request without a body, or one whose
    // last piece was given, ends by is_done instead.
    if (ec == bhttp::error::need_buffer) break;
    if (ec) return FromBoost(ec);
  }
  return {};
}

// Servers may insist on a length for these even when there is no body.
bool ExpectsBody(std::string_view method) { return method == "POST" || method == "PUT" || method == "PATCH"; }

// An HTTP/1.1 connection over Stream: LayeredStream for plain, TLSStream for https. stream_ and
// conn_ reach the same connection, but under TLS only stream_ yields readable bytes. It must be
// owned by a shared_ptr, since a pending idle read and the ByteStream keep it alive through
// shared_from_this.
template <typename Stream>
class BasicClientConn final : public ClientConn, public std::enable_shared_from_this<BasicClientConn<Stream>> {
 public:
  BasicClientConn(asio::any_io_executor executor, transport::StreamConnPtr conn, Stream stream,
                  std::shared_ptr<ssl::context> tls = nullptr, std::string host = {})
      : executor_(executor),
        conn_(std::move(conn)),
        stream_(std::move(stream)),
        tls_(std::move(tls)),
        host_(std::move(host)),
        idle_read_done_(executor) {}

  asio::any_io_executor GetExecutor() const override { return executor_; }

  Task<Error> Handshake(Context ctx) override {
    if constexpr (std::is_same_v<Stream, TLSStream>) {
      SSL* native = stream_.native_handle();
      if (Error err = ConfigureClientTLS(native, host_)) co_return err;
      auto [ec] = co_await stream_.async_handshake(ssl::stream_base::client, kUseTuple);
      // It stops for the check of the server's certificate, then goes on.
      while (ec && co_await RunWaitingCheck(native, ctx)) {
        std::tie(ec) = co_await stream_.async_handshake(ssl::stream_base::client, kUseTuple);
      }
      if (ec) reusable_ = false;
      co_return Convert(ec);
    } else {
      co_return Error();
    }
  }

  std::string NegotiatedProtocol() override {
    if constexpr (std::is_same_v<Stream, TLSStream>) {
      const unsigned char* protocol = nullptr;
      unsigned int length = 0;
      SSL_get0_alpn_selected(stream_.native_handle(), &protocol, &length);
      if (!protocol) return {};
      return std::string(reinterpret_cast<const char*>(protocol), length);
    } else {
      return {};
    }
  }

  transport::ConnectionPtr ByteStream() override { return std::make_shared<RawConnection>(this->shared_from_this()); }

  Task<Error> WriteRequest(const RequestHead& head, Reader* body, std::optional<uint64_t> length) override {
    received_nothing_ = true;
    bhttp::request<bhttp::buffer_body> request;
    request.version(11);
    request.method_string(head.method);
    request.target(head.target);
    request.set(bhttp::field::host, head.host);
    if (head.header) {
      for (const auto& field : *head.header) {
        if (!WrittenByClient(field.name())) request.insert(field.name_string(), field.value());
      }
    }
    if (head.accept_gzip) request.set(bhttp::field::accept_encoding, "gzip");
    // One framing at most is chosen: Content-Length for a body of known length, chunked coding for
    // an unknown one, and a length of 0 for a POST, PUT or PATCH without a body. Other requests
    // without a body carry neither.
    if (body && length) {
      request.content_length(*length);
    } else if (body) {
      request.chunked(true);
    } else if (ExpectsBody(head.method)) {
      request.content_length(0);
    }
    request.body().data = nullptr;
    request.body().more = body != nullptr;

    // The head leaves in one write, and a request with a body holds it for
    // the body's first bytes to go with it: a request split over several
    // segments costs round trips, and a shaping layer below would cut it
    // where no browser does.
    bhttp::request_serializer<bhttp::buffer_body> serializer(request);
    std::vector<uint8_t> out;
    if (Error err = Serialize(serializer, out)) co_return Broken(err);
    if (body) co_return Broken(co_await WriteBody(request, serializer, out, *body, length));
    IoResult written = co_await WriteAll(out);
    co_return Broken(written.err);
  }

  Task<Result<ResponseHead>> ReadResponseHead(bool head_request) override {
    received_nothing_ = true;
    // This comes before the parser touches buffer_: a pending idle read still writes into the
    // space it prepared there, and a second read beside it would compete for the same bytes.
    if (Error err = co_await FinishIdleRead()) co_return Fail(Broken(err));
    for (;;) {
      parser_.emplace();
      parser_->body_limit(boost::none);
      // An answer to HEAD may announce a length but has no body; unless told so, the parser would
      // wait for bytes that never come.
      if (head_request) parser_->skip(true);
      auto [ec, n] = co_await bhttp::async_read_header(stream_, buffer_, *parser_, kUseTuple);
      // Once a byte has come, even of an interim answer, a close means a broken response and gives
      // ErrUnexpectedEOF. Before that it gives ErrEOF, as when a server drops a kept connection.
      if (parser_->got_some()) received_nothing_ = false;
      if (ec && IsEnd(ec)) co_return Fail(Broken(received_nothing_ ? ErrEOF() : ErrUnexpectedEOF()));
      if (ec) co_return Fail(Broken(Convert(ec)));
      unsigned status = parser_->get().result_int();
      // Interim answers (100 Continue and the like) precede the real one;
      // 101 ends HTTP on this connection and is the answer itself.
      if (status >= 100 && status < 200 && status != 101) continue;
      break;
    }
    // Bodies already finished (HEAD, 204, zero length) and chunked ones stay with the parser; the
    // rest are read raw. Without a Content-Length, `left` stays empty and the body runs to the
    // close.
    raw_body_.reset();
    if (!parser_->is_done() && !parser_->chunked()) {
      auto length = parser_->content_length();
      raw_body_.emplace(RawBody{length ? std::optional<uint64_t>(*length) : std::nullopt});
    }
    const auto& message = parser_->get();
    ResponseHead head{message.result_int(), std::string(message.reason()), {}};
    for (const auto& field : message) head.header.insert(field.name_string(), field.value());
    co_return head;
  }

  bool ReceivedNothing() const override { return received_nothing_; }

  Task<IoResult> ReadBody(Bytes buffer) override {
    if (!parser_ || BodyDone()) co_return IoResult{0, ErrEOF()};
    if (buffer.empty()) co_return IoResult{};
    if (raw_body_) co_return co_await ReadRawBody(buffer);
    // Only chunked bodies get here. One read may bring nothing but chunk framing, so the loop goes
    // on until there are body bytes, an end or an error.
    for (;;) {
      auto& body = parser_->get().body();
      body.data = buffer.data();
      body.size = buffer.size();
      auto [ec, n] = co_await bhttp::async_read_some(stream_, buffer_, *parser_, kUseTuple);
      // The parser lowers body.size as it fills the buffer: 4096 offered and 1096 left means that
      // 3000 bytes came.
      size_t got = buffer.size() - parser_->get().body().size;
      body.data = nullptr;
      // need_buffer says that the caller's buffer is full, which is a good read and no failure.
      if (ec == bhttp::error::need_buffer) ec = {};
      // A body that runs to the end of the connection may end without TLS's
      // close_notify; the length was never promised, so that is its end.
      if (ec == ssl::error::stream_truncated && parser_->need_eof()) parser_->put_eof(ec);
      if (ec) co_return IoResult{got, Broken(IsEnd(ec) ? ErrUnexpectedEOF() : Convert(ec))};
      if (got > 0) co_return IoResult{got, {}};
      if (parser_->is_done()) co_return IoResult{0, ErrEOF()};
    }
  }

  Task<CopyResult> CopyBody(Writer& destination) override {
    if constexpr (!std::is_same_v<Stream, TLSStream>) {
      // On a plain connection a raw body can be copied from conn_ itself. Under TLS it must come
      // through stream_ to be decrypted, by way of ReadBody.
      if (raw_body_) co_return co_await CopyRawBody(destination);
    }
    BodyReader body(*this);
    co_return co_await CopyBuffer(destination, body);
  }

  // False before the first response. A raw body keeps its own count, because its bytes bypass the
  // parser, which would not report it as done.
  bool BodyDone() const override { return parser_ && (raw_body_ ? raw_body_->done : parser_->is_done()); }

  void ForbidReuse() override { reusable_ = false; }

  // BodyDone stands before keep_alive because it proves that parser_ is set. keep_alive is false
  // for a body that ends with the connection, and bytes left in buffer_ would be taken for the
  // start of the next response.
  bool Reusable() const override { return reusable_ && BodyDone() && parser_->keep_alive() && buffer_.size() == 0; }

  void WatchIdle(std::function<void()> on_failure) override {
    // No bytes are due while the connection idles, so any end of this read, data included, calls
    // on_failure. What it brings is kept in buffer_, and the handler's `self` holds the connection
    // until the read is over.
    on_idle_failure_ = std::move(on_failure);
    idle_read_pending_ = true;
    idle_read_ec_ = {};
    stream_.async_read_some(
        buffer_.prepare(kIdleReadSize),
        [self = this->shared_from_this()](const boost::system::error_code& ec, size_t n) { self->OnIdleRead(ec, n); });
  }

  // Drops just the callback. The read stays open and receives the first bytes of the next
  // response, for which ReadResponseHead waits in FinishIdleRead.
  void TakeIdle() override { on_idle_failure_ = nullptr; }

  Error Close() override {
    reusable_ = false;
    return conn_->Close();
  }

 private:
  // A body with a length, or one that runs to the end of the connection,
  // needs no parsing: it is read straight into the caller's buffer, after
  // whatever the head's read brought along.
  struct RawBody {
    std::optional<uint64_t> left;  // none: until the destination closes
    bool done = false;
  };

  Task<IoResult> ReadRawBody(Bytes buffer) {
    RawBody& body = *raw_body_;
    // Keeps the read within the body: with 10 bytes left and room for 4096, 10 are asked for.
    // Anything beyond them in buffer_ stays there and makes Reusable false.
    if (body.left && *body.left < buffer.size()) buffer = buffer.first(static_cast<size_t>(*body.left));
    IoResult read;
    if (buffer_.size() > 0) {
      read.n = asio::buffer_copy(asio::buffer(buffer.data(), buffer.size()), buffer_.data());
      buffer_.consume(read.n);
    } else {
      read = co_await ReadSome(buffer);
    }
    if (body.left) {
      *body.left -= read.n;
      body.done = *body.left == 0;
    }
    if (!read.err) co_return read;
    if (Is(read.err, ErrEOF()) && !body.left) {
      body.done = true;
      co_return read;
    }
    co_return IoResult{read.n, Broken(Is(read.err, ErrEOF()) ? ErrUnexpectedEOF() : read.err)};
  }

  Task<CopyResult> CopyRawBody(Writer& destination) {
    RawBody& body = *raw_body_;
    CopyResult total;
    auto account = [&body, &total](size_t n) {
      total.n += static_cast<int64_t>(n);
      if (!body.left) return;
      *body.left -= n;
      body.done = *body.left == 0;
    };
    // What the head's read brought along goes first.
    if (!body.done && buffer_.size() > 0) {
      size_t n = buffer_.size();
      if (body.left && *body.left < n) n = static_cast<size_t>(*body.left);
      IoResult written = co_await destination.Write(ConstBytes(static_cast<const uint8_t*>(buffer_.data().data()), n));
      buffer_.consume(written.n);
      account(written.n);
      if (written.err) {
        total.err = Broken(written.err);
        co_return total;
      }
    }
    if (body.done) co_return total;
    // With 1000 bytes declared and 300 taken from buffer_, at most 700 are read here.
    LimitedReader rest(*conn_, body.left.value_or(UINT64_MAX));
    CopyResult copied = co_await Copy(destination, rest);
    account(static_cast<size_t>(copied.n));
    if (copied.err) {
      total.err = Broken(copied.err);
    } else if (body.left) {
      // The copy ended without an error but below the limit: if 600 of those 700 came, 100 are
      // missing.
      if (!body.done) total.err = Broken(ErrUnexpectedEOF());
    } else {
      body.done = true;  // the destination closed: that is the end
    }
    co_return total;
  }

  // The connection below HTTP/1.1: what ReadSome and WriteAll move.
  class RawConnection final : public transport::Connection {
   public:
    explicit RawConnection(std::shared_ptr<BasicClientConn> conn) : conn_(std::move(conn)) {}
    Task<IoResult> Read(Bytes buffer) override { return conn_->ReadSome(buffer); }
    Task<IoResult> Write(ConstBytes data) override { return conn_->WriteAll(data); }
    Error Close() override { return conn_->Close(); }
    transport::NetAddrPtr LocalAddr() const override { return conn_->conn_->LocalAddr(); }
    transport::NetAddrPtr RemoteAddr() const override { return conn_->conn_->RemoteAddr(); }
    Error SetDeadline(TimePoint deadline) override { return conn_->conn_->SetDeadline(deadline); }
    Error SetReadDeadline(TimePoint deadline) override { return conn_->conn_->SetReadDeadline(deadline); }
    Error SetWriteDeadline(TimePoint deadline) override { return conn_->conn_->SetWriteDeadline(deadline); }

   private:
    std::shared_ptr<BasicClientConn> conn_;
  };

  // The body as a Reader, for copies that must decode it.
  class BodyReader final : public Reader {
   public:
    explicit BodyReader(BasicClientConn& conn) : conn_(conn) {}
    Task<IoResult> Read(Bytes buffer) override { return conn_.ReadBody(buffer); }

   private:
    BasicClientConn& conn_;
  };

  // One read from the destination, below HTTP; EOF when it closes.
  Task<IoResult> ReadSome(Bytes buffer) {
    if constexpr (std::is_same_v<Stream, TLSStream>) {
      auto [ec, n] = co_await stream_.async_read_some(asio::buffer(buffer.data(), buffer.size()), kUseTuple);
      co_return IoResult{n, ec && IsEnd(ec) ? ErrEOF() : Convert(ec)};
    } else {
      co_return co_await conn_->Read(buffer);
    }
  }

  // All of `data` to the destination, below HTTP.
  Task<IoResult> WriteAll(ConstBytes data) {
    if constexpr (std::is_same_v<Stream, TLSStream>) {
      auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(data.data(), data.size()), kUseTuple);
      co_return IoResult{n, Convert(ec)};
    } else {
      co_return co_await conn_->Write(data);
    }
  }

  // Sends `out` (the head, not sent yet) with the body's first bytes, then
  // the rest of the body, one write for each read of it that brings bytes
  // and one for the end of a chunked body.
  Task<Error> WriteBody(bhttp::request<bhttp::buffer_body>& request,
                        bhttp::request_serializer<bhttp::buffer_body>& serializer, std::vector<uint8_t>& out,
                        Reader& body, std::optional<uint64_t> length) {
    std::vector<uint8_t> chunk(kBodyChunkSize);
    uint64_t sent = 0;
    for (;;) {
      IoResult read = co_await body.Read(chunk);
      bool end = Is(read.err, ErrEOF());
      if (read.err && !end) co_return read.err;
      // An empty piece is skipped, as a chunk of size 0 would tell the server that the body is
      // over.
      if (read.n == 0 && !end) continue;
      sent += read.n;
      // Both checks come before the write. With a length of 10 and reads of 6 and 6, the second
      // piece is not sent; with an end after 6, ErrBodyShorter gets 10 and 6. The request is then
      // incomplete, and Broken in WriteRequest rules out reuse.
      if (length && sent > *length) co_return ErrBodyLonger(*length);
      if (end && length && sent != *length) co_return ErrBodyShorter(*length, sent);
      // An end without bytes gives the serializer null data: it adds the closing chunk to a
      // chunked body and nothing to one with a length. The head of an empty body is still in `out`
      // and goes out now.
      request.body().data = read.n > 0 ? chunk.data() : nullptr;
      request.body().size = read.n;
      request.body().more = !end;
      if (Error err = Serialize(serializer, out)) co_return err;
      request.body().data = nullptr;
      if (!out.empty()) {
        IoResult written = co_await WriteAll(out);
        if (written.err) co_return written.err;
        out.clear();
      }
      if (end) co_return Error();
    }
  }

  void OnIdleRead(const boost::system::error_code& ec, size_t n) {
    // Bytes and result are stored before the timer wakes FinishIdleRead. The callback is taken out
    // of its member before it runs, so it runs once at most.
    buffer_.commit(n);
    idle_read_pending_ = false;
    idle_read_ec_ = ec;
    idle_read_done_.cancel();
    if (auto on_failure = std::exchange(on_idle_failure_, nullptr)) on_failure();
  }

  // The read started while idle becomes the first read of this response.
  Task<Error> FinishIdleRead() {
    // The timer is only a signal: it is set never to expire, and OnIdleRead cancels it. If the
    // read ended earlier, there is no wait.
    while (idle_read_pending_) {
      idle_read_done_.expires_at(asio::steady_timer::time_point::max());
      co_await idle_read_done_.async_wait(kUseTuple);
    }
    auto ec = std::exchange(idle_read_ec_, {});
    // An error is held back while buffer_ has bytes: the server may have answered and closed at
    // once, and that answer is still to be parsed.
    if (ec && buffer_.size() == 0) co_return IsEnd(ec) ? ErrEOF() : Convert(ec);
    co_return Error();
  }

  static bool IsEnd(const boost::system::error_code& ec) {
    // Covers a close in its several forms: plain, between messages, inside a message, and under
    // TLS without close_notify. Whether it came too early is the caller's decision. It is asked
    // before Convert, which would report the parser's two codes as a malformed response.
    return ec == asio::error::eof || ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
           ec == ssl::error::stream_truncated;
  }

  Error Broken(Error err) {
    // Lets the error pass through and takes the connection out of reuse on the way; an empty error
    // changes nothing.
    if (err) reusable_ = false;
    return err;
  }

  transport::StreamConnAsyncStream& Adapter() {
    if constexpr (std::is_same_v<Stream, TLSStream>) {
      return stream_.next_layer();
    } else {
      return stream_;
    }
  }

  Error Convert(const boost::system::error_code& ec) {
    if (!ec) return {};
    // Categories are compared, not codes: bad_version merely stands for any error of the HTTP
    // parser.
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_version).category()) {
      return Errorf("malformed HTTP response: {}", ec.message());
    }
    if constexpr (std::is_same_v<Stream, TLSStream>) {
      // TLS failures come from two categories; what is left belongs to the transport below, whose
      // adapter supplies the error.
      if (ec.category() == asio::error::get_ssl_category() || ec.category() == ssl::error::get_stream_category()) {
        return TLSError(ec, stream_.native_handle());
      }
    }
    return Adapter().ErrorFor(ec);
  }

  asio::any_io_executor executor_;
  transport::StreamConnPtr conn_;
  Stream stream_;
  std::shared_ptr<ssl::context> tls_;
  std::string host_;
  beast::flat_buffer buffer_;
  std::optional<ResponseParser> parser_;
  std::optional<RawBody> raw_body_;
  bool reusable_ = true;
  bool received_nothing_ = false;
  bool idle_read_pending_ = false;
  boost::system::error_code idle_read_ec_;
  asio::steady_timer idle_read_done_;
  std::function<void()> on_idle_failure_;
};

}  // namespace

ClientConnPtr NewPlainClientConn(asio::any_io_executor executor, transport::StreamConnPtr conn) {
  // The stream is built before conn is moved away, as both need it.
  LayeredStream stream(executor, conn);
  return std::make_shared<BasicClientConn<LayeredStream>>(executor, std::move(conn), std::move(stream));
}

ClientConnPtr NewTLSClientConn(asio::any_io_executor executor, transport::StreamConnPtr conn,
                               std::shared_ptr<ssl::context> tls, std::string host) {
  TLSStream stream(LayeredStream(executor, conn), *tls);
  return std::make_shared<BasicClientConn<TLSStream>>(executor, std::move(conn), std::move(stream), std::move(tls),
                                                      std::move(host));
}

}  // namespace corvane::http
