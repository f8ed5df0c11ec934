#include "wifi_functions.h"

WIFI_t wifi;
