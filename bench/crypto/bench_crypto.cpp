// The crypto tools beside OpenSSL's EVP on the same data: SHA-1, SHA-256 and
// three-key TDEA in CBC mode, on 64 bytes and 64 KiB.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "tlcryptotools.h"

namespace {

// Builds the input for every benchmark here, so both libraries work on identical bytes. Byte i is
// i * 131 + 7 cut to 8 bits: 7, 138, then 269 - 256 = 13; as 131 is odd, the pattern repeats only
// after 256 bytes.
std::vector<unsigned char> Data(int64_t n) {
  std::vector<unsigned char> data(static_cast<size_t>(n));
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 131 + 7);
  return data;
}

const unsigned char kKey[24] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                                0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x01,
                                0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23};
const unsigned char kIv[8] = {0x12, 0x34, 0x56, 0x78, 0x90, 0xAB, 0xCD, 0xEF};

void Ours_SHA1(benchmark::State& state) {
  const auto data = Data(state.range(0));
  unsigned char md[20];
  for (auto _ : state) {
    benchmark::DoNotOptimize(tliToolSHA1(data.data(), static_cast<int>(data.size()), md));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void Ours_SHA256(benchmark::State& state) {
  const auto data = Data(state.range(0));
  unsigned char md[32];
  for (auto _ : state) {
    benchmark::DoNotOptimize(tliToolSHA256(data.data(), static_cast<int>(data.size()), md));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Shared body of the two EVP digests; out is sized for the largest digest, so md may be either.
// EVP_Digest does setup, hashing and cleanup in one call, so each iteration pays for all three.
void EvpDigest(benchmark::State& state, const EVP_MD* md) {
  const auto data = Data(state.range(0));
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(EVP_Digest(data.data(), data.size(), out, &length, md, nullptr));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void Evp_SHA1(benchmark::State& state) { EvpDigest(state, EVP_sha1()); }
void Evp_SHA256(benchmark::State& state) { EvpDigest(state, EVP_sha256()); }

void Ours_DES3Cbc(benchmark::State& state) {
  const auto data = Data(state.range(0));
  // No spare block is needed: 64 and 65536 are both multiples of the 8-byte DES block.
  std::vector<unsigned char> out(data.size());
  for (auto _ : state) {
    // Passed by address, so it is set back to the full buffer size before each call.
    int size = static_cast<int>(out.size());
    benchmark::DoNotOptimize(tliDES3Cbc(data.data(), static_cast<int>(data.size()), kKey,
                                        TLI_DES_KEY_TDEA3, TLI_DES_ENCRYPT, kIv, 0,
                                        out.data(), &size));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// A fresh context per message, as tliDES3Cbc sets up its key per call.
void Evp_DES3Cbc(benchmark::State& state) {
  const auto data = Data(state.range(0));
  std::vector<unsigned char> out(data.size() + 8);
  // Allocated once outside the timed loop and freed on return; only the key and IV setup is
  // repeated per message.
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                       EVP_CIPHER_CTX_free);
  const EVP_CIPHER* cipher = EVP_des_ede3_cbc();
  for (auto _ : state) {
    int n = 0;
    int tail = 0;
    // Loads key and IV again each time; otherwise CBC would chain on from the previous message.
    EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, kKey, kIv);
    // Without padding 64 bytes encrypt to 64; with it OpenSSL would add a whole block and give 72.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    EVP_EncryptUpdate(ctx.get(), out.data(), &n, data.data(), static_cast<int>(data.size()));
    EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &tail);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

}  // namespace

// The 64-byte runs mostly show the cost per call, the 64 KiB runs the throughput. Each pair is
// registered together so that its rows are adjacent in the output.
BENCHMARK(Ours_SHA1)->Arg(64)->Arg(64 << 10);
BENCHMARK(Evp_SHA1)->Arg(64)->Arg(64 << 10);
BENCHMARK(Ours_SHA256)->Arg(64)->Arg(64 << 10);
BENCHMARK(Evp_SHA256)->Arg(64)->Arg(64 << 10);
BENCHMARK(Ours_DES3Cbc)->Arg(64)->Arg(64 << 10);
BENCHMARK(Evp_DES3Cbc)->Arg(64)->Arg(64 << 10);

BENCHMARK_MAIN();
