/*
 * Carries one request and its response between the request's task and the session. SendBody puts a
 * chunk in upload_ and has nghttp2 resumed; ReadRequestData drains it and wakes SendBody for the
 * next. In the other direction AddField, EndHeaders, AddData and EndStream store what arrives, and
 * ReadHead and ReadBody wait for it, handing window back as the body is read. Both sides meet at
 * wake_, and whichever error reaches error_ first is the one that stays.
 */
#include "http/http2/stream.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <vector>

#include "http/bounded_parser.h"
#include "http/http2/session.h"
#include "http/request_body_length.h"

namespace corvane::http {

namespace bhttp = boost::beast::http;

namespace {
// A request body goes out a DATA frame's worth at a time.
constexpr size_t kUploadChunk = 16 * 1024;
// The field store takes names and values a little short of 64 KiB.
constexpr size_t kLargestField = 65533;
}  // namespace

const Error& ErrStreamRefused() {
  static const Error err = Error::New("http2: the server refused the stream");
  return err;
}

Http2Stream::Http2Stream(const asio::any_io_executor& executor, std::weak_ptr<Http2Session> session, int32_t id)
    : session_(std::move(session)), id_(id), wake_(executor) {}

// Wake() cancels the timer and the condition is tested again, so a wake-up without the awaited
// change does no harm. Setting the expiry also cancels a wait already pending on wake_, hence one
// waiting call at a time.
template <typename Condition>
Task<void> Http2Stream::WaitUntil(Condition done) {
  while (!done()) {
    wake_.expires_at(asio::steady_timer::time_point::max());
    co_await wake_.async_wait(kUseTuple);
  }
}

Task<Error> Http2Stream::SendBody(Reader& body, std::optional<uint64_t> length) {
  std::vector<uint8_t> chunk(kUploadChunk);
  uint64_t sent = 0;
  while (!upload_end_) {
    // ReadRequestData must have taken the whole last chunk before upload_ is overwritten below.
    co_await WaitUntil([this] { return Over() || upload_offset_ == upload_.size(); });
    if (Over()) co_return Error();
    IoResult read = co_await body.Read(chunk);
    if (Over()) co_return Error();
    sent += read.n;
    // With a length of 10, 12 bytes fail here and an EOF at 7 fails below. Failing does not reset
    // the stream; that is left to the caller.
    if (length && sent > *length) co_return ErrBodyLonger(*length);
    if (read.err && !Is(read.err, ErrEOF())) co_return read.err;
    if (read.err && length && sent != *length) co_return ErrBodyShorter(*length, sent);
    upload_.assign(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(read.n));
    upload_offset_ = 0;
    upload_end_ = static_cast<bool>(read.err);
    if (auto session = session_.lock()) session->ResumeData(id_);
  }
  co_await WaitUntil([this] { return Over() || upload_sent_; });
  co_return Error();
}

// Takes as much as fits: of a 16,384-byte chunk, a call for 10,000 leaves 6,384 for the next. With
// nothing at hand but more to come it defers, and nghttp2 asks again only after ResumeData.
ssize_t Http2Stream::ReadRequestData(uint8_t* buffer, size_t length, uint32_t* data_flags) {
  size_t n = std::min(length, upload_.size() - upload_offset_);
  std::copy_n(upload_.data() + upload_offset_, n, buffer);
  upload_offset_ += n;
  if (upload_end_ && upload_offset_ == upload_.size()) {
    *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    upload_sent_ = true;
  } else if (n == 0) {
    return NGHTTP2_ERR_DEFERRED;
  }
  Wake();
  return static_cast<ssize_t>(n);
}

Task<Result<ResponseHead>> Http2Stream::ReadHead() {
  co_await WaitUntil([this] { return head_ready_ || Over(); });
  // A head that arrived in full is still returned if the stream failed afterwards, unless it was
  // cancelled. It is moved out, so this works once.
  if (head_ready_ && !cancelled_) co_return std::move(head_);
  co_return Fail(error_ ? error_ : ErrUnexpectedEOF());
}

Task<IoResult> Http2Stream::ReadBody(Bytes buffer) {
  if (cancelled_) co_return IoResult{0, error_};
  if (BodyDone()) co_return IoResult{0, ErrEOF()};
  if (buffer.empty()) co_return IoResult{};
  co_await WaitUntil([this] { return Unread() > 0 || end_stream_ || Over(); });
  if (cancelled_) co_return IoResult{0, error_};
  if (size_t n = std::min(buffer.size(), Unread()); n > 0) {
    std::copy_n(received_.data() + received_offset_, n, buffer.data());
    received_offset_ += n;
    Consumed(n);
    co_return IoResult{n, {}};
  }
  co_return IoResult{0, end_stream_ ? ErrEOF() : error_};
}

void Http2Stream::Cancel() {
  if (cancelled_) return;
  cancelled_ = true;
  if (!error_) error_ = ErrCanceled();
  if (auto session = session_.lock()) {
    if (!closed_) session->Reset(id_, NGHTTP2_CANCEL);
  }
  // Unread() is worked out from received_, so the window goes back before the buffer is cleared.
  Consumed(Unread());
  received_ = std::string();
  received_offset_ = 0;
  Wake();
}

bool Http2Stream::AddField(std::string_view name, std::string_view value) {
  // The count runs on across interim heads and trailers without starting over.
  head_size_ += name.size() + value.size();
  if (head_size_ > kHeadLimit || name.size() > kLargestField || value.size() > kLargestField) {
    if (!error_) error_ = Errorf("http2: response head larger than {} bytes", kHeadLimit);
    return false;
  }
  // Fields after the final head are trailers, which no caller asks for.
  if (head_ready_) return true;
  if (name == ":status") {
    unsigned status = 0;
    std::from_chars(value.data(), value.data() + value.size(), status);
    head_.status = status;
    block_has_status_ = true;
  } else if (!name.starts_with(':')) {
    head_.header.insert(name, value);
  }
  return true;
}

void Http2Stream::EndHeaders() {
  if (head_ready_ || !block_has_status_) return;
  block_has_status_ = false;
  // An interim answer (100 Continue and the like) precedes the real one.
  if (head_.status < 200) {
    // Without this the fields of a 103 would show up in the 200 that follows.
    head_ = {};
    return;
  }
  head_.reason = std::string(bhttp::obsolete_reason(bhttp::int_to_status(head_.status)));
  head_ready_ = true;
  Wake();
}

void Http2Stream::AddData(ConstBytes data) {
  if (cancelled_) {
    Consumed(data.size());
    return;
  }
  // What was read already makes room once it is half of what is kept.
  if (received_offset_ > 0 && received_offset_ >= received_.size() / 2) {
    received_.erase(0, received_offset_);
    received_offset_ = 0;
  }
  received_.append(data.begin(), data.end());
  Wake();
}

void Http2Stream::EndStream() {
  end_stream_ = true;
  Wake();
}

// An earlier error, such as the one from Cancel(), stands. NO_ERROR before the server ended its
// side counts as a response cut short.
void Http2Stream::Closed(uint32_t error_code) {
  closed_ = true;
  if (!error_) {
    if (error_code == NGHTTP2_REFUSED_STREAM && !head_ready_) {
      refused_ = true;
      error_ = ErrStreamRefused();
    } else if (error_code != NGHTTP2_NO_ERROR) {
      error_ = Errorf("http2: stream reset: {}", nghttp2_http2_strerror(error_code));
    } else if (!end_stream_) {
      error_ = ErrUnexpectedEOF();
    }
  }
  Wake();
}

void Http2Stream::ConnectionEnded(const Error& err) {
  if (closed_) return;
  closed_ = true;
  if (!error_) {
    error_ = err;
    // A request that never left cannot have been acted on.
    refused_ = !headers_sent_;
    // A request whose headers never left can be both refused and lost, so Refused() is the
    // stronger answer.
    lost_ = head_size_ == 0 && received_.empty() && !end_stream_;
  }
  Wake();
}

void Http2Stream::Consumed(size_t n) {
  if (n == 0) return;
  if (auto session = session_.lock()) session->Consume(id_, n);
}

}  // namespace corvane::http
