// The UTC clock and its RFC 3339 text.

#include "platform/clock.hpp"

#include <cstdio>
#include <ctime>

namespace tarvex::platform {

// Reads the system clock as seconds and nanoseconds since the Unix epoch and formats such a time
// as RFC 3339 text. The formatter splits the seconds into whole days and a time of day, has the
// days turned into a date by integer arithmetic, and adds a fraction only when there is one. No
// time zone is consulted.
UtcTime utc_now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return {static_cast<std::int64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec)};
}

namespace {

// Days since the epoch to a civil date (proleptic Gregorian), after H. Hinnant.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    // Counts from 1 March of year 0, so a leap day comes last in its year. Day 0 gives doy 306 and
    // mp 10, hence 1 January 1970, the final (m <= 2) moving January and February into the next
    // year.
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

} // namespace

std::string rfc3339(UtcTime t) {
    std::int64_t days = t.seconds / 86400;
    std::int64_t rem = t.seconds % 86400;
    // Division truncates toward zero, so times before 1970 need a step down: -1 becomes day -1
    // with 86399 left, 1969-12-31T23:59:59.
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    std::int64_t year;
    unsigned month, day;
    civil_from_days(days, year, month, day);
    char buf[64];
    int n =
        std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld",
                      static_cast<long long>(year), month, day, static_cast<long long>(rem / 3600),
                      static_cast<long long>(rem / 60 % 60), static_cast<long long>(rem % 60));
    std::string out(buf, static_cast<std::size_t>(n));
    const std::uint32_t ns = t.nanoseconds;
    if (ns != 0) {
        // The shortest exact form of 3, 6 or 9 digits: 500000000 gives .500, and 1500 gives
        // .000001500.
        if (ns % 1000000 == 0)
            n = std::snprintf(buf, sizeof buf, ".%03u", ns / 1000000);
        else if (ns % 1000 == 0)
            n = std::snprintf(buf, sizeof buf, ".%06u", ns / 1000);
        else
            n = std::snprintf(buf, sizeof buf, ".%09u", ns);
        out.append(buf, static_cast<std::size_t>(n));
    }
    out += "+00:00";
    return out;
}

} // namespace tarvex::platform
