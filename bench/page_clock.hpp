// The page benches' clock check, JavaScript put into their pages: the smallest step
// performance.now() takes, which says whether the page is cross-origin isolated.
#pragma once

inline constexpr char page_clock_grain_js[] = R"(
// The clock's smallest step seen, in milliseconds.
function grain() {
  let least = Infinity, last = performance.now();
  for (let i = 0; i < 100000 && least > 0.001; i++) {
    const now = performance.now();
    if (now > last) { least = Math.min(least, now - last); last = now; }
  }
  return least;
}
)";
