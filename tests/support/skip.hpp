#pragma once
// A Linux test that cannot run here (no root, no network namespaces, no PowerShell) says so
// through tests/support/skip, the one mechanism of every test and of scripts/test's summary: on a
// developer's machine the test is skipped and listed at the end of the run with what to install;
// under CI (CI=true) it fails with the same text.
//   T31_SKIP_WITHOUT("pwsh", "why");   // in SetUp or a test body; NEED as tests/support/skip takes it
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#ifndef T31_SKIP_TOOL
#error "T31_SKIP_TOOL (the path of tests/support/skip) is set by t31_test in tests/CMakeLists.txt"
#endif

namespace t31::testing {

struct SkipVerdict {
  bool fail = true;  // the test must fail (CI, or the helper could not run), not skip
  std::string text;  // what the helper said: what is missing and how to get it
};

inline std::string shellQuoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs the helper for the current test and returns its verdict.
inline SkipVerdict recordSkip(const std::string& need, const std::string& why) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string what = info ? std::string(info->test_suite_name()) + "." + info->name() : "(outside a test)";
  const std::string cmd = shellQuoted(T31_SKIP_TOOL) + " " + shellQuoted(need) + " " + shellQuoted(what) + " " +
                          shellQuoted(why) + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return {true, "cannot run " T31_SKIP_TOOL " (" + why + ")"};
  std::string out;
  char buf[512];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = ::pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  const bool skipped = status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 77;
  return {!skipped, out.empty() ? why : out};
}

}  // namespace t31::testing

#define T31_SKIP_WITHOUT(need, why)                                             \
  do {                                                                          \
    const auto t31SkipVerdict = ::t31::testing::recordSkip((need), (why));      \
    if (t31SkipVerdict.fail) GTEST_FAIL() << t31SkipVerdict.text;               \
    GTEST_SKIP() << t31SkipVerdict.text;                                        \
  } while (0)
