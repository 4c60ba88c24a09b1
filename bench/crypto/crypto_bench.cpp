// Throughput of liborva_crypt-3.0 next to OpenSSL's libcrypto on the same
// machine, both in software: before OpenSSL loads, the program restarts itself
// with OPENSSL_ia32cap masking AES-NI, PCLMULQDQ and the SHA extensions (an
// OPENSSL_ia32cap already in the environment is kept). Each case runs as
// "<case>/orva" and "<case>/openssl"; the table at the end gives the ratio
// orva / openssl of their best bytes per second over the repetitions (five,
// interleaved, unless --benchmark_repetitions is given); 1.0 = as fast as OpenSSL.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "orva_crypt.h"

namespace {

// CPUID(1).ECX bit 25 (AES-NI) and bit 1 (PCLMULQDQ), in the upper half of the
// first word; CPUID(7).EBX bit 29 (SHA) in the second.
constexpr const char *kSoftwareMask = "~0x200000200000000:~0x20000000";

const unsigned char kKey[32] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7, 0x15,
                                0x88, 0x09, 0xcf, 0x4f, 0x3c, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab,
                                0xcd, 0xef, 0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
unsigned char g_iv[16] = {0};

std::vector<unsigned char> &buffer(size_t n) {
    static std::map<size_t, std::vector<unsigned char>> bufs;
    auto &b = bufs[n];
    if (b.size() != n) {
        b.resize(n);
        for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(i * 131 + 7);
    }
    return b;
}

void set_bytes(benchmark::State &st, size_t per_iter) {
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(per_iter));
}

