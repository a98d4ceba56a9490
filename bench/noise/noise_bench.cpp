// Noise transport throughput beside raw OpenSSL ChaCha20-Poly1305, and one NK handshake.
//
// Every benchmark runs in short repetitions, randomly interleaved with the others, and the
// summary uses the best repetition of each, by CPU time: the machine is shared, and the best
// repetition is the one least disturbed by other work. The last line holds the figures as
// key=value pairs.
#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "protocol/noise.hpp"

namespace {

using t31::CipherState;
using t31::Key;
using t31::TagSize;

Key benchKey() {
  Key k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = std::uint8_t(i + 1);
  return k;
}

void noiseEncrypt(benchmark::State& state, std::size_t size) {
  CipherState tx;
  if (!tx.InitializeKey(benchKey())) return state.SkipWithError("key");
  std::vector<std::uint8_t> in(size, 0x5a), out(size + TagSize);
  for (auto _ : state) {
    auto n = tx.Encrypt({}, in, out);
    if (!n) return state.SkipWithError(n.error().text().c_str());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * size));
}

void noiseDecrypt(benchmark::State& state, std::size_t size) {
  CipherState tx, rx;
  if (!tx.InitializeKey(benchKey()) || !rx.InitializeKey(benchKey())) return state.SkipWithError("key");
  std::vector<std::uint8_t> in(size, 0x5a), sealed(size + TagSize), out(size);
  if (!tx.Encrypt({}, in, sealed)) return state.SkipWithError("seal");
  for (auto _ : state) {
    rx.SetNonce(0);  // the same message again
    auto n = rx.Decrypt({}, sealed, out);
    if (!n) return state.SkipWithError(n.error().text().c_str());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * size));
}

// Raw EVP with the same setup as a cipher state (one context, key loaded once, a new nonce per
// message) and the whole message in a single update.
void rawEVP(benchmark::State& state, std::size_t size, bool encrypt) {
  Key key = benchKey();
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(c, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr, 1);
  std::vector<std::uint8_t> in(size, 0x5a), sealed(size + TagSize), out(size + TagSize);
  std::uint8_t iv[12] = {};
  int l = 0;
  EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, iv, 1);
  EVP_CipherUpdate(c, sealed.data(), &l, in.data(), int(size));
  EVP_CipherFinal_ex(c, sealed.data() + size, &l);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, int(TagSize), sealed.data() + size);
  std::uint64_t n = 0;
  for (auto _ : state) {
    if (encrypt) {
      ++n;
      for (int i = 0; i < 8; ++i) iv[4 + i] = std::uint8_t(n >> (8 * i));
      EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, iv, 1);
      EVP_CipherUpdate(c, out.data(), &l, in.data(), int(size));
      EVP_CipherFinal_ex(c, out.data() + size, &l);
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, int(TagSize), out.data() + size);
    } else {
      EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, iv, 0);
      EVP_CipherUpdate(c, out.data(), &l, sealed.data(), int(size));
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, int(TagSize), sealed.data() + size);
      if (EVP_CipherFinal_ex(c, out.data() + size, &l) != 1) {
        EVP_CIPHER_CTX_free(c);
        return state.SkipWithError("raw decrypt failed");
      }
    }
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(c);
  state.SetBytesProcessed(std::int64_t(state.iterations() * size));
}

// One NK handshake, both sides: build both states, two messages, split both.
void handshakeNK(benchmark::State& state) {
  auto server = t31::GenerateKeyPair();
  if (!server) return state.SkipWithError("key");
  for (auto _ : state) {
    auto init = t31::Handshake(true, t31::Pattern::NK, std::nullopt, server->Public, "api");
    auto resp = t31::Handshake(false, t31::Pattern::NK, *server, {}, "api");
    if (!init || !resp) return state.SkipWithError("handshake");
    auto m1 = init->WriteMessage({});
    auto p1 = resp->ReadMessage(*m1);
    auto m2 = resp->WriteMessage({});
    auto p2 = init->ReadMessage(*m2);
    auto a = init->Split();
    auto b = resp->Split();
    if (!p1 || !p2 || !a || !b) return state.SkipWithError("handshake failed");
    benchmark::DoNotOptimize(a->TX.Nonce());
  }
}

