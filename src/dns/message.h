#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace corvane::dns {

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeAAAA = 28;
inline constexpr uint16_t kClassINET = 1;

// The EDNS(0) payload size every request advertises, and the size of the
// buffer a datagram reply is read into.
inline constexpr size_t maxUDPMessageSize = 1232;

// A question: a fully qualified name in text form, a record type and class.
struct Question {
  std::string Name;
  uint16_t Type = 0;
  uint16_t Class = kClassINET;
};

// The question for `domain` (a final dot is added when missing) and `type`.
// Labels are checked only when the question is encoded.
Result<Question> NewQuestion(std::string_view domain, uint16_t type);

// A decoded message, with the parts the resolvers read.
struct Message {
  struct Header {
    uint16_t ID = 0;
    bool Response = false;
    bool Truncated = false;
    uint16_t RCode = 0;
  };
  struct Question {
    std::vector<uint8_t> Name;  // wire form: labels with their length bytes
    uint16_t Type = 0;
    uint16_t Class = 0;
  };
  struct Answer {
    uint16_t Type = 0;
    uint16_t Class = 0;
    // The address of an A or AAAA body; none for other bodies.
    std::optional<boost::asio::ip::address> Address;
  };

  Header Header;
  std::vector<Question> Questions;
  std::vector<Answer> Answers;
};

using MessagePtr = std::shared_ptr<const Message>;

// Appends the one request every resolver sends: `question` with recursion
// desired and an EDNS(0) OPT record advertising maxUDPMessageSize, names
// uncompressed. `buffer` keeps its bytes and is unchanged on failure.
Error appendRequest(uint16_t id, const Question& question, std::vector<uint8_t>& buffer);

// Decodes one whole message.
Result<MessagePtr> UnpackMessage(ConstBytes wire);

// The wire form of a text name, for comparing a reply's question.
Result<std::vector<uint8_t>> WireName(std::string_view name);

// The name of a response code ("RCodeNameError"), or its number.
std::string RCodeName(uint16_t rcode);

}  // namespace corvane::dns
