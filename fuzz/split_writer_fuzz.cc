// The split writer, dialed over a connection that keeps every write call
// apart. The input is a script:
//   byte 0: bits 0-2 how many list entries follow; bit 3 the connection
//           offers ReadFrom; bit 4 the stream ends with a copy from a source
//   byte 1: how many of the sizes below are the caller's writes; the rest
//           are the pieces the copy's source hands out
//   byte 2: where the connection starts failing writes, in bytes (0: never)
//   then the entries, two signed bytes each: COUNT, then BYTES
//   then the sizes, one byte each
// The writes that reach the connection must add up to the caller's stream
// (up to where it failed), none may span a split position worked out here
// from the list, and every count reported must be the bytes that went on.
// Without a copy or a failure, each caller write is cut at exactly the
// positions inside it and nowhere else.
#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "support/pieces_reader.h"
#include "support/recording_conn.h"
#include "transport/adaptors.h"
#include "transport/split/split_dialer.h"

using namespace corvane;

namespace {

struct Script {
  std::vector<split::RepeatedSplit> splits;
  bool base_reads_from = false;
  bool copy = false;
  size_t fail_at = 0;
  std::vector<size_t> writes;
  std::vector<size_t> pieces;
};

Script ReadScript(const uint8_t* data, size_t size) {
  Script script;
  size_t at = 0;
  auto next = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
  uint8_t flags = next();
  script.base_reads_from = flags & 8;
  script.copy = flags & 16;
  size_t caller_writes = next();
  script.fail_at = next();
  for (int entries = flags & 7; entries > 0; --entries) {
    auto count = static_cast<int8_t>(next());
    auto bytes = static_cast<int8_t>(next());
    script.splits.push_back({count, bytes});
  }
  while (at < size) {
    bool write = !script.copy || script.writes.size() < caller_writes;
    (write ? script.writes : script.pieces).push_back(next());
  }
  return script;
}

// The split positions, COUNT segments of BYTES for every entry positive in
// both, counted from the start of the stream.
std::set<size_t> Positions(const std::vector<split::RepeatedSplit>& splits) {
  std::set<size_t> positions;
  size_t end = 0;
  for (const split::RepeatedSplit& split : splits) {
    if (split.Count <= 0 || split.Bytes <= 0) continue;
    for (int64_t i = 0; i < split.Count; ++i) {
      end += static_cast<size_t>(split.Bytes);
      positions.insert(end);
    }
  }
  return positions;
}

size_t PositionsInside(const std::set<size_t>& positions, size_t start, size_t end) {
  if (end <= start + 1) return 0;
  return static_cast<size_t>(std::distance(positions.upper_bound(start), positions.lower_bound(end)));
}

// `size` bytes of the caller's stream from `offset` on. Neighbours differ,
// so a moved or lost byte shows.
std::string StreamPart(size_t offset, size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((offset + i) % 253);
  return out;
}

struct Run {
  std::string stream;   // everything the caller offered
  size_t consumed = 0;  // what the writer reported taken
  bool failed = false;
};

Task<void> WriteThrough(const Script& script, std::shared_ptr<testing::RecordingConn> base, Run& run) {
  auto dialer = split::NewStreamDialer(
      std::make_shared<transport::FuncStreamDialer>(
          [base](Context, std::string) -> Task<Result<transport::StreamConnPtr>> { co_return base; }),
      [splits = script.splits] { return split::NewRepeatedSplitIterator(splits); });
  FUZZ_CHECK(dialer.has_value());
  Context ctx = Context::Background();
  const std::string address = "example.com:443";
  auto conn = co_await (*dialer)->DialStream(ctx, address);
  FUZZ_CHECK(conn.has_value());

  for (size_t size : script.writes) {
    std::string data = StreamPart(run.stream.size(), size);
    run.stream += data;
    IoResult written = co_await (*conn)->Write(ConstBytes(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
    FUZZ_CHECK(written.n <= size);
    run.consumed += written.n;
    if (written.err) {
      FUZZ_CHECK(written.err.SameAs(base->fail));
      run.failed = true;
      co_return;
    }
    FUZZ_CHECK(written.n == size);
  }
  if (!script.copy) co_return;

  std::vector<std::string> pieces;
  size_t total = 0;
  for (size_t size : script.pieces) total += size;
  std::string rest = StreamPart(run.stream.size(), total);
  run.stream += rest;
  size_t offset = 0;
  for (size_t size : script.pieces) {
    pieces.push_back(rest.substr(offset, size));
    offset += size;
  }
  testing::PiecesReader source(std::move(pieces));
  CopyResult copied = co_await Copy(**conn, source);
  FUZZ_CHECK(copied.n >= 0 && static_cast<size_t>(copied.n) <= total);
  run.consumed += static_cast<size_t>(copied.n);
  if (copied.err) {
    FUZZ_CHECK(copied.err.SameAs(base->fail));
    run.failed = true;
    co_return;
  }
  FUZZ_CHECK(static_cast<size_t>(copied.n) == total);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Script script = ReadScript(data, size);
  std::shared_ptr<testing::RecordingConn> base = script.base_reads_from
                                                     ? std::make_shared<testing::CopyingRecordingConn>()
                                                     : std::make_shared<testing::RecordingConn>();
  if (script.fail_at > 0) {
    base->limit = script.fail_at;
    base->fail = Error::New("connection reset");
  }
  asio::io_context io;
  Run run;
  fuzz::RunToEnd(io, WriteThrough(script, base, run));

  // Everything taken went on, in order, and nothing else.
  std::string received = base->Written();
  FUZZ_CHECK(received.size() == run.consumed);
  FUZZ_CHECK(run.stream.compare(0, received.size(), received) == 0);
  FUZZ_CHECK(run.failed || received.size() == run.stream.size());

  const std::set<size_t> positions = Positions(script.splits);
  size_t start = 0;
  for (const std::string& write : base->writes) {
    FUZZ_CHECK(PositionsInside(positions, start, start + write.size()) == 0);
    start += write.size();
  }

  if (!script.copy && !run.failed) {
    size_t expected_writes = 0;
    size_t offset = 0;
    for (size_t write : script.writes) {
      expected_writes += 1 + PositionsInside(positions, offset, offset + write);
      offset += write;
    }
    FUZZ_CHECK(base->writes.size() == expected_writes);
  }
  return 0;
}
