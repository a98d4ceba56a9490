#pragma once
// The secure API endpoint: one Noise NK exchange per POST body. The service is the responder
// with its static key and the prologue "T31/1|api"; the request is the payload of message 1, the
// reply (or a refusal {"error": …}) the payload of message 2.
#include <functional>
#include <string>
#include <string_view>

#include "protocol/noise.hpp"
#include "service/store.hpp"
#include "service/switches.hpp"

namespace t31::service {

struct HttpReply {
  int status = 200;
  std::string body;
  std::string location;  // for redirects
};

class Api {
 public:
  Api(Store& store, KeyPair staticKey, KeyPair otherKey);

  // Serves one POST body under the given switches.
  HttpReply Secure(std::string_view body, const Switches& sw);

  // Sees every decoded request as redacted JSON (password and token replaced by "***"), in the
  // key order it arrived in; for tests.
  void SetObserver(std::function<void(const std::string&)> fn) { observer_ = std::move(fn); }

 private:
  Store& store_;
  KeyPair key_, otherKey_;
  std::function<void(const std::string&)> observer_;
};

}  // namespace t31::service
