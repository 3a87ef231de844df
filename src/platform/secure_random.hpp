#pragma once

#include <cstdint>
#include <string>

namespace tarvex::platform {

// Draws straight from the kernel's CSPRNG (getrandom), which is seeded and reseeded from
// the OS entropy pool.
std::uint32_t random_u32();

// Uniform in [0, bound] inclusive, by rejection rather than remainder.
std::uint32_t random_up_to(std::uint32_t bound);

// 32 characters, each uniform over the 62 ASCII letters and digits.
std::string generate_secret();

void fill_random(void* data, std::size_t size);

} // namespace tarvex::platform
