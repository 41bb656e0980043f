#pragma once

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/asio.h"
#include "transport/connection.h"

namespace corvane::testing {

// nghttp2's own server session on one end of an in-memory connection, so a
// test sees a request as an HTTP/2 server decodes it and holds the client to
// what the protocol lets a server send. It answers each request, once the
// request has ended, with `status` and `body`, whose DATA goes out as far as
// the client's flow-control windows let it. Runs on the loop it is started
// on until the client goes away; keep it alive for as long as that runs.
class Http2TestServer {
 public:
  struct Request {
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;
  };

  Http2TestServer(transport::StreamConnPtr conn, unsigned status, std::string body)
      : conn_(std::move(conn)), status_(std::to_string(status)), body_(std::move(body)) {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &OnData);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &OnFrame);
    nghttp2_session_server_new(&session_, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~Http2TestServer() { nghttp2_session_del(session_); }
  Http2TestServer(const Http2TestServer&) = delete;
  Http2TestServer& operator=(const Http2TestServer&) = delete;

  void Start(const asio::any_io_executor& executor) { asio::co_spawn(executor, Serve(), asio::detached); }

  // By stream ID.
  const std::map<int32_t, Request>& Requests() const { return requests_; }
  // Bytes of `body` handed to DATA frames so far, over all streams.
  size_t BodySent() const { return body_sent_; }

 private:
  static Http2TestServer& Of(void* user_data) { return *static_cast<Http2TestServer*>(user_data); }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t name_length,
                      const uint8_t* value, size_t value_length, uint8_t, void* user_data) {
    Of(user_data).requests_[frame->hd.stream_id].fields.emplace_back(
        std::string(reinterpret_cast<const char*>(name), name_length),
        std::string(reinterpret_cast<const char*>(value), value_length));
    return 0;
  }

  static int OnData(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t length, void* user_data) {
    Of(user_data).requests_[stream_id].body.append(reinterpret_cast<const char*>(data), length);
    return 0;
  }

  static int OnFrame(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    bool request_ended = (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
                         (frame->hd.flags & NGHTTP2_FLAG_END_STREAM);
    if (!request_ended) return 0;
    Http2TestServer& server = Of(user_data);
    std::string status_name = ":status";
    nghttp2_nv status{reinterpret_cast<uint8_t*>(status_name.data()), reinterpret_cast<uint8_t*>(server.status_.data()),
                      status_name.size(), server.status_.size(), NGHTTP2_NV_FLAG_NONE};
    nghttp2_data_provider body{};
    body.read_callback = &ReadBody;
    nghttp2_submit_response(session, frame->hd.stream_id, &status, 1, &body);
    return 0;
  }

  static ssize_t ReadBody(nghttp2_session*, int32_t stream_id, uint8_t* buffer, size_t length, uint32_t* data_flags,
                          nghttp2_data_source*, void* user_data) {
    Http2TestServer& server = Of(user_data);
    size_t& offset = server.offsets_[stream_id];
    size_t n = std::min(length, server.body_.size() - offset);
    std::copy_n(server.body_.data() + offset, n, buffer);
    offset += n;
    server.body_sent_ += n;
    if (offset == server.body_.size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  Task<void> Serve() {
    std::vector<uint8_t> buffer(16 * 1024);
    for (;;) {
      for (;;) {
        const uint8_t* data = nullptr;
        ssize_t n = nghttp2_session_mem_send(session_, &data);
        if (n <= 0) break;
        IoResult written = co_await conn_->Write(ConstBytes(data, static_cast<size_t>(n)));
        if (written.err) co_return;
      }
      IoResult read = co_await conn_->Read(buffer);
      if (read.err) co_return;
      if (nghttp2_session_mem_recv(session_, buffer.data(), read.n) < 0) co_return;
    }
  }

  transport::StreamConnPtr conn_;
  std::string status_;
  std::string body_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, Request> requests_;
  std::map<int32_t, size_t> offsets_;
  size_t body_sent_ = 0;
};

}  // namespace corvane::testing
