#pragma once
// The command-line flags of one console run.
#include <chrono>
#include <cstdint>
#include <string>

#include "base/flags.hpp"

namespace t31 {

struct Options {
  std::string cfgPath;
  std::string name;
  int64_t proxyID = 0;
  std::string deviceName;
  std::chrono::nanoseconds duration{0};
  bool checkOnly = false;
  bool versionOnly = false;
  bool listJSON = false;
  bool dashboardJSON = false;
  bool paymentJSON = false;
  bool paymentWatch = false;
  int64_t orderPlan = 0;
  bool allocateAddress = false;
  bool guiWorker = false;

  // Modes whose standard output is read by a program: no banner, no lock, no summary.
  bool jsonOutput() const { return listJSON || dashboardJSON || paymentJSON; }
};

// Defines every flag on `set`, in the order of the usage listing, bound to `o`.
void defineFlags(FlagSet& set, Options& o);

}  // namespace t31
