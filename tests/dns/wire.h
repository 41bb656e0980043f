#pragma once

// DNS messages written byte by byte in the tests, independently of the codec.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::dns::testing {

inline constexpr uint16_t kResponse = 0x8000;
inline constexpr uint16_t kTruncated = 0x0200;
inline constexpr uint16_t kRecursion = 0x0100 | 0x0080;  // desired and available

inline void Put16(std::string& out, uint16_t value) {
  out += static_cast<char>(value >> 8);
  out += static_cast<char>(value & 0xff);
}

// "a.b." as labels; "." is the root alone.
inline std::string Labels(std::string_view name) {
  std::string out;
  while (!name.empty() && name != ".") {
    size_t dot = name.find('.');
    std::string_view label = name.substr(0, dot);
    out += static_cast<char>(label.size());
    out += label;
    name = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  }
  return out + '\0';
}

struct Record {
  uint16_t type;
  std::string data;  // the body as it goes on the wire
};

// A reply to one question (or to none), whose answers all point back at the
// question's name.
inline std::string Reply(uint16_t id, uint16_t flags, std::string_view name, uint16_t type,
                         const std::vector<Record>& answers = {}, bool withQuestion = true, uint16_t qclass = 1) {
  std::string out;
  Put16(out, id);
  Put16(out, flags);
  Put16(out, withQuestion ? 1 : 0);
  Put16(out, static_cast<uint16_t>(answers.size()));
  Put16(out, 0);
  Put16(out, 0);
  if (withQuestion) {
    out += Labels(name);
    Put16(out, type);
    Put16(out, qclass);
  }
  for (const Record& answer : answers) {
    out += withQuestion ? std::string("\xc0\x0c", 2) : Labels(name);
    Put16(out, answer.type);
    Put16(out, 1);
    out += std::string("\x00\x00\x0e\x10", 4);  // TTL 3600
    Put16(out, static_cast<uint16_t>(answer.data.size()));
    out += answer.data;
  }
  return out;
}

inline Record A(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return {1, std::string{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)}};
}

// The query ID of a request.
inline uint16_t IDOf(std::string_view request) {
  return static_cast<uint16_t>((static_cast<uint8_t>(request[0]) << 8) | static_cast<uint8_t>(request[1]));
}

}  // namespace corvane::dns::testing
