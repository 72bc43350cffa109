// The process-wide descriptor budget of the gateways.
#include "descriptor_budget.hpp"

#include <sys/resource.h>

namespace burrowkit::proxy::detail {

DescriptorBudget& DescriptorBudget::process() {
  // Never destroyed: a gateway thread that outlives the process's static objects (one
  // handed to a recovery thread) still gives its claims back.
  static auto* const budget = new DescriptorBudget([]() -> std::uint64_t {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return RLIM_INFINITY;
    return limit.rlim_cur;
  });
  return *budget;
}

std::optional<DescriptorBudget::Claim> DescriptorBudget::try_claim(Use use) {
  constexpr std::uint32_t kCount = 2;
  std::uint64_t limit = capacity(soft_limit_());
  if (use == Use::Pipe) limit /= 2;
  std::uint64_t held = held_.load(std::memory_order_relaxed);
  do {
    if (held > limit || limit - held < kCount) return std::nullopt;
  } while (!held_.compare_exchange_weak(held, held + kCount, std::memory_order_relaxed));
  return Claim(this, kCount);
}

}  // namespace burrowkit::proxy::detail
