/*
 * Runs the client's end of an HTTP/2 connection by moving bytes between conn_ and an nghttp2
 * session. ReadLoop feeds received bytes to nghttp2, whose callbacks pass headers, data and closes
 * on to the streams in streams_. Submit, Reset and the like only queue frames there, and Flush
 * wakes WriteLoop, the one place that writes to the connection. Settle follows nghttp2's work, to
 * report changes and to notice that nothing is left to do. Once the loops run, the session
 * finishes through End, which takes effect once, closes the connection and fails the streams still
 * open.
 */
#include "http/http2/session.h"

#include <nghttp2/nghttp2.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <iterator>
#include <string_view>
#include <vector>

#include "http/bounded_parser.h"
#include "http/http2/request_fields.h"

namespace corvane::http {

namespace {

constexpr size_t kReadSize = 32 * 1024;
// Frames gathered into one write, at most.
constexpr size_t kWriteBatch = 64 * 1024;

std::string_view Text(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

Error Nghttp2Error(ssize_t code) { return Errorf("http2: {}", nghttp2_strerror(static_cast<int>(code))); }

}  // namespace

// nghttp2 calls these from inside mem_recv and mem_send, with the session as
// user data. They only pass things on to the session's state and streams:
// nothing here calls back into nghttp2 to send or receive.
struct Http2Session::Callbacks {
  static Http2Session& Of(void* user_data) { return *static_cast<Http2Session*>(user_data); }

  // Runs once for each field of a header block. A false from AddField makes nghttp2 reset that one
  // stream, while the connection and its other streams go on.
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t name_length,
                      const uint8_t* value, size_t value_length, uint8_t, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    Http2Stream* stream = Of(user_data).Find(frame->hd.stream_id);
    if (!stream || stream->AddField(Text(name, name_length), Text(value, value_length))) return 0;
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }

  static int OnFrameReceived(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    Http2Session& session = Of(user_data);
    // SETTINGS can move the server's limit on concurrent streams and GOAWAY stops new requests, so
    // both can change what HasRoom() says. An ACK only confirms the client's own settings.
    if ((frame->hd.type == NGHTTP2_SETTINGS && !(frame->hd.flags & NGHTTP2_FLAG_ACK)) ||
        frame->hd.type == NGHTTP2_GOAWAY) {
      session.changed_ = true;
    }
    if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK)) {
      ++session.pings_answered_;
      session.ping_answered_.NotifyAll();
    }
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    Http2Stream* stream = session.Find(frame->hd.stream_id);
    if (!stream) return 0;
    // A HEADERS frame can also end the stream, as with a 204, so the head is completed before the
    // end is noted.
    if (frame->hd.type == NGHTTP2_HEADERS) stream->EndHeaders();
    if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) stream->EndStream();
    return 0;
  }

  static int OnDataChunk(nghttp2_session* nghttp2, uint8_t, int32_t stream_id, const uint8_t* data, size_t length,
                         void* user_data) {
    if (Http2Stream* stream = Of(user_data).Find(stream_id)) {
      stream->AddData(ConstBytes(data, length));
    } else {
      // Nobody will read it: its window goes back at once.
      nghttp2_session_consume(nghttp2, stream_id, length);
    }
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user_data) {
    Http2Session& session = Of(user_data);
    auto it = session.streams_.find(stream_id);
    if (it == session.streams_.end()) return 0;
    std::shared_ptr<Http2Stream> stream = std::move(it->second);
    session.streams_.erase(it);
    session.changed_ = true;
    stream->Closed(error_code);
    return 0;
  }

  static int OnFrameSent(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    Http2Session& session = Of(user_data);
    if (frame->hd.type == NGHTTP2_HEADERS) {
      // This marks the frame as handed over for writing, before the write itself has succeeded.
      // ConnectionEnded() therefore counts a request as never sent only if its headers did not get
      // even this far.
      if (Http2Stream* stream = session.Find(frame->hd.stream_id)) stream->HeadersSent();
    } else if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.error_code != NGHTTP2_NO_ERROR &&
               !session.protocol_error_) {
      // nghttp2 ends a connection whose peer broke the protocol this way.
      session.protocol_error_ = Errorf("http2: connection error: {}", nghttp2_http2_strerror(frame->goaway.error_code));
    }
    return 0;
  }

  static ssize_t ReadRequestData(nghttp2_session*, int32_t stream_id, uint8_t* buffer, size_t length,
                                 uint32_t* data_flags, nghttp2_data_source*, void* user_data) {
    Http2Stream* stream = Of(user_data).Find(stream_id);
    if (!stream) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    return stream->ReadRequestData(buffer, length, data_flags);
  }
};

