// Start-up of the board.
#include "Board_Functions.h"

void Veltor_Start(void) { main_function(); }
