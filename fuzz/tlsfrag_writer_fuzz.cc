// The TLS-fragmenting writer over a connection that records each write
// operation apart, fed by a script of the caller's writes:
//   byte 0: bit 0 after the listed writes the rest goes through ReadFrom,
//           bit 1 the connection offers the gather write (with ReadFrom it
//           always does, as the TCP connection)
//   bytes 1-2: the split length, signed 16-bit big-endian
//   byte 3: the number of writes, then each one's size (16-bit big-endian;
//           0 is an empty write, more than is left writes what is left)
//   then: the number of pieces in which the ReadFrom source hands out the
//         rest, and their sizes in the same form
//   then: the client's bytes
// Without ReadFrom, what the listed writes leave goes in one last write.
// The connection must see the client's stream with its first record made
// into two exactly when that record's header is valid and the split falls
// inside it, the first record never sharing a write with the second; every
// call must report the caller's own bytes.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "support/pieces_reader.h"
#include "support/recording_conn.h"
#include "support/tls_records.h"
#include "transport/tlsfrag/wrap_conn.h"

using namespace corvane;

namespace {

constexpr size_t kHeaderLen = 5;
constexpr size_t kMaxOperation = 16384;

struct Script {
  bool read_from = false;
  bool gather = false;
  int64_t split = 0;
  std::vector<size_t> writes;
  std::vector<std::string> pieces;
  std::string stream;
};

Script ReadScript(const uint8_t* data, size_t size) {
  Script script;
  size_t at = 0;
  auto next = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
  auto next16 = [&]() -> uint16_t {
    uint16_t high = next();
    return static_cast<uint16_t>(high << 8 | next());
  };
  uint8_t flags = next();
  script.read_from = flags & 1;
  script.gather = flags & 2;
  script.split = static_cast<int16_t>(next16());
  std::vector<size_t> piece_sizes;
  for (uint8_t count = next(); count > 0; --count) script.writes.push_back(next16());
  for (uint8_t count = next(); count > 0; --count) piece_sizes.push_back(next16());
  script.stream.assign(reinterpret_cast<const char*>(data) + at, size - at);

  size_t written = 0;
  for (size_t& write : script.writes) {
    write = std::min(write, script.stream.size() - written);
    written += write;
  }
  if (!script.read_from) {
    if (written < script.stream.size()) script.writes.push_back(script.stream.size() - written);
    return script;
  }
  for (size_t piece : piece_sizes) {
    piece = std::min(piece, script.stream.size() - written);
    script.pieces.push_back(script.stream.substr(written, piece));
    written += piece;
  }
  script.pieces.push_back(script.stream.substr(written));
  return script;
}

// What the server must receive, worked out from the client's stream alone.
struct Expected {
  std::string bytes;
  bool split = false;              // the first record is made into two
  size_t cut = std::string::npos;  // where the first record ends, once it is all there
};

Expected ExpectedOutput(const std::string& stream, int64_t split) {
  if (stream.size() < kHeaderLen) return {};  // held back, never complete
  auto byte = [&](size_t i) { return static_cast<uint8_t>(stream[i]); };
  uint16_t version = static_cast<uint16_t>(byte(1) << 8 | byte(2));
  int64_t length = byte(3) << 8 | byte(4);
  bool valid = byte(0) == 22 && version >= 0x0301 && version <= 0x0304 && length >= 1 && length <= 16384;
  int64_t first = split > 0 ? split : length + split;
  if (!valid || first <= 0 || first >= length) return {stream};
  Expected expected{.split = true};
  auto first_len = static_cast<size_t>(first);
  expected.bytes = testing::Header(22, version, static_cast<uint16_t>(first_len)) +
                   stream.substr(kHeaderLen, std::min(first_len, stream.size() - kHeaderLen));
  if (stream.size() < kHeaderLen + first_len) return expected;
  expected.cut = kHeaderLen + first_len;
  expected.bytes += testing::Header(22, version, static_cast<uint16_t>(length - first)) + stream.substr(expected.cut);
  return expected;
}

std::shared_ptr<testing::RecordingConn> NewConn(const Script& script) {
  if (script.read_from) return std::make_shared<testing::CopyingRecordingConn>();
  if (script.gather) return std::make_shared<testing::GatherRecordingConn>();
  return std::make_shared<testing::RecordingConn>();
}

Task<void> Run(const Script& script, std::shared_ptr<testing::RecordingConn> conn) {
  auto wrapped = tlsfrag::WrapConnFixedLen(std::move(conn), script.split);
  FUZZ_CHECK(wrapped.has_value());
  size_t at = 0;
  for (size_t size : script.writes) {
    ConstBytes piece(reinterpret_cast<const uint8_t*>(script.stream.data()) + at, size);
    IoResult written = co_await (*wrapped)->Write(piece);
    FUZZ_CHECK(!written.err && written.n == size);
    at += size;
  }
  if (!script.read_from) co_return;
  auto* readerFrom = dynamic_cast<ReaderFrom*>(wrapped->get());
  FUZZ_CHECK(readerFrom != nullptr);
  testing::PiecesReader source(script.pieces);
  CopyResult copied = co_await readerFrom->ReadFrom(source);
  FUZZ_CHECK(!copied.err);
  FUZZ_CHECK(copied.n == static_cast<int64_t>(script.stream.size() - at));
}

// Checks that a record header opens operation `index` whole, and, where
// Write made it, that the operation is within a record's size.
void CheckHeaderOperation(const Script& script, const std::vector<std::string>& writes, size_t index) {
  FUZZ_CHECK(index < writes.size());
  FUZZ_CHECK(writes[index].size() >= kHeaderLen);
  if (!script.read_from) FUZZ_CHECK(writes[index].size() <= kMaxOperation);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Script script = ReadScript(data, size);
  auto conn = NewConn(script);
  asio::io_context io;
  fuzz::RunToEnd(io, Run(script, conn));

  Expected expected = ExpectedOutput(script.stream, script.split);
  FUZZ_CHECK(conn->Written() == expected.bytes);
  if (expected.bytes.empty()) return 0;
  // The first header leaves whole in the first operation. The first record
  // ends with an operation of its own; the second header opens the next.
  FUZZ_CHECK(conn->writes[0].size() >= kHeaderLen);
  if (!expected.split) CheckHeaderOperation(script, conn->writes, 0);
  if (expected.cut == std::string::npos) return 0;
  size_t offset = 0;
  size_t index = 0;
  while (index < conn->writes.size() && offset < expected.cut) offset += conn->writes[index++].size();
  FUZZ_CHECK(offset == expected.cut);
  CheckHeaderOperation(script, conn->writes, index);
  return 0;
}
