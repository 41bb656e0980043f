#pragma once

#include <functional>
#include <memory>

#include "core/asio.h"
#include "core/context.h"
#include "dns/message.h"

namespace corvane::dns {

// Puts a question to a DNS resolver.
class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual Task<Result<MessagePtr>> Query(Context ctx, Question question) const = 0;
};

using ResolverPtr = std::shared_ptr<const Resolver>;

using QueryFunc = std::function<Task<Result<MessagePtr>>(Context ctx, Question question)>;

// A Resolver that is a function.
class FuncResolver final : public Resolver {
 public:
  explicit FuncResolver(QueryFunc query) : query_(std::move(query)) {}
  Task<Result<MessagePtr>> Query(Context ctx, Question question) const override {
    return query_(std::move(ctx), std::move(question));
  }

 private:
  QueryFunc query_;
};

}  // namespace corvane::dns
