/*
 * Asks a resolver one typed question about a host and reduces the reply to a list of addresses,
 * handing back question and query errors unchanged.
 */
#include "dns/resolve_ip.h"

namespace corvane::dns {

Task<Result<std::vector<boost::asio::ip::address>>> resolveIP(Context ctx, const Resolver& resolver, uint16_t type,
                                                               std::string host) {
  auto question = NewQuestion(host, type);
  if (!question) co_return Fail(question.error());
  auto reply = co_await resolver.Query(std::move(ctx), std::move(*question));
  if (!reply) co_return Fail(reply.error());
  const uint16_t rcode = (*reply)->Header.RCode;
  if (rcode != 0) co_return Fail(Errorf("got {} ({})", RCodeName(rcode), rcode));
  std::vector<boost::asio::ip::address> ips;
  for (const Message::Answer& answer : (*reply)->Answers) {
    // The type alone is not enough, as Address is empty when the body held no address.
    if (answer.Type == type && answer.Address) ips.push_back(*answer.Address);
  }
  co_return ips;
}

}  // namespace corvane::dns
