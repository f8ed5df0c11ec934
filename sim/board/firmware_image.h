// The firmware's writable memory, restored on every reset of the simulated
// board as the chip's start-up code would: initialised data copied back,
// uninitialised data zeroed, static constructors run again.
#pragma once

namespace sim::firmware_image {

void reset();

}  // namespace sim::firmware_image
