// The telemetry document, shared by both publishers.
#pragma once

#include "cJSON.h"

// Builds the document from the latest readings (fills date_time_array from
// rtc_date and rtc_time). Null when the writer could not allocate its root;
// a member that could not be allocated is missing. Release with cJSON_Delete.
cJSON* Create_Telemetry_Document(void);
