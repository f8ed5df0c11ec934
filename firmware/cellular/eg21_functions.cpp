#include "eg21_functions.h"

EG21_t eg21;
