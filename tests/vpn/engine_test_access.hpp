#pragma once
// What the engine's tests drive directly: the slot, failure and stop steps that a flow or the
// account monitor would otherwise reach.
#include <utility>

#include "vpn/engine.hpp"

namespace t31 {

struct VPN::TestAccess {
  static bool begin(VPN& v) { return v.begin(); }
  static void failed(VPN& v, Network network, const netstack::Endpoint& target, const Error& err) {
    v.failed(network, target, err);
  }
  static void stop(VPN& v, StopCause reason) { v.stop(std::move(reason)); }
};

}  // namespace t31
