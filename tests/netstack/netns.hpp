#pragma once
// A network namespace made for one test: created with a unique name, entered by the calling
// thread (threads it starts later inherit it), and removed again even when the test fails.
#include <memory>
#include <string>

#include "base/error.hpp"

namespace t31::testing {

class Netns {
 public:
  // Fails when not permitted (not root, no netns support); callers skip then.
  static Result<std::unique_ptr<Netns>> Create();
  ~Netns();

  const std::string& Name() const { return name_; }
  // Moves the calling thread into the namespace / back to where it was.
  Status Enter();
  void Leave();
  // Runs a shell command inside the namespace; returns its exit status.
  int Sh(const std::string& command) const;
  // The same, returning standard output.
  std::string Output(const std::string& command) const;

 private:
  explicit Netns(std::string name) : name_(std::move(name)) {}
  std::string name_;
  int home_ = -1;  // the thread's namespace before Enter
};

}  // namespace t31::testing
