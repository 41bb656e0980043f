#pragma once

#include <cstdint>
#include <memory>

#include "core/io.h"
#include "transport/disorder/tcp_options.h"

namespace corvane::disorder {

// Sends one chosen write with hop limit 1, so it expires at the first router
// and reaches the server only when TCP retransmits it, after the writes that
// followed. Every other write passes untouched. A copy into it arrives chunk
// by chunk through Write, each chunk counting as one write, up to the chosen
// one; the rest of the source then goes to the connection's own copy.
class disorderWriter final : public Writer, public ReaderFrom {
 public:
  // `writesToDisorder`: how many writes pass before the chosen one.
  disorderWriter(std::shared_ptr<Writer> conn, TCPOptionsPtr tcpOptions, int64_t writesToDisorder)
      : conn_(std::move(conn)), tcpOptions_(std::move(tcpOptions)), writesToDisorder_(writesToDisorder) {}

  Task<IoResult> Write(ConstBytes data) override;
  Task<CopyResult> ReadFrom(Reader& source) override;

 private:
  std::shared_ptr<Writer> conn_;
  TCPOptionsPtr tcpOptions_;
  // 0: the next write is the chosen one; -1: done, no more option calls.
  int64_t writesToDisorder_;
};

}  // namespace corvane::disorder
