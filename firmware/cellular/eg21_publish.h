// The telemetry document, shared by both publishers.
#pragma once

#include "cJSON.h"

// Builds the document from the latest readings (fills date_time_array from
// rtc_date and rtc_time). Null when the writer could not allocate all of it;
// release a document with cJSON_Delete.
cJSON* Create_Telemetry_Document(void);
