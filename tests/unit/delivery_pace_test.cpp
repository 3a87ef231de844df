// When a delivery into the page waits a moment for company: only while a stream flows,
// never for a lone message (a keystroke's echo just after its send's answer went).
#include "shell/delivery.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace {

using tarvex::shell::DeliveryPace;
using namespace std::chrono_literals;

struct Flush {
    std::chrono::microseconds at;
    std::size_t jobs, bytes;
};

struct PaceCase {
    const char* name;
    std::vector<Flush> flushes;
    std::chrono::microseconds queued_at;
    bool gathers;
};

TEST(DeliveryPace, GathersOnlyWhileAStreamFlows) {
    // Keystrokes back to back: a send's answer, then its echo of about 40 bytes of JSON,
    // every 300 us.
    std::vector<Flush> keys;
    for (int i = 0; i < 40; ++i) {
        keys.push_back({std::chrono::microseconds(300 * i), 1, 0});
        keys.push_back({std::chrono::microseconds(300 * i + 150), 1, 40});
    }
    // A stream: 5.5 KB values arriving every 40 us, flushed one or two at a time.
    std::vector<Flush> stream;
    for (int i = 0; i < 100; ++i)
        stream.push_back({std::chrono::microseconds(80 * i), 2, 11000});
    const PaceCase cases[] = {
        {"the first delivery ever", {}, 5000us, false},
        {"an echo 100 us after its send's answer went", {{0us, 1, 0}}, 100us, false},
        {"keystrokes as fast as their echoes come", keys, 12000us, false},
        {"a stream's next message", stream, 8000us, true},
        {"a stream's first messages", {{0us, 1, 5500}, {100us, 1, 5500}}, 150us, false},
        {"after three stream messages within 2 ms",
         {{0us, 1, 5500}, {100us, 1, 5500}, {200us, 1, 5500}},
         250us,
         true},
        {"many small values", {{0us, 70, 7000}}, 500us, true},
        {"a keystroke 3 ms after a stream ended", stream, 7920us + 3000us, false},
        {"a lone message after a quiet spell", {{0us, 1, 40}}, 2500us, false},
    };
    for (const auto& c : cases) {
        DeliveryPace pace;
        const auto zero = DeliveryPace::Clock::time_point() + 1h;
        for (const auto& f : c.flushes)
            pace.flushed(zero + f.at, f.jobs, f.bytes);
        EXPECT_EQ(pace.gather(zero + c.queued_at), c.gathers) << c.name;
    }
}

} // namespace
