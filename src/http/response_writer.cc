/*
 * Writes an HTTP/1.1 response to conn_. Write gathers a small body in pending_, so that Finish can
 * send head and body together with a Content-Length; a body that outgrows the buffer goes out as
 * it comes, in chunks unless the caller gave a length. Flush does the sending and puts the head
 * before the first bytes. Finish must follow the last Write, as it sends what is still held and
 * the closing chunk. After a hijack or a failed write nothing more is sent.
 */
#include "http/response_writer.h"

#include <boost/beast/http/status.hpp>
#include <boost/beast/http/field.hpp>

namespace corvane::http {

namespace bhttp = boost::beast::http;

namespace {
// Bodies up to this size are sent with a Content-Length in one write.
constexpr size_t kResponseBuffer = 4096;

bool StatusAllowsBody(unsigned status) { return status >= 200 && status != 204 && status != 304; }

void AppendBytes(std::vector<uint8_t>& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }
}  // namespace

ResponseWriter::ResponseWriter(transport::StreamConnPtr conn, bool head_request,
                               std::function<std::vector<uint8_t>()> on_hijack)
    : conn_(std::move(conn)), head_request_(head_request), on_hijack_(std::move(on_hijack)) {}

// The first status stands: 0 means none was chosen yet, so the 200 that Write and Finish pass
// applies only when the caller set nothing.
void ResponseWriter::WriteHeader(unsigned status) {
  if (status_ == 0 && !head_sent_) status_ = status;
}

Task<IoResult> ResponseWriter::Write(ConstBytes data) {
  if (hijacked_) co_return IoResult{0, ErrClosed()};
  if (failed_) co_return IoResult{0, ErrClosed()};
  WriteHeader(200);
  pending_.insert(pending_.end(), data.begin(), data.end());
  // 4,000 bytes wait here; 200 more make 4,200, over the limit, and the head goes out before the
  // full length is known. Once it has gone, each Write is sent at once.
  if (!head_sent_ && pending_.size() <= kResponseBuffer) co_return IoResult{data.size(), {}};
  Error err = co_await Flush(false);
  co_return IoResult{err ? 0 : data.size(), err};
}

Task<Error> ResponseWriter::Finish() {
  if (hijacked_ || failed_) co_return Error();
  WriteHeader(200);
  co_return co_await Flush(true);
}

void ResponseWriter::AppendHead(std::vector<uint8_t>& out, bool final) {
  bool body_allowed = StatusAllowsBody(status_);
  if (!body_allowed) {
    header_.erase(bhttp::field::content_length);
    header_.erase(bhttp::field::transfer_encoding);
  } else if (header_.find(bhttp::field::content_length) == header_.end()) {
    // Only in the final flush is pending_ the whole body, so only then is its size the length. A
    // HEAD request gets this length too, though no body follows.
    if (final) {
      header_.set(bhttp::field::content_length, std::to_string(pending_.size()));
    } else {
      header_.set(bhttp::field::transfer_encoding, "chunked");
      chunked_ = true;
    }
  }
  auto connection = header_.find(bhttp::field::connection);
  if (connection != header_.end() && boost::beast::iequals(connection->value(), "close")) close_after_ = true;
  AppendBytes(out, fmt::format("HTTP/1.1 {} {}\r\n", status_,
                               std::string_view(bhttp::obsolete_reason(static_cast<bhttp::status>(status_)))));
  for (const auto& field : header_) {
    AppendBytes(out, field.name_string());
    AppendBytes(out, ": ");
    AppendBytes(out, field.value());
    AppendBytes(out, "\r\n");
  }
  AppendBytes(out, "\r\n");
  head_sent_ = true;
}

Task<Error> ResponseWriter::Flush(bool final) {
  std::vector<uint8_t> out;
  if (!head_sent_) AppendHead(out, final);
  bool send_body = !head_request_ && StatusAllowsBody(status_);
  // A chunk of size zero would end the body, so an empty write adds none. Sizes are in hex: 4,200
  // bytes are announced as 1068.
  if (send_body && !pending_.empty()) {
    if (chunked_) AppendBytes(out, fmt::format("{:x}\r\n", pending_.size()));
    out.insert(out.end(), pending_.begin(), pending_.end());
    if (chunked_) AppendBytes(out, "\r\n");
  }
  if (final && chunked_ && send_body) AppendBytes(out, "0\r\n\r\n");
  pending_.clear();
  if (out.empty()) co_return Error();
  IoResult written = co_await conn_->Write(out);
  if (written.err) failed_ = true;
  co_return written.err;
}

Result<Hijacked> ResponseWriter::Hijack() {
  if (hijacked_ || head_sent_) return Fail(Error::New("response already started"));
  hijacked_ = true;
  return Hijacked{conn_, on_hijack_()};
}

Task<void> WriteError(ResponseWriter& response, std::string_view message, unsigned status) {
  // A length set for the intended response would not fit this message. The header changes count
  // only while the head has not been sent.
  response.Header().erase(bhttp::field::content_length);
  response.Header().set(bhttp::field::content_type, "text/plain; charset=utf-8");
  response.Header().set("X-Content-Type-Options", "nosniff");
  response.WriteHeader(status);
  std::string body = std::string(message) + "\n";
  co_await response.Write(ConstBytes(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
}

}  // namespace corvane::http
