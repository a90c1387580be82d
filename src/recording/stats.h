// The run's statistics, printed in the hourly block of the log.
#pragma once

#include <cstdint>

struct Stats {
  std::int32_t songsPlayed = 0;    // raised at each recorded song change
  std::int32_t reconnections = 0;  // raised at each successful connection, the first included
};

// The process-wide statistics record, zeroed at start.
extern Stats tunroStats;
