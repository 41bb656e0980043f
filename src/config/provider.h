#pragma once

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "config/build_memo.h"
#include "config/config.h"
#include "core/context.h"

namespace corvane::config {

template <typename T>
using InstancePtr = std::shared_ptr<const T>;

// Builds a T from one config part; called only with a present Config.
template <typename T>
using BuildFunc = std::function<Result<InstancePtr<T>>(const Context&, const ConfigPtr&)>;

// The registration side of a provider.
template <typename T>
class TypeRegistry {
 public:
  virtual ~TypeRegistry() = default;
  virtual void RegisterType(std::string subtype, BuildFunc<T> newInstance) = 0;
};

// How a scheme makes its T around the T built from the part before it.
template <typename T>
using WrapFunc = std::function<Result<InstancePtr<T>>(InstancePtr<T> base, const Config& config)>;

// Registers a scheme whose T wraps the one built from the previous part. The
// base is built first, so a fault in an inner part is the one reported.
template <typename T>
void RegisterWrapping(TypeRegistry<T>& registry, std::string typeID, BuildFunc<T> newBase, WrapFunc<T> wrap) {
  registry.RegisterType(std::move(typeID),
                        [newBase = std::move(newBase), wrap = std::move(wrap)](
                            const Context& ctx, const ConfigPtr& config) -> Result<InstancePtr<T>> {
                          auto base = newBase(ctx, config->BaseConfig);
                          if (!base) return Fail(base.error());
                          return wrap(std::move(*base), *config);
                        });
}

// Maps scheme names to builders of T; with no Config it gives BaseInstance.
template <typename T>
class ExtensibleProvider final : public TypeRegistry<T> {
 public:
  explicit ExtensibleProvider(InstancePtr<T> baseInstance = nullptr) : BaseInstance(std::move(baseInstance)) {}

  void RegisterType(std::string subtype, BuildFunc<T> newInstance) override {
    builders_[std::move(subtype)] = std::move(newInstance);
  }

  // Within one build (see BuildScope) each part is built once.
  Result<InstancePtr<T>> NewInstance(const Context& ctx, const ConfigPtr& config) const {
    if (!config) {
      if (BaseInstance) return BaseInstance;
      if (BaseInstanceError) return Fail(BaseInstanceError);
      return Fail(Error::New("base instance is not configured"));
    }
    BuildScope build;
    if (const auto* built = build.Find<Result<InstancePtr<T>>>(this, config.get())) return *built;
    return build.Keep(this, config.get(), Build(ctx, config));
  }

  // The builder of this provider as a plain function, for schemes that build
  // their base through it.
  BuildFunc<T> NewInstanceFunc() const {
    return [this](const Context& ctx, const ConfigPtr& config) { return NewInstance(ctx, config); };
  }

  InstancePtr<T> BaseInstance;
  // Without a BaseInstance, why there is none, reported instead of "base
  // instance is not configured".
  Error BaseInstanceError;

 private:
  Result<InstancePtr<T>> Build(const Context& ctx, const ConfigPtr& config) const {
    std::string scheme = Scheme(*config);
    auto found = builders_.find(scheme);
    if (found == builders_.end()) return Fail(Errorf("config type '{}' is not registered", scheme));
    return found->second(ctx, config);
  }

  std::unordered_map<std::string, BuildFunc<T>> builders_;
};

template <typename T>
ExtensibleProvider<T> NewExtensibleProvider(InstancePtr<T> baseInstance) {
  return ExtensibleProvider<T>(std::move(baseInstance));
}

}  // namespace corvane::config
