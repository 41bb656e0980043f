#pragma once

#include <cstring>

#include "transport/address/socks_address.h"
#include "transport/net_addr.h"

namespace corvane::transport {

// Remembers the encoding of the last destination address written, keyed by
// the address object itself (addresses are immutable), so a socket that
// sends to one peer encodes it once.
class DestinationEncodingCache {
 public:
  // The encoding remembered for `to`, or empty.
  ConstBytes Find(const NetAddrPtr& to) const {
    return to && to == addr_ ? ConstBytes(encoded_).first(size_) : ConstBytes();
  }
  void Remember(NetAddrPtr to, ConstBytes encoded) {
    if (encoded.size() > encoded_.size()) return;
    addr_ = std::move(to);
    size_ = encoded.size();
    std::memcpy(encoded_.data(), encoded.data(), size_);
  }

 private:
  NetAddrPtr addr_;
  SocksAddressBytes encoded_{};
  size_t size_ = 0;
};

// Remembers the address made for the last encoded source address read, so a
// run of datagrams from one sender shares one address object.
class SourceAddressCache {
 public:
  // The address made earlier from exactly these bytes, or null.
  NetAddrPtr Find(ConstBytes encoded) const {
    bool same = addr_ && encoded.size() == size_ && std::memcmp(encoded.data(), encoded_.data(), size_) == 0;
    return same ? addr_ : nullptr;
  }
  void Remember(ConstBytes encoded, NetAddrPtr addr) {
    if (encoded.size() > encoded_.size()) return;
    addr_ = std::move(addr);
    size_ = encoded.size();
    std::memcpy(encoded_.data(), encoded.data(), size_);
  }

 private:
  NetAddrPtr addr_;
  SocksAddressBytes encoded_{};
  size_t size_ = 0;
};

}  // namespace corvane::transport
