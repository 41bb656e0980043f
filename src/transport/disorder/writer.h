#pragma once

#include <cstdint>
#include <memory>

#include "core/io.h"
#include "transport/disorder/tcp_options.h"

namespace corvane::disorder {

// Sends one chosen write with hop limit 1, so it expires at the first router
// and reaches the server only when TCP retransmits it, after the writes that
// followed. Every other write passes untouched. It offers no ReadFrom: a copy
// into it arrives chunk by chunk through Write, and each chunk counts.
class disorderWriter final : public Writer {
 public:
  // `writesToDisorder`: how many writes pass before the chosen one.
  disorderWriter(std::shared_ptr<Writer> conn, TCPOptionsPtr tcpOptions, int64_t writesToDisorder)
      : conn_(std::move(conn)), tcpOptions_(std::move(tcpOptions)), writesToDisorder_(writesToDisorder) {}

  Task<IoResult> Write(ConstBytes data) override;

 private:
  std::shared_ptr<Writer> conn_;
  TCPOptionsPtr tcpOptions_;
  // 0: the next write is the chosen one; -1: done, no more option calls.
  int64_t writesToDisorder_;
};

}  // namespace corvane::disorder