Result<std::shared_ptr<Http2Session>> Http2Session::Start(const asio::any_io_executor& executor,
                                                          transport::ConnectionPtr conn) {
  std::shared_ptr<Http2Session> session(new Http2Session(executor, std::move(conn)));
  if (Error err = session->Init()) {
    session->conn_->Close();
    return Fail(err);
  }
  asio::co_spawn(executor, ReadLoop(session), asio::detached);
  asio::co_spawn(executor, WriteLoop(session), asio::detached);
  return session;
}

// The timer is set never to run out, so a wait on write_wake_ ends when it is cancelled: it serves
// as a wake-up signal for WriteLoop.
Http2Session::Http2Session(const asio::any_io_executor& executor, transport::ConnectionPtr conn)
    : executor_(executor),
      conn_(std::move(conn)),
      write_wake_(executor, asio::steady_timer::time_point::max()),
      last_received_(Clock::now()) {}

Http2Session::~Http2Session() { nghttp2_session_del(session_); }

Error Http2Session::Init() {
  nghttp2_session_callbacks* raw_callbacks = nullptr;
  if (int rv = nghttp2_session_callbacks_new(&raw_callbacks); rv != 0) return Nghttp2Error(rv);
  std::unique_ptr<nghttp2_session_callbacks, decltype(&nghttp2_session_callbacks_del)> callbacks(
      raw_callbacks, nghttp2_session_callbacks_del);
  nghttp2_session_callbacks_set_on_header_callback(raw_callbacks, &Callbacks::OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(raw_callbacks, &Callbacks::OnFrameReceived);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(raw_callbacks, &Callbacks::OnDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(raw_callbacks, &Callbacks::OnStreamClose);
  nghttp2_session_callbacks_set_on_frame_send_callback(raw_callbacks, &Callbacks::OnFrameSent);

  nghttp2_option* raw_option = nullptr;
  if (int rv = nghttp2_option_new(&raw_option); rv != 0) return Nghttp2Error(rv);
  std::unique_ptr<nghttp2_option, decltype(&nghttp2_option_del)> option(raw_option, nghttp2_option_del);
  // Windows open only as the caller reads, so a slow reader holds the
  // server back instead of making the client keep everything.
  nghttp2_option_set_no_auto_window_update(raw_option, 1);

  if (int rv = nghttp2_session_client_new2(&session_, raw_callbacks, this, raw_option); rv != 0) {
    return Nghttp2Error(rv);
  }
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kHttp2StreamWindow},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kHeadLimit},
  };
  if (int rv = nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)); rv != 0) {
    return Nghttp2Error(rv);
  }
  // SETTINGS only sizes the streams' windows; stream 0 stands for the connection, whose window
  // needs its own update. At 8 MiB against 256 KiB, 32 streams can each leave a full window unread
  // before the connection as a whole stalls.
  if (int rv = nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kHttp2ConnectionWindow); rv != 0) {
    return Nghttp2Error(rv);
  }
  return {};
}

