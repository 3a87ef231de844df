// Random numbers and secrets drawn from the kernel's CSPRNG.

#include "platform/secure_random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace tarvex::platform {

void fill_random(void* data, std::size_t size) {
    auto* p = static_cast<unsigned char*>(data);
    while (size > 0) {
        ssize_t n = getrandom(p, size, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // Without entropy no secret can be made; nothing sensible can continue.
            std::perror("getrandom");
            std::abort();
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
}

std::uint32_t random_u32() {
    std::uint32_t v;
    fill_random(&v, sizeof v);
    return v;
}

std::uint32_t random_up_to(std::uint32_t bound) {
    if (bound == UINT32_MAX)
        return random_u32();
    const std::uint64_t range = std::uint64_t(bound) + 1;
    // Largest multiple of range that fits in 32 bits; draws at or above it are rejected.
    const std::uint64_t zone = (std::uint64_t(1) << 32) / range * range;
    for (;;) {
        std::uint64_t v = random_u32();
        if (v < zone)
            return static_cast<std::uint32_t>(v % range);
    }
}

std::string generate_secret() {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string out;
    out.reserve(32);
    while (out.size() < 32) {
        std::uint32_t index = random_u32() >> 26;
        if (index < 62)
            out.push_back(alphabet[index]);
    }
    return out;
}

} // namespace tarvex::platform
