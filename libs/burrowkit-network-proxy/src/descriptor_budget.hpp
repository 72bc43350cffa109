// The descriptors the gateways of one process hold for their connections, counted
// against one budget drawn from the process's soft RLIMIT_NOFILE.
//
// The host shares its descriptor table with every gateway it runs, and a sandboxed
// command decides how many connections it opens and how long it keeps them. So the
// gateways together never hold more than three quarters of the limit for connections:
// the last quarter stays the host's, whatever its sandboxes do. The limit is read at
// every claim, so a host that changes it is followed; it is never raised here.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>

namespace burrowkit::proxy::detail {

class DescriptorBudget {
 public:
  // The soft limit as the process has it now (RLIM_INFINITY for none).
  using SoftLimit = std::function<std::uint64_t()>;

  explicit DescriptorBudget(SoftLimit soft_limit) : soft_limit_(std::move(soft_limit)) {}
  DescriptorBudget(const DescriptorBudget&) = delete;
  DescriptorBudget& operator=(const DescriptorBudget&) = delete;

  // The one budget of this process's gateways, on getrlimit.
  static DescriptorBudget& process();

  // The most the gateways may hold for connections under a soft limit of `soft`.
  static std::uint64_t capacity(std::uint64_t soft) { return soft - soft / 4; }

  // Descriptors taken from the budget; given back when the claim ends.
  class Claim {
   public:
    Claim() = default;
    Claim(Claim&& other) noexcept : budget_(other.budget_), count_(other.count_) {
      other.budget_ = nullptr;
    }
    Claim& operator=(Claim&& other) noexcept {
      if (this != &other) {
        release();
        budget_ = other.budget_;
        count_ = other.count_;
        other.budget_ = nullptr;
      }
      return *this;
    }
    ~Claim() { release(); }

   private:
    friend class DescriptorBudget;
    Claim(DescriptorBudget* budget, std::uint32_t count) : budget_(budget), count_(count) {}
    void release() {
      if (budget_ != nullptr) budget_->held_.fetch_sub(count_, std::memory_order_relaxed);
      budget_ = nullptr;
    }
    DescriptorBudget* budget_ = nullptr;
    std::uint32_t count_ = 0;
  };

  // What a claim is for. Either holds two descriptors: a connection its client's socket
  // and its upstream socket, a splice pipe its two ends.
  enum class Use {
    Connection,  // may take the whole budget
    // A pipe only speeds a relay up: pipes are had only while the gateways hold less
    // than half the budget, so connections still find room after them.
    Pipe,
  };

  // Two descriptors more, or nothing when the budget has no room for `use`.
  std::optional<Claim> try_claim(Use use);

  std::uint64_t held() const { return held_.load(std::memory_order_relaxed); }

 private:
  SoftLimit soft_limit_;
  std::atomic<std::uint64_t> held_{0};
};

}  // namespace burrowkit::proxy::detail