Result<std::shared_ptr<Http2Stream>> Http2Session::Submit(const RequestHead& head, bool has_body,
                                                          std::optional<uint64_t> body_length) {
  if (ended_) return Fail(ErrStreamRefused());
  std::vector<Http2Field> fields = Http2RequestFields(head, body_length);
  std::vector<nghttp2_nv> block;
  block.reserve(fields.size());
  for (Http2Field& field : fields) {
    block.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(field.name.data()),
                               reinterpret_cast<uint8_t*>(field.value.data()), field.name.size(), field.value.size(),
                               NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_data_provider body{};
  body.read_callback = &Callbacks::ReadRequestData;
  // Without a body the null provider makes the HEADERS frame end the stream. The request is only
  // queued here: the stream is in streams_ before WriteLoop next runs and the callbacks look it up
  // by id.
  int32_t id =
      nghttp2_submit_request(session_, nullptr, block.data(), block.size(), has_body ? &body : nullptr, nullptr);
  if (id == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE) return Fail(ErrStreamRefused());
  if (id < 0) return Fail(Nghttp2Error(id));
  auto stream = std::make_shared<Http2Stream>(executor_, weak_from_this(), id);
  streams_.emplace(id, stream);
  changed_ = true;
  Flush();
  Settle();
  return stream;
}

bool Http2Session::HasRoom() const {
  if (ended_ || shutting_down_) return false;
  if (!nghttp2_session_check_request_allowed(session_)) return false;
  // Streams count until nghttp2 closes them, cancelled ones included. With a limit of 100, 99 open
  // streams leave room for one more and 100 leave none.
  return streams_.size() < nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
}

void Http2Session::Shutdown() {
  if (ended_ || shutting_down_) return;
  // The flag stops HasRoom() at once, before the GOAWAY is written. When WriteLoop has nothing
  // more to send it calls Settle(), which reports the change and ends the session if no stream is
  // left.
  shutting_down_ = true;
  changed_ = true;
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                        NGHTTP2_NO_ERROR, nullptr, 0);
  Flush();
}

Task<Error> Http2Session::Ping(Clock::duration limit) {
  // The connection must outlive the wait, whoever else lets go of it.
  auto self = shared_from_this();
  if (ended_) co_return end_error_;
  // Equal counts mean that no PING is out. With 3 sent and 3 answered, a fourth goes out and
  // awaited is 4; a second caller then finds 4 against 3, sends nothing and waits for 4 too.
  if (pings_answered_ == pings_sent_) {
    if (int rv = nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr); rv != 0) co_return Nghttp2Error(rv);
    ++pings_sent_;
    Flush();
  }
  const uint64_t awaited = pings_sent_;
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(executor_, limit);
  auto first = co_await (ping_answered_.WaitUntil([this, awaited] { return ended_ || pings_answered_ >= awaited; }) ||
                         timer.async_wait(kUseTuple));
  if (pings_answered_ >= awaited) co_return Error();
  if (ended_) co_return end_error_;
  // A caller that stopped waiting says nothing about the connection.
  const bool limit_passed = first.index() == 1 && !std::get<0>(std::get<1>(first));
  if (!limit_passed) co_return ErrCanceled();
  End(Error::Wrap(fmt::format("http2: no answer to a PING within {} ms",
                              std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()),
                  {ErrTimeout()}));
  co_return end_error_;
}

void Http2Session::Consume(int32_t stream_id, size_t n) {
  if (ended_) return;
  // nghttp2 queues a WINDOW_UPDATE only once enough has been consumed, so many small reads do not
  // send a frame each.
  nghttp2_session_consume(session_, stream_id, n);
  Flush();
}

void Http2Session::Reset(int32_t stream_id, uint32_t error_code) {
  if (ended_) return;
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, error_code);
  Flush();
}

void Http2Session::ResumeData(int32_t stream_id) {
  if (ended_) return;
  // Fails, harmlessly, when nghttp2 has not asked for the data yet.
  nghttp2_session_resume_data(session_, stream_id);
  Flush();
}