// Shows aggregates on the console and keeps the best per-iteration time of every benchmark.
class Collector : public benchmark::ConsoleReporter {
 public:
  Collector() : ConsoleReporter(OO_Tabular) {}  // no colour codes: the last line is parsed
  std::map<std::string, double> best;  // benchmark name -> CPU seconds per iteration

  void ReportRuns(const std::vector<Run>& reports) override {
    std::vector<Run> shown;
    for (const auto& r : reports) {
      if (r.run_type == Run::RT_Aggregate) {
        shown.push_back(r);
        continue;
      }
      if (r.error_occurred || r.iterations == 0) continue;
      double s = r.cpu_accumulated_time / double(r.iterations);
      auto [it, fresh] = best.emplace(r.run_name.function_name, s);
      if (!fresh) it->second = std::min(it->second, s);
    }
    if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
  }
};

}  // namespace

int main(int argc, char** argv) {
  for (std::size_t size : {65507, 32769}) {
    benchmark::RegisterBenchmark(("noise_encrypt/" + std::to_string(size)).c_str(), noiseEncrypt, size);
    benchmark::RegisterBenchmark(("noise_decrypt/" + std::to_string(size)).c_str(), noiseDecrypt, size);
  }
  for (std::size_t size : {65408, 32768, 65507}) {
    benchmark::RegisterBenchmark(("evp_encrypt/" + std::to_string(size)).c_str(), rawEVP, size, true);
    benchmark::RegisterBenchmark(("evp_decrypt/" + std::to_string(size)).c_str(), rawEVP, size, false);
  }
  benchmark::RegisterBenchmark("handshake_nk", handshakeNK)->Unit(benchmark::kMicrosecond);

  // Defaults that suit a shared machine; flags given on the command line come later and win.
  std::vector<char*> args(argv, argv + argc);
  std::string reps = "--benchmark_repetitions=25", minTime = "--benchmark_min_time=0.02",
              interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, {reps.data(), minTime.data(), interleave.data()});
  int n = int(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 2;

  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();

  auto& b = collector.best;
  auto rate = [&](const std::string& name, double bytes) { return b.count(name) ? bytes / b[name] : 0.0; };
  auto ratio = [&](const std::string& ours, double oursBytes, const std::string& raw, double rawBytes) {
    double r = rate(raw, rawBytes);
    return r > 0 ? rate(ours, oursBytes) / r : 0.0;
  };
  std::printf(
      "encrypt_ratio=%.3f decrypt_ratio=%.3f encrypt_32769_ratio=%.3f decrypt_32769_ratio=%.3f "
      "evp_single_65507_encrypt_ratio=%.3f encrypt_gbps=%.3f decrypt_gbps=%.3f evp_encrypt_gbps=%.3f "
      "evp_decrypt_gbps=%.3f handshake_us=%.1f\n",
      ratio("noise_encrypt/65507", 65507, "evp_encrypt/65408", 65408),
      ratio("noise_decrypt/65507", 65507, "evp_decrypt/65408", 65408),
      ratio("noise_encrypt/32769", 32769, "evp_encrypt/32768", 32768),
      ratio("noise_decrypt/32769", 32769, "evp_decrypt/32768", 32768),
      ratio("evp_encrypt/65507", 65507, "evp_encrypt/65408", 65408), rate("noise_encrypt/65507", 65507) / 1e9,
      rate("noise_decrypt/65507", 65507) / 1e9, rate("evp_encrypt/65408", 65408) / 1e9,
      rate("evp_decrypt/65408", 65408) / 1e9, b.count("handshake_nk") ? b["handshake_nk"] * 1e6 : 0.0);
  return 0;
}
