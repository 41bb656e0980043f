/*
 * Checks that LimitedReader ends the stream at its limit or at the source's end, whichever comes
 * first, and takes no byte beyond the limit from the source. TextReader supplies the bytes, and
 * ReadToEnd drains a reader through repeated reads of a chosen size.
 */
#include "core/limited_reader.h"

#include <gtest/gtest.h>

#include "support/run_task.h"

namespace corvane {
namespace {

// Serves `text`, then end of stream.
class TextReader final : public Reader {
 public:
  explicit TextReader(std::string text) : text_(std::move(text)) {}
  Task<IoResult> Read(Bytes buffer) override {
    if (offset_ == text_.size()) co_return IoResult{0, ErrEOF()};
    size_t n = std::min(buffer.size(), text_.size() - offset_);
    std::copy_n(text_.begin() + static_cast<std::ptrdiff_t>(offset_), n, buffer.begin());
    offset_ += n;
    co_return IoResult{n, {}};
  }

 private:
  std::string text_;
  size_t offset_ = 0;
};

std::string ReadToEnd(asio::io_context& io, Reader& reader, size_t read_size) {
  std::string out;
  // read_size must be above zero: with an empty buffer TextReader would return no bytes and no
  // error forever.
  std::vector<uint8_t> buffer(read_size);
  for (;;) {
    IoResult read = testing::RunTask(io, reader.Read(buffer));
    // Bytes are kept before the error is checked, since a read may deliver both.
    out.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(read.n));
    if (read.err) {
      EXPECT_TRUE(Is(read.err, ErrEOF())) << read.err.Message();
      return out;
    }
  }
}

TEST(LimitedReaderTest, StopsAtItsLimitOrTheSourcesEnd) {
  struct Case {
    uint64_t limit;
    size_t read_size;
    std::string want;
    uint64_t left;
  } cases[] = {
      {4, 16, "abcd", 0},
      {4, 3, "abcd", 0},
      {0, 16, "", 0},
      {100, 4, "abcdefghij", 90},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    asio::io_context io;
    TextReader source("abcdefghij");
    LimitedReader limited(source, c.limit);
    EXPECT_EQ(ReadToEnd(io, limited, c.read_size), c.want);
    EXPECT_EQ(limited.Left(), c.left);
  }
}

TEST(LimitedReaderTest, LeavesTheRestOfTheSourceUnread) {
  asio::io_context io;
  TextReader source("abcdefghij");
  LimitedReader limited(source, 6);
  EXPECT_EQ(ReadToEnd(io, limited, 4), "abcdef");
  // Reading on from the same source shows that the second four-byte read took only "ef"; "gh"
  // would be missing here otherwise.
  EXPECT_EQ(ReadToEnd(io, source, 16), "ghij");
}

}  // namespace
}  // namespace corvane
