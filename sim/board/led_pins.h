// Where the board's LEDs sit: each on port C or B, lit by a low level. The
// wiring gives them to the indicator model and the board counts cycles by the
// red and blue ones.
#pragma once

namespace sim {

constexpr int kRedLedPin = 6;     // PC6
constexpr int kGreenLedPin = 14;  // PB14
constexpr int kBlueLedPin = 8;    // PC8

}  // namespace sim
