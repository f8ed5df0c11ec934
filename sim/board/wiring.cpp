// Which device models sit on the board and where they connect. One line (or
// a few) per model; the scenario decides what is fitted and how it behaves.
#include "board/board.h"

namespace sim {

void Board::wire_devices() {}

}  // namespace sim
