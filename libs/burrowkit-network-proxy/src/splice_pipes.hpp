// The kernel pipes that the relays of one gateway thread splice(2) through.
//
// A pipe is held only while bytes are in flight: a direction whose source has nothing
// to read gives its (then empty) pipe back, and a few given back are kept for the next
// burst, so that a gateway holds two descriptors per moving direction and not per
// connection. Every pipe, kept or in use, is claimed from the process's descriptor
// budget; when that has no room the relay copies through its own buffer instead.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "async.hpp"
#include "burrowkit/base/unique_fd.hpp"
#include "descriptor_budget.hpp"

namespace burrowkit::proxy::detail {

struct SplicePipe {
  base::UniqueFd read;
  base::UniqueFd write;
  std::size_t capacity = 0;
  DescriptorBudget::Claim claim;
};

class SplicePipes final : public asio::execution_context::service {
 public:
  // A pipe is grown to this when the user's pipe limits allow. A stalled direction holds
  // at most this much in its pipe; the upstream socket's receive queue stays at most
  // what its buffer allows (see the upstream sockets).
  static constexpr int kPipeBytes = 256 * 1024;
  // Empty pipes kept per gateway thread.
  static constexpr std::size_t kIdlePipes = 4;

  static inline asio::execution_context::id id;

  explicit SplicePipes(asio::execution_context& context) : service(context) {}

  static SplicePipes& of(const asio::any_io_executor& executor) {
    return asio::use_service<SplicePipes>(asio::query(executor, asio::execution::context));
  }

  // An empty pipe: a kept one, else a new one when the budget and the system allow.
  std::optional<SplicePipe> take();
  // Takes back an empty pipe: kept when there is room, else closed.
  void give_back(SplicePipe pipe);

 private:
  void shutdown() override { idle_.clear(); }

  std::vector<SplicePipe> idle_;
};

}  // namespace burrowkit::proxy::detail
