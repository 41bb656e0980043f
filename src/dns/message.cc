/*
 * Converts between the DNS types used here and wire bytes, leaving the encoding itself to ldns.
 * appendRequest builds a packet from a question and appends its bytes to the caller's buffer.
 * UnpackMessage goes the other way: it first walks the raw bytes to check record lengths, then
 * decodes them and copies questions and answers into a Message. That Message holds no pointer into
 * the ldns packet, which is freed on return.
 */
#include "dns/message.h"

#include <ldns/ldns.h>

#include <array>

namespace corvane::dns {

namespace {

// NewQuestion compares this with the text form, final dot included.
constexpr size_t kMaxNameLength = 255;
// The ID, the flags and four 16-bit counts, which puts the counts at offsets 4, 6, 8 and 10.
constexpr size_t kHeaderSize = 12;
// After a record's owner name: type, class, TTL, then the data length.
constexpr size_t kRecordFixedSize = 10;

struct PacketDeleter {
  void operator()(ldns_pkt* pkt) const { ldns_pkt_free(pkt); }
};
using PacketPtr = std::unique_ptr<ldns_pkt, PacketDeleter>;

struct RdfDeleter {
  // The deep free releases the data along with the struct; ldns_rdf_free would leave the data
  // behind.
  void operator()(ldns_rdf* rdf) const { ldns_rdf_deep_free(rdf); }
};
using RdfPtr = std::unique_ptr<ldns_rdf, RdfDeleter>;

struct WireDeleter {
  // The buffer comes from ldns's own allocator, so it must not go to delete.
  void operator()(uint8_t* wire) const { LDNS_FREE(wire); }
};

Error CodecError(ldns_status status) { return Error::New(ldns_get_errorstr_by_id(status)); }

Result<RdfPtr> ParseName(std::string_view name) {
  ldns_rdf* rdf = nullptr;
  // A string_view need not end in a null byte, which ldns expects, hence the temporary string.
  ldns_status status = ldns_str2rdf_dname(&rdf, std::string(name).c_str());
  if (status != LDNS_STATUS_OK) return Fail(CodecError(status));
  return RdfPtr(rdf);
}

std::vector<uint8_t> RdfBytes(const ldns_rdf* rdf) {
  const uint8_t* data = ldns_rdf_data(rdf);
  return std::vector<uint8_t>(data, data + ldns_rdf_size(rdf));
}

// The address of an A or AAAA body.
std::optional<boost::asio::ip::address> AddressOf(const ldns_rr* rr) {
  // Tested before field 0 is fetched, so a record with no data fields, or with several as in MX,
  // gives no address.
  if (ldns_rr_rd_count(rr) != 1) return std::nullopt;
  const ldns_rdf* rdf = ldns_rr_rdf(rr, 0);
  const uint8_t* data = ldns_rdf_data(rdf);
  if (ldns_rdf_get_type(rdf) == LDNS_RDF_TYPE_A && ldns_rdf_size(rdf) == 4) {
    boost::asio::ip::address_v4::bytes_type bytes;
    std::copy_n(data, bytes.size(), bytes.begin());
    return boost::asio::ip::address_v4(bytes);
  }
  if (ldns_rdf_get_type(rdf) == LDNS_RDF_TYPE_AAAA && ldns_rdf_size(rdf) == 16) {
    boost::asio::ip::address_v6::bytes_type bytes;
    std::copy_n(data, bytes.size(), bytes.begin());
    return boost::asio::ip::address_v6(bytes);
  }
  return std::nullopt;
}

// Reads big-endian: bytes 0x01 0x2C give 256 + 44 = 300. There is no bounds check, so the caller
// must know that `at + 1` is inside `wire`.
uint16_t Read16(ConstBytes wire, size_t at) { return static_cast<uint16_t>((wire[at] << 8) | wire[at + 1]); }

// Moves `pos` past the name there.
Error SkipName(ConstBytes wire, size_t& pos) {
  ldns_rdf* name = nullptr;
  ldns_status status = ldns_wire2dname(&name, wire.data(), wire.size(), &pos);
  // Only the moved position matters, so the name is dropped at once; after a failure it is still
  // null, which ldns accepts.
  ldns_rdf_deep_free(name);
  return status == LDNS_STATUS_OK ? Error() : CodecError(status);
}

// The codec reads a record's data by what its type holds, not by the length
// the record declares: an A record declaring 5 bytes would give an address
// from the first 4, and the next record would be read from the wrong place.
// So every record must hold exactly what it declares, and an address record
// exactly an address (RFC 1035 section 3.4.1).
Error CheckRecordLengths(ConstBytes wire) {
  // The counts are read from the header unchecked, so `wire` must hold at least kHeaderSize bytes;
  // UnpackMessage sees to that.
  size_t pos = kHeaderSize;
  for (uint16_t i = 0; i < Read16(wire, 4); ++i) {
    if (Error err = SkipName(wire, pos)) return err;
    // A question has only a type and a class after its name, two bytes each.
    pos += 4;
  }
  // Answer, authority and additional records share one layout and follow one another, so they are
  // walked as a single run.
  const size_t records = size_t{Read16(wire, 6)} + Read16(wire, 8) + Read16(wire, 10);
  for (size_t i = 0; i < records; ++i) {
    size_t end = pos;
    if (Error err = SkipName(wire, end)) return err;
    // Has to precede the reads below, which reach up to `end + 9`.
    if (end + kRecordFixedSize > wire.size()) return CodecError(LDNS_STATUS_PACKET_OVERFLOW);
    const uint16_t type = Read16(wire, end);
    const uint16_t declared = Read16(wire, end + 8);
    // Where the record should stop: an A record whose name ends at 40 gives 40 + 10 + 4 = 54, and
    // decoding must leave `pos` at 54 too.
    end += kRecordFixedSize + declared;
    if ((type == kTypeA && declared != 4) || (type == kTypeAAAA && declared != 16)) {
      return Errorf("{} record with {} bytes of data", type == kTypeA ? "A" : "AAAA", declared);
    }
    ldns_rr* rr = nullptr;
    // Any section but the question one makes ldns read the TTL and data, so the answer section
    // stands in for all three.
    ldns_status status = ldns_wire2rr(&rr, wire.data(), wire.size(), &pos, LDNS_SECTION_ANSWER);
    ldns_rr_free(rr);
    if (status != LDNS_STATUS_OK) return CodecError(status);
    // The size held is the declared one corrected by the gap: 12 declared, an end of 62 and a stop
    // at 60 give 12 + 60 - 62 = 10.
    if (pos != end)
      return Errorf("record of type {} declares {} bytes of data and holds {}", type, declared, declared + pos - end);
  }
  return {};
}

}  // namespace

Result<Question> NewQuestion(std::string_view domain, uint16_t type) {
  std::string name(domain);
  // An empty domain becomes ".", the root; "example.com" becomes "example.com.".
  if (name.empty() || name.back() != '.') name += '.';
  if (name.size() > kMaxNameLength) {
    return Fail(Errorf("cannot parse domain name: {}", Error::New("insufficient data for calculated length type")));
  }
  return Question{std::move(name), type, kClassINET};
}

Error appendRequest(uint16_t id, const Question& question, std::vector<uint8_t>& buffer) {
  auto name = ParseName(question.Name);
  if (!name) return Errorf("add question failed: {}", name.error());
  PacketPtr pkt(ldns_pkt_new());
  ldns_pkt_set_id(pkt.get(), id);
  ldns_pkt_set_rd(pkt.get(), true);
  ldns_rr* rr = ldns_rr_new();
  // Ownership moves from `name` to the record here, and from the record to the packet at the push
  // below, so the packet's deleter frees all of it.
  ldns_rr_set_owner(rr, name->release());
  ldns_rr_set_type(rr, static_cast<ldns_rr_type>(question.Type));
  ldns_rr_set_class(rr, static_cast<ldns_rr_class>(question.Class));
  ldns_rr_set_question(rr, true);
  ldns_pkt_push_rr(pkt.get(), LDNS_SECTION_QUESTION, rr);
  // The OPT record: root name, our payload size, version 0, DNSSEC-OK clear, no options.
  ldns_pkt_set_edns_udp_size(pkt.get(), maxUDPMessageSize);
  uint8_t* wire = nullptr;
  size_t size = 0;
  ldns_status status = ldns_pkt2wire(&wire, pkt.get(), &size);
  // Takes ownership before the status is tested, so neither return leaks the buffer.
  std::unique_ptr<uint8_t, WireDeleter> owned(wire);
  if (status != LDNS_STATUS_OK) return Errorf("message serialization failed: {}", CodecError(status));
  buffer.insert(buffer.end(), wire, wire + size);
  return {};
}

Result<MessagePtr> UnpackMessage(ConstBytes wire) {
  // A message too short for a header is the codec's to refuse.
  if (wire.size() >= kHeaderSize) {
    if (Error err = CheckRecordLengths(wire)) return Fail(err);
  }
  ldns_pkt* decoded = nullptr;
  ldns_status status = ldns_wire2pkt(&decoded, wire.data(), wire.size());
  if (status != LDNS_STATUS_OK) return Fail(CodecError(status));
  PacketPtr pkt(decoded);
  auto message = std::make_shared<Message>();
  // The response code is the header's 4-bit one; ldns keeps the upper bits that EDNS adds apart.
  message->Header = {ldns_pkt_id(pkt.get()), ldns_pkt_qr(pkt.get()), ldns_pkt_tc(pkt.get()),
                     static_cast<uint16_t>(ldns_pkt_get_rcode(pkt.get()))};
  const ldns_rr_list* questions = ldns_pkt_question(pkt.get());
  for (size_t i = 0; i < ldns_rr_list_rr_count(questions); ++i) {
    const ldns_rr* rr = ldns_rr_list_rr(questions, i);
    message->Questions.push_back({RdfBytes(ldns_rr_owner(rr)), static_cast<uint16_t>(ldns_rr_get_type(rr)),
                                  static_cast<uint16_t>(ldns_rr_get_class(rr))});
  }
  const ldns_rr_list* answers = ldns_pkt_answer(pkt.get());
  for (size_t i = 0; i < ldns_rr_list_rr_count(answers); ++i) {
    const ldns_rr* rr = ldns_rr_list_rr(answers, i);
    // Records without an address are kept too, so callers must filter by type themselves.
    message->Answers.push_back(
        {static_cast<uint16_t>(ldns_rr_get_type(rr)), static_cast<uint16_t>(ldns_rr_get_class(rr)), AddressOf(rr)});
  }
  return message;
}

Result<std::vector<uint8_t>> WireName(std::string_view name) {
  auto rdf = ParseName(name);
  if (!rdf) return Fail(rdf.error());
  return RdfBytes(rdf->get());
}

std::string RCodeName(uint16_t rcode) {
  static constexpr std::array<std::string_view, 6> names = {
      "RCodeSuccess", "RCodeFormatError", "RCodeServerFailure", "RCodeNameError", "RCodeNotImplemented", "RCodeRefused",
  };
  // Code 3 gives "RCodeNameError"; 9 lies past the table and gives "9".
  return rcode < names.size() ? std::string(names[rcode]) : std::to_string(rcode);
}

}  // namespace corvane::dns
