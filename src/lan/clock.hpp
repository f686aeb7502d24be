#pragma once
#include <chrono>
#include <cstdint>
#include <functional>

namespace lan {

// Unix milliseconds from the system clock, 0 before 1970. Tests may put their own clock in place.
std::uint64_t now_ms();
// Installs a clock for tests; an empty function restores the system clock.
void set_clock(std::function<std::uint64_t()> clock);

// Unix milliseconds of a time point, 0 before 1970.
std::uint64_t unix_ms(std::chrono::system_clock::time_point t);

// The service's fixed waits, shortened by tests.
struct Timings {
  std::chrono::milliseconds start_answer_delay{80};   // lan_start answers no earlier than this after the start-up task
  std::chrono::milliseconds start_up_pause{1200};     // start-up task: between the probe and the avatar refresh
  std::chrono::milliseconds offer_wait{60000};        // how long an incoming offer waits for the user
  std::chrono::milliseconds tick{200};                // send's cancel watch and progress reports
  std::chrono::milliseconds avatar_second_try{1200};  // second avatar attempt for a new product peer
};
Timings& timings();

}  // namespace lan
