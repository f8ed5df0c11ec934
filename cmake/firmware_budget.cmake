# What the chip image may use: the build of the image fails past these, and
# the host tests keep the heap figure honest.
# The whole firmware with every sensor library and the soft-float arithmetic
# their formulas need measures about 58 KB of flash and 9 KB of RAM; the
# ceilings keep a third of the flash and a quarter of the RAM free for what
# comes next, and stop any change that grows the image past them.
set(FIRMWARE_FLASH_BUDGET 81920)
set(FIRMWARE_RAM_BUDGET 12288)  # static data + worst-case stack + heap peak
# Heap one telemetry publish takes on the chip at its peak (the longest
# document tree and its text, with the allocator's overhead), measured by
# the publish tests on the host, which fail when it is out of date.
set(FIRMWARE_HEAP_PEAK_BYTES 2600)
