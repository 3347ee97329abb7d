// The WinZip AES key derivation (PBKDF2-HMAC-SHA1, 1,000 rounds, 66 bytes for AES-256) with every core busy:
// ours as the installer takes it against OpenSSL's PKCS5_PBKDF2_HMAC. Prints derivations per second and the
// ratio; bench/install-vs-unzip.sh runs it. --without-sha-extensions measures both as a processor without SHA
// extensions runs them (see WithoutShaExtensions.h).
// Usage: bench_install_keys [--without-sha-extensions] [derivations per thread]

#include "WithoutShaExtensions.h"
#include "Zip/Pbkdf2.h"

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using Derive = void (*)(const std::uint8_t* salt, std::uint8_t* out);

const char Password[] = "0123456789abcdef0123456789abcdef";

void Ours(const std::uint8_t* salt, std::uint8_t* out) {
    Zip::Pbkdf2HmacSha1(reinterpret_cast<const std::uint8_t*>(Password), 32, salt, 16, 1000, out, 66);
}

void Library(const std::uint8_t* salt, std::uint8_t* out) {
    PKCS5_PBKDF2_HMAC(Password, 32, salt, 16, 1000, EVP_sha1(), 66, out);
}

// Derivations per second over all threads.
double Rate(Derive derive, unsigned threads, int perThread) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t)
        workers.emplace_back([=] {
            std::uint8_t salt[16], out[66];
            for (int i = 0; i < perThread; ++i) {
                for (int k = 0; k < 16; ++k)
                    salt[k] = static_cast<std::uint8_t>(i * 31 + k + static_cast<int>(t));
                derive(salt, out);
            }
        });
    for (auto& w : workers)
        w.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return threads * perThread / seconds;
}

} // namespace

int main(int argc, char** argv) {
    const bool withoutSha = argc > 1 && std::strcmp(argv[1], "--without-sha-extensions") == 0;
    if (withoutSha)
        RunWithoutShaExtensions(argv);
    const int perThread = argc > 1 + withoutSha ? std::atoi(argv[1 + withoutSha]) : 300;
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    std::printf("key derivations on %u threads, %d each; SHA extensions: %s", threads, perThread,
                Zip::HasShaExtensions() ? "yes" : "no");
    if (withoutSha)
        std::printf(", used by neither (OPENSSL_ia32cap=%s, ours on its path without them)", OpenSslWithoutSha);
    std::printf("\n");
    for (int round = 0; round < 2; ++round) { // alternating, the second round counts
        const double ours = Rate(&Ours, threads, perThread);
        const double library = Rate(&Library, threads, perThread);
        if (round == 1)
            std::printf("ours %8.0f /s   OpenSSL PKCS5_PBKDF2_HMAC %8.0f /s   ours / OpenSSL %.2f\n", ours, library,
                        ours / library);
    }
    return 0;
}
