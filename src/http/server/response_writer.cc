/*
 * Builds one HTTP response and picks its framing as late as it can. Write collects bytes in
 * pending_ until they outgrow the buffer; then Send has AppendHead fix the head and sends head,
 * framing and body together. Finish makes the last Send, Cut ends a response early, and Hijack
 * gives the connection away. The framing chosen in AppendHead (declared_length_, chunked_,
 * close_after_) steers every later Send, and body_sent_ is checked against it. Once failed_ or
 * hijacked_ is set, Write returns an error and Finish sends nothing.
 */
#include "http/server/response_writer.h"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <charconv>

#include "core/limited_reader.h"

namespace corvane::http {

namespace bhttp = boost::beast::http;

namespace {
// Bodies up to this size are sent with a Content-Length in one write.
constexpr size_t kResponseBuffer = 4096;

bool StatusAllowsBody(unsigned status) { return status >= 200 && status != 204 && status != 304; }

void AppendBytes(std::vector<uint8_t>& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

// The whole text must be digits that fit 64 bits: "12x", "+5" and an empty text give no length.
std::optional<uint64_t> ParseLength(std::string_view text) {
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}
}  // namespace

ResponseWriter::ResponseWriter(transport::StreamConnPtr conn, bool head_request, unsigned version,
                               std::function<Task<std::vector<uint8_t>>()> on_hijack)
    : conn_(std::move(conn)), head_request_(head_request), version_(version), on_hijack_(std::move(on_hijack)) {}

// The first status wins, so the WriteHeader(200) calls below only fill in a default.
void ResponseWriter::WriteHeader(unsigned status) {
  if (status_ == 0 && !head_sent_) status_ = status;
}

bool ResponseWriter::SendsBody() const { return !head_request_ && StatusAllowsBody(status_); }

Task<IoResult> ResponseWriter::Write(ConstBytes data) {
  if (hijacked_ || failed_) co_return IoResult{0, ErrClosed()};
  WriteHeader(200);
  // With 4000 bytes pending, 96 more still fit and are only stored; 97 send the head and
  // everything so far. Once the head is out, nothing is buffered.
  if (!head_sent_ && pending_.size() + data.size() <= kResponseBuffer) {
    pending_.insert(pending_.end(), data.begin(), data.end());
    co_return IoResult{data.size(), {}};
  }
  Error err = co_await Send(data, false);
  co_return IoResult{err ? 0 : data.size(), err};
}

Task<CopyResult> ResponseWriter::ReadFrom(Reader& source) {
  auto* limited = dynamic_cast<LimitedReader*>(&source);
  auto* direct = dynamic_cast<ReaderFrom*>(conn_.get());
  WriteHeader(200);
  // A body that fits the buffer still goes out whole with its head (or, cut
  // short, is replaced by an error): only a longer one goes direct.
  auto content_length = header_.find(bhttp::field::content_length);
  std::optional<uint64_t> length =
      content_length == header_.end() ? std::nullopt : ParseLength(content_length->value());
  if (hijacked_ || failed_ || !limited || !direct || !length || *length <= kResponseBuffer || !SendsBody()) {
    co_return co_await CopyBuffer(*this, source);
  }
  // Sends the head with any pending bytes ahead of the source's, and makes AppendHead set
  // declared_length_, which the next check needs.
  if (!head_sent_) {
    if (Error err = co_await Send({}, false)) co_return CopyResult{0, err};
  }
  // A source that may bring more than the declared length still allows is copied through Write,
  // where Send enforces the limit. With 10000 declared and 500 sent, up to 9500 may go direct.
  if (!declared_length_ || limited->Left() > *declared_length_ - body_sent_) {
    co_return co_await CopyBuffer(*this, source);
  }
  CopyResult copied = co_await direct->ReadFrom(source);
  // These bytes bypass Send, so they are counted here for the comparison in Finish.
  body_sent_ += static_cast<uint64_t>(copied.n);
  if (copied.err) failed_ = true;
  co_return copied;
}

Task<Error> ResponseWriter::Finish() {
  if (hijacked_ || failed_) co_return Error();
  WriteHeader(200);
  Error err = co_await Send({}, true);
  // A body shorter than it said it would be leaves the client waiting for
  // the rest: only closing tells it there is none.
  if (declared_length_ && SendsBody() && body_sent_ != *declared_length_) close_after_ = true;
  co_return err;
}

Task<void> ResponseWriter::Cut(std::string_view message) {
  if (hijacked_ || failed_) co_return;
  // Nothing has reached the client yet, so the handler's answer is dropped for a 503. The status
  // goes back to 0 or WriteError could not set its own; the new response is normally only buffered
  // and leaves with Finish.
  if (!head_sent_) {
    header_.clear();
    pending_.clear();
    status_ = 0;
    close_after_ = true;
    co_await WriteError(*this, message, 503);
    co_return;
  }
  // The message goes out as one more chunk, but the zero-size chunk that would end the body never
  // follows, so the client can tell the body was cut.
  if (chunked_ && SendsBody()) {
    std::string text = std::string(message) + "\n";
    std::vector<uint8_t> out;
    AppendChunkStart(out, text.size());
    AppendBytes(out, text);
    co_await conn_->Write(out);
  }
  failed_ = true;
}

// Decides how the client finds the end of the body. A handler's own Content-Length stands;
// otherwise a final call knows the size from pending_, and an earlier one uses chunks or, for
// HTTP/1.0, the close. A Content-Length that does not parse is sent as it is but leaves
// declared_length_ empty, so nothing is checked against it.
void ResponseWriter::AppendHead(std::vector<uint8_t>& out, bool final) {
  auto content_length = header_.find(bhttp::field::content_length);
  if (!StatusAllowsBody(status_)) {
    header_.erase(bhttp::field::content_length);
    header_.erase(bhttp::field::transfer_encoding);
  } else if (content_length != header_.end()) {
    declared_length_ = ParseLength(content_length->value());
  } else if (final && !head_request_) {
    declared_length_ = pending_.size();
    header_.set(bhttp::field::content_length, std::to_string(pending_.size()));
  } else if (!final && version_ >= 11) {
    header_.set(bhttp::field::transfer_encoding, "chunked");
    chunked_ = true;
  } else if (!final) {
    // HTTP/1.0 knows no chunks: the body ends where the connection does.
    close_after_ = true;
  }
  auto connection = header_.find(bhttp::field::connection);
  if (connection != header_.end() && boost::beast::iequals(connection->value(), "close")) close_after_ = true;
  if (close_after_ && connection == header_.end() && version_ >= 11) header_.set(bhttp::field::connection, "close");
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

// The line feed that ends a chunk is sent in front of the next chunk, so a
// chunk's framing and its data leave in one gathered write.
void ResponseWriter::AppendChunkStart(std::vector<uint8_t>& out, size_t size) {
  // The size is in hex: a first chunk of 26 bytes starts with "1a" and a line end, and a next one
  // of 5 with a line end, "5" and a line end.
  AppendBytes(out, fmt::format("{}{:x}\r\n", chunk_open_ ? "\r\n" : "", size));
  chunk_open_ = true;
}

Task<Error> ResponseWriter::Send(ConstBytes data, bool final) {
  std::vector<uint8_t> out;
  // Comes first because the steps below depend on the framing AppendHead chooses.
  if (!head_sent_) AppendHead(out, final);
  // For HEAD and statuses without a body the handler's bytes are dropped, yet Write still reports
  // them as written.
  if (!SendsBody()) data = {};
  size_t size = SendsBody() ? pending_.size() + data.size() : 0;
  // Checked before anything is written, so no byte of an oversized write leaves, nor the head if
  // it was still unsent.
  if (declared_length_ && body_sent_ + size > *declared_length_) {
    failed_ = true;
    co_return Error::New("http: wrote more than the declared Content-Length");
  }
  // An empty write must not become a chunk, since a chunk of size 0 ends the body.
  if (chunked_ && size > 0) AppendChunkStart(out, size);
  if (size > 0) out.insert(out.end(), pending_.begin(), pending_.end());
  body_sent_ += size;
  pending_.clear();
  if (final && chunked_ && SendsBody()) {
    if (chunk_open_) AppendBytes(out, "\r\n");
    AppendBytes(out, "0\r\n\r\n");
    chunk_open_ = false;
  }
  IoResult written;
  // Sends the caller's data without copying it where the connection can write two buffers at once;
  // otherwise it is appended to `out` so that one write is enough.
  auto* gather = dynamic_cast<transport::GatherWriter*>(conn_.get());
  if (data.empty()) {
    if (!out.empty()) written = co_await conn_->Write(out);
  } else if (out.empty()) {
    written = co_await conn_->Write(data);
  } else if (gather != nullptr) {
    written = co_await gather->WriteBoth(out, data);
  } else {
    out.insert(out.end(), data.begin(), data.end());
    written = co_await conn_->Write(out);
  }
  if (written.err) failed_ = true;
  co_return written.err;
}

Task<Result<Hijacked>> ResponseWriter::Hijack() {
  if (hijacked_ || head_sent_) co_return Fail(Error::New("response already started"));
  // Set before the await, so a Write, Finish or second Hijack meanwhile finds the connection
  // taken. Bytes still in pending_ are never sent.
  hijacked_ = true;
  std::vector<uint8_t> buffered = co_await on_hijack_();
  co_return Hijacked{conn_, std::move(buffered)};
}

Task<void> WriteError(ResponseWriter& response, std::string_view message, unsigned status) {
  // A length set for the intended body would not match this one; for "not found" the body is 10
  // bytes with its line feed.
  response.Header().erase(bhttp::field::content_length);
  response.Header().set(bhttp::field::content_type, "text/plain; charset=utf-8");
  response.Header().set("X-Content-Type-Options", "nosniff");
  response.WriteHeader(status);
  std::string body = std::string(message) + "\n";
  co_await response.Write(ConstBytes(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
}

}  // namespace corvane::http