// OpenSSL cipher helper: one EVP context, one update per iteration.
void openssl_cipher(benchmark::State &st, const EVP_CIPHER *cipher, size_t len, int enc = 1) {
    auto &in = buffer(len);
    std::vector<unsigned char> out(len + 32);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (!cipher || EVP_CipherInit_ex(ctx, cipher, nullptr, kKey, g_iv, enc) != 1) {
        st.SkipWithError("cipher unavailable");
        EVP_CIPHER_CTX_free(ctx);
        return;
    }
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    int outl = 0;
    for (auto _ : st) {
        EVP_CipherUpdate(ctx, out.data(), &outl, in.data(), static_cast<int>(len));
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    set_bytes(st, len);
}

// ------------------------------------------------------------------ AES

void AES128_Block_orva(benchmark::State &st) {
    const size_t len = 1024;
    auto &in = buffer(len);
    std::vector<unsigned char> out(len);
    ORVA_CRYPT_AES_CTX ctx;
    ORVA_CRYPT_AES_Set_EKey(&ctx, kKey, 16);
    for (auto _ : st) {
        for (size_t i = 0; i < len; i += 16) ORVA_CRYPT_AES_Block(&ctx, 1, in.data() + i, out.data() + i);
        benchmark::DoNotOptimize(out.data());
    }
    set_bytes(st, len);
}
void AES128_Block_openssl(benchmark::State &st) { openssl_cipher(st, EVP_aes_128_ecb(), 1024); }

void AES128_BlockDecrypt_orva(benchmark::State &st) {
    const size_t len = 1024;
    auto &in = buffer(len);
    std::vector<unsigned char> out(len);
    ORVA_CRYPT_AES_CTX ctx;
    ORVA_CRYPT_AES_Set_DKey(&ctx, kKey, 16);
    for (auto _ : st) {
        for (size_t i = 0; i < len; i += 16) ORVA_CRYPT_AES_Block(&ctx, 0, in.data() + i, out.data() + i);
        benchmark::DoNotOptimize(out.data());
    }
    set_bytes(st, len);
}
void AES128_BlockDecrypt_openssl(benchmark::State &st) { openssl_cipher(st, EVP_aes_128_ecb(), 1024, 0); }

void AES128_CBC_orva(benchmark::State &st) {
    const size_t len = static_cast<size_t>(st.range(0));
    auto &in = buffer(len);
    std::vector<unsigned char> out(len);
    unsigned char iv[16] = {0};
    ORVA_CRYPT_AES_CTX ctx;
    ORVA_CRYPT_AES_Set_EKey(&ctx, kKey, 16);
    for (auto _ : st) {
        ORVA_CRYPT_AES_CBC(&ctx, 1, iv, in.data(), len, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    set_bytes(st, len);
}
void AES128_CBC_openssl(benchmark::State &st) {
    openssl_cipher(st, EVP_aes_128_cbc(), static_cast<size_t>(st.range(0)));
}

void AES128_CBCDecrypt_orva(benchmark::State &st) {
    const size_t len = static_cast<size_t>(st.range(0));
    auto &in = buffer(len);
    std::vector<unsigned char> out(len);
    unsigned char iv[16] = {0};
    ORVA_CRYPT_AES_CTX ctx;
    ORVA_CRYPT_AES_Set_DKey(&ctx, kKey, 16);
    for (auto _ : st) {
        ORVA_CRYPT_AES_CBC(&ctx, 0, iv, in.data(), len, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    set_bytes(st, len);
}
void AES128_CBCDecrypt_openssl(benchmark::State &st) {
    openssl_cipher(st, EVP_aes_128_cbc(), static_cast<size_t>(st.range(0)), 0);
}

void AES128_CFB128_orva(benchmark::State &st) {
    const size_t len = static_cast<size_t>(st.range(0));
    auto &in = buffer(len);
    std::vector<unsigned char> out(len);
    unsigned char iv[16] = {0};
    size_t off = 0;
    ORVA_CRYPT_AES_CTX ctx;
    ORVA_CRYPT_AES_Set_EKey(&ctx, kKey, 16);
    for (auto _ : st) {
        ORVA_CRYPT_AES_CFB(&ctx, 1, iv, &off, in.data(), len, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    set_bytes(st, len);
}
void AES128_CFB128_openssl(benchmark::State &st) {
    openssl_cipher(st, EVP_aes_128_cfb128(), static_cast<size_t>(st.range(0)));
}

// ------------------------------------------------------------ DES / TDES

void DES_Block_orva(benchmark::State &st) {
    const size_t len = 1024;
    auto &in = buffer(len);
    std::vector<unsigned char> out(len);
    ORVA_CRYPT_DES_CTX ctx;
    ORVA_CRYPT_DES_Set_EKey(&ctx, kKey);
    for (auto _ : st) {
        for (size_t i = 0; i < len; i += 8) ORVA_CRYPT_DES_Block(&ctx, in.data() + i, out.data() + i);
        benchmark::DoNotOptimize(out.data());
    }
    set_bytes(st, len);
}
void DES_Block_openssl(benchmark::State &st) { openssl_cipher(st, EVP_des_ecb(), 1024); }

void DES_CBC_orva(benchmark::State &st) {
    const size_t len = 1024;
    auto &in = buffer(len);
    std::vector<unsigned char> out(len);
    unsigned char iv[8] = {0};
    ORVA_CRYPT_DES_CTX ctx;
    ORVA_CRYPT_DES_Set_EKey(&ctx, kKey);
    for (auto _ : st) {
        ORVA_CRYPT_DES_CBC(&ctx, 1, iv, in.data(), len, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    set_bytes(st, len);
}
void DES_CBC_openssl(benchmark::State &st) { openssl_cipher(st, EVP_des_cbc(), 1024); }

void TDES_Block_orva(benchmark::State &st) {
    const size_t len = 1024;
    auto &in = buffer(len);
    std::vector<unsigned char> out(len);
    ORVA_CRYPT_DES3_CTX ctx;
    ORVA_CRYPT_DES3_Set_EKey3(&ctx, kKey);
    for (auto _ : st) {
        for (size_t i = 0; i < len; i += 8) ORVA_CRYPT_DES3_Block(&ctx, in.data() + i, out.data() + i);
        benchmark::DoNotOptimize(out.data());
    }
    set_bytes(st, len);
}
void TDES_Block_openssl(benchmark::State &st) { openssl_cipher(st, EVP_des_ede3_ecb(), 1024); }

void TDES_CBC_orva(benchmark::State &st) {
    const size_t len = 1024;
    auto &in = buffer(len);
    std::vector<unsigned char> out(len);
    unsigned char iv[8] = {0};
    ORVA_CRYPT_DES3_CTX ctx;
    ORVA_CRYPT_DES3_Set_EKey3(&ctx, kKey);
    for (auto _ : st) {
        ORVA_CRYPT_DES3_CBC(&ctx, 1, iv, in.data(), len, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    set_bytes(st, len);
}
void TDES_CBC_openssl(benchmark::State &st) { openssl_cipher(st, EVP_des_ede3_cbc(), 1024); }

// Key setup alone: DUKPT builds a fresh schedule for almost every block it
// encrypts, so this is the cost that dominates a transaction. OpenSSL re-keys
// an existing context. Bytes are key bytes; "keys/s" counts schedules.
void set_keys(benchmark::State &st, size_t key_len) {
    set_bytes(st, key_len);
    st.counters["keys/s"] = benchmark::Counter(static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
}

void openssl_rekey(benchmark::State &st, const EVP_CIPHER *cipher, size_t key_len) {
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (!cipher || EVP_CipherInit_ex(ctx, cipher, nullptr, kKey, nullptr, 1) != 1) {
        st.SkipWithError("cipher unavailable");
        EVP_CIPHER_CTX_free(ctx);
        return;
    }
    for (auto _ : st) {
        EVP_CipherInit_ex(ctx, nullptr, nullptr, kKey, nullptr, 1);
        benchmark::ClobberMemory();
    }
    EVP_CIPHER_CTX_free(ctx);
    set_keys(st, key_len);
}

void DES_KeySetup_orva(benchmark::State &st) {
    ORVA_CRYPT_DES_CTX ctx;
    for (auto _ : st) {
        ORVA_CRYPT_DES_Set_EKey(&ctx, kKey);
        benchmark::DoNotOptimize(ctx);
    }
    set_keys(st, 8);
}
void DES_KeySetup_openssl(benchmark::State &st) { openssl_rekey(st, EVP_des_ecb(), 8); }

void TDES2_KeySetup_orva(benchmark::State &st) {
    ORVA_CRYPT_DES3_CTX ctx;
    for (auto _ : st) {
        ORVA_CRYPT_DES3_Set_EKey2(&ctx, kKey);
        benchmark::DoNotOptimize(ctx);
    }
    set_keys(st, 16);
}
void TDES2_KeySetup_openssl(benchmark::State &st) { openssl_rekey(st, EVP_des_ede_ecb(), 16); }

// ------------------------------------------------------ SHA-256 and HMAC

void SHA256_orva(benchmark::State &st) {
    const size_t len = static_cast<size_t>(st.range(0));
    auto &in = buffer(len);
    unsigned char out[32];
    for (auto _ : st) {
        ORVA_CRYPT_HASH_SHA256(in.data(), static_cast<uint32_t>(len), out);
        benchmark::DoNotOptimize(out);
    }
    set_bytes(st, len);
}
void SHA256_openssl(benchmark::State &st) {
    const size_t len = static_cast<size_t>(st.range(0));
    auto &in = buffer(len);
    unsigned char out[32];
    unsigned int outl = 0;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    const EVP_MD *md = EVP_sha256();
    for (auto _ : st) {
        EVP_DigestInit_ex(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, in.data(), len);
        EVP_DigestFinal_ex(ctx, out, &outl);
        benchmark::DoNotOptimize(out);
    }
    EVP_MD_CTX_free(ctx);
    set_bytes(st, len);
}

void HMAC_SHA256_orva(benchmark::State &st) {
    const size_t len = static_cast<size_t>(st.range(0));
    auto &in = buffer(len);
    unsigned char out[32];
    for (auto _ : st) {
        ORVA_CRYPT_HMAC_SHA256(kKey, 32, in.data(), static_cast<uint32_t>(len), out);
        benchmark::DoNotOptimize(out);
    }
    set_bytes(st, len);
}
void HMAC_SHA256_openssl(benchmark::State &st) {
    const size_t len = static_cast<size_t>(st.range(0));
    auto &in = buffer(len);
    unsigned char out[32];
    unsigned int outl = 0;
    const EVP_MD *md = EVP_sha256();
    for (auto _ : st) {
        HMAC(md, kKey, 32, in.data(), len, out, &outl);
        benchmark::DoNotOptimize(out);
    }
    set_bytes(st, len);
}

// -------------------------------------------------------------- random

void RNG32_orva(benchmark::State &st) {
    unsigned char out[32];
    for (auto _ : st) {
        ORVA_CRYPT_RNG(out, sizeof out);
        benchmark::DoNotOptimize(out);
    }
    set_bytes(st, 32);
}
void RNG32_openssl(benchmark::State &st) {
    unsigned char out[32];
    for (auto _ : st) {
        RAND_bytes(out, sizeof out);
        benchmark::DoNotOptimize(out);
    }
    set_bytes(st, 32);
}

#define PAIR(name) \
    BENCHMARK(name##_orva)->Name(#name "/orva"); \
    BENCHMARK(name##_openssl)->Name(#name "/openssl")
#define PAIR_ARG(name, arg, label)                                    \
    BENCHMARK(name##_orva)->Arg(arg)->Name(#name "/" label "/orva")->ArgName("bytes");  \
    BENCHMARK(name##_openssl)->Arg(arg)->Name(#name "/" label "/openssl")->ArgName("bytes")

PAIR(AES128_Block);
PAIR(AES128_BlockDecrypt);
PAIR_ARG(AES128_CBC, 1024, "1KiB");
PAIR_ARG(AES128_CBCDecrypt, 1024, "1KiB");
PAIR_ARG(AES128_CFB128, 1024, "1KiB");
PAIR(DES_Block);
PAIR(DES_CBC);
PAIR(TDES_Block);
PAIR(TDES_CBC);
PAIR(DES_KeySetup);
PAIR(TDES2_KeySetup);
PAIR_ARG(SHA256, 1024, "1KiB");
PAIR_ARG(SHA256, 1 << 20, "1MiB");
PAIR_ARG(HMAC_SHA256, 1024, "1KiB");
PAIR(RNG32);

// Console output as usual, plus the ratio table at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const auto &r : runs) {
            if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
            auto it = r.counters.find("bytes_per_second");
            // Best of the repetitions: on a shared machine the fastest run is the
            // one least disturbed by other load.
            if (it != r.counters.end()) {
                double &best = rates_[r.benchmark_name()];
                if (it->second.value > best) best = it->second.value;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n%-36s %14s %14s %8s\n", "case", "orva MB/s", "openssl MB/s", "ratio");
        for (const auto &[name, rate] : rates_) {
            const auto cut = name.find("/orva");
            if (cut == std::string::npos) continue;
            std::string other_name = name;
            other_name.replace(cut, 5, "/openssl");
            auto other = rates_.find(other_name);
            if (other == rates_.end() || other->second <= 0) continue;
            std::string base = name;
            base.erase(cut, 5);
            std::printf("%-36s %14.1f %14.1f %8.2f\n", base.c_str(), rate / 1e6, other->second / 1e6,
                        rate / other->second);
        }
    }

private:
    std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char **argv) {
    // libcrypto reads OPENSSL_ia32cap when it is loaded, so the mask must be in
    // the environment before this process starts: restart once with it set.
    if (!std::getenv("OPENSSL_ia32cap")) {
        setenv("OPENSSL_ia32cap", kSoftwareMask, 1);
        execv("/proc/self/exe", argv);
        std::perror("crypto_bench: re-exec with OPENSSL_ia32cap");
        return 1;
    }
    std::printf("OPENSSL_ia32cap=%s\n", std::getenv("OPENSSL_ia32cap"));
    // Single DES lives in OpenSSL 3's legacy provider.
    OSSL_PROVIDER_load(nullptr, "legacy");
    OSSL_PROVIDER_load(nullptr, "default");

    // Unless told otherwise: five interleaved repetitions of each case.
    std::vector<char *> args(argv, argv + argc);
    std::string reps = "--benchmark_repetitions=5", interleave = "--benchmark_enable_random_interleaving=true";
    bool has_reps = false;
    for (int i = 1; i < argc; ++i) has_reps |= std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0;
    if (!has_reps) {
        args.push_back(reps.data());
        args.push_back(interleave.data());
    }
    int n = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&n, args.data());
    argc = n;
    argv = args.data();
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