Task<void> Http2Session::ReadLoop(std::shared_ptr<Http2Session> self) {
  std::vector<uint8_t> buffer(kReadSize);
  while (!self->ended_) {
    IoResult read = co_await self->conn_->Read(buffer);
    // End() may have run while the read was pending, for example from Ping(), and nghttp2 is then
    // left alone.
    if (self->ended_) break;
    if (read.n > 0) {
      self->last_received_ = Clock::now();
      ssize_t used = nghttp2_session_mem_recv(self->session_, buffer.data(), read.n);
      if (used < 0) {
        self->End(Nghttp2Error(used));
        break;
      }
      self->Flush();
    }
    if (read.err) {
      // The protocol error, if that is why the server went, says more.
      Error why = Is(read.err, ErrEOF()) ? ErrUnexpectedEOF() : read.err;
      self->End(self->protocol_error_ ? self->protocol_error_ : why);
      break;
    }
    self->Settle();
  }
}

Task<void> Http2Session::WriteLoop(std::shared_ptr<Http2Session> self) {
  while (!self->ended_) {
    auto batch = self->Gather();
    if (!batch) {
      self->End(batch.error());
      break;
    }
    if (batch->empty()) {
      self->Settle();
      if (self->ended_) break;
      // Flush() may have been called since Gather() ran, for example through an on_change callback
      // that submits a request. Its cancel() would have found no wait to end, so the flag is what
      // keeps that work from being left unsent.
      if (!self->write_wanted_) co_await self->write_wake_.async_wait(kUseTuple);
      self->write_wanted_ = false;
      continue;
    }
    // nghttp2 counts these bytes as sent as soon as Gather() has them. The flag keeps Settle() in
    // the read task from closing the connection before they are written, a last GOAWAY for
    // instance.
    self->writing_ = true;
    IoResult written = co_await self->conn_->Write(*batch);
    self->writing_ = false;
    if (written.err) self->End(written.err);
  }
}

Result<std::vector<uint8_t>> Http2Session::Gather() {
  std::vector<uint8_t> batch;
  // The size is checked before each piece, so the last one can carry the batch past the mark: at
  // 65,000 bytes a frame of 16,393 is still taken, which makes 81,393. The bytes are copied
  // because nghttp2's pointer holds only until the next call.
  while (batch.size() < kWriteBatch) {
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) return Fail(Nghttp2Error(n));
    if (n == 0) break;
    batch.insert(batch.end(), data, data + n);
  }
  return batch;
}

void Http2Session::Flush() {
  write_wanted_ = true;
  write_wake_.cancel();
}

void Http2Session::Settle() {
  // Both false: GOAWAY went one way or the other (or the connection broke)
  // and no stream is left.
  if (!ended_ && !writing_ && !nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
    End(protocol_error_ ? protocol_error_ : ErrUnexpectedEOF());
    return;
  }
  if (!changed_ || !on_change_) return;
  // The flag is cleared first so that a change made by the callback itself is noted for the next
  // Settle(). The copy keeps the function alive if the callback replaces it through OnChange().
  changed_ = false;
  auto on_change = on_change_;
  on_change();
}

// Only the first call counts, so the first reason stands. ended_ is set before the rest because
// the streams and the callback told from here may call back in, and Consume, Reset, ResumeData and
// Submit must then leave nghttp2 alone.
void Http2Session::End(Error why) {
  if (ended_) return;
  ended_ = true;
  end_error_ = why;
  conn_->Close();
  ping_answered_.NotifyAll();
  write_wake_.cancel();
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, stream] : streams) stream->ConnectionEnded(why);
  if (on_change_) {
    auto on_change = on_change_;
    on_change();
  }
}

Http2Stream* Http2Session::Find(int32_t stream_id) const {
  auto it = streams_.find(stream_id);
  return it == streams_.end() ? nullptr : it->second.get();
}

}  // namespace corvane::http
