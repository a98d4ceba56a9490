#pragma once
// Zeroes secrets (passwords, tokens, keys) in a way the optimiser cannot drop.
#include <array>
#include <cstddef>
#include <string>
#include <type_traits>
#include <vector>

namespace t31 {

// Zeroes `n` bytes at `p`.
void Cleanse(void* p, std::size_t n);

// Zeroes the whole buffer of `s`, its capacity and not just its size (the bytes past the end may
// still hold an earlier, longer content: characters taken back with a backspace, a password
// shortened in place), and leaves it empty. The buffer is capacity() + 1 characters; the last only
// ever holds a terminator.
template <class C, class T, class A>
void Cleanse(std::basic_string<C, T, A>& s) {
  Cleanse(s.data(), s.capacity() * sizeof(C));
  s.clear();
}

// Zeroes the whole capacity of `v`, and leaves it empty.
template <class T, class A>
  requires std::is_trivially_copyable_v<T>
void Cleanse(std::vector<T, A>& v) {
  Cleanse(v.data(), v.capacity() * sizeof(T));
  v.clear();
}

template <class T, std::size_t N>
  requires std::is_trivially_copyable_v<T>
void Cleanse(std::array<T, N>& a) {
  Cleanse(a.data(), sizeof a);
}

// Cleanses `secret` on every way out of a scope: `CleanseOnExit c{key};`.
template <class T>
struct [[nodiscard]] CleanseOnExit {
  T& secret;
  ~CleanseOnExit() { Cleanse(secret); }
};
template <class T>
CleanseOnExit(T&) -> CleanseOnExit<T>;

}  // namespace t31
