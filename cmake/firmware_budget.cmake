# What the chip image may use: the build of the image fails past these, and
# the host tests keep the heap figure honest.
set(FIRMWARE_FLASH_BUDGET 40960)
set(FIRMWARE_RAM_BUDGET 8192)  # static data + worst-case stack + heap peak
# Heap one telemetry publish takes on the chip at its peak (the longest
# document tree and its text, with the allocator's overhead), measured by
# the publish tests on the host, which fail when it is out of date.
set(FIRMWARE_HEAP_PEAK_BYTES 2600)
