// The JSON writer alone on the chip, with the image's own start-up code,
// linker script, compiler flags and C library: builds and prints the
// telemetry document's members (as a default run fills them) a number of
// times and counts the core cycles each takes with SysTick. The host reads
// the figures from RAM after the run (tests/bench/json_writer.cpp).
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "cJSON.h"
#include "hal.h"

extern "C" {
volatile uint32_t json_documents;           // printed so far
volatile uint32_t json_cycles_per_document;  // the mean over them
volatile uint32_t json_text_bytes;           // length of the last text
volatile uint32_t json_failures;             // documents not printed
}

namespace {

constexpr uint32_t kDocuments = 16;

#define SYST_CSR (*reinterpret_cast<volatile uint32_t*>(0xE000E010u))
#define SYST_RVR (*reinterpret_cast<volatile uint32_t*>(0xE000E014u))
#define SYST_CVR (*reinterpret_cast<volatile uint32_t*>(0xE000E018u))

char* print_document() {
  cJSON* root = cJSON_CreateObject();
  cJSON_AddStringToObject(root, "Device-ID", "866834041644845");
  cJSON_AddStringToObject(root, "CapturedTime", "05-11-2024,09:16:06");
  cJSON* p = cJSON_CreateObject();
  cJSON_AddNumberToObject(p, "VBAT", 3.7f);
  cJSON_AddStringToObject(p, "LAT:", "5207.4070N");
  cJSON_AddStringToObject(p, "LONG:", "01332.5926E");
  cJSON_AddNumberToObject(p, "BME-T", 24.83f);
  cJSON_AddNumberToObject(p, "BME-H", 41.27f);
  cJSON_AddNumberToObject(p, "BME-P", 101.325f);
  cJSON_AddNumberToObject(p, "MLX-T", 23.91f);
  cJSON_AddNumberToObject(p, "MLX-O", 24.02f);
  cJSON_AddNumberToObject(p, "TOF", 612);
  cJSON_AddNumberToObject(p, "DS18B20", 22.5625f);
  cJSON_AddNumberToObject(p, "ALS", 1830);
  cJSON_AddNumberToObject(p, "WHITE", 2911);
  cJSON_AddItemToObject(root, "Parameters", p);
  char* text = cJSON_Print(root);
  cJSON_Delete(root);
  return text;
}

}  // namespace

void SystemInit(void) {}

int main() {
  // SysTick free-running on the core clock, no interrupt: it counts down.
  SYST_RVR = 0x00FFFFFFu;
  SYST_CVR = 0;
  SYST_CSR = 0x5u;
  uint64_t total = 0;
  for (uint32_t i = 0; i < kDocuments; ++i) {
    uint32_t start = SYST_CVR;
    char* text = print_document();
    uint32_t end = SYST_CVR;
    total += (start - end) & 0x00FFFFFFu;
    if (text) {
      json_text_bytes = strlen(text);
      global_hooks.deallocate(text);
    } else {
      json_failures = json_failures + 1;
    }
    json_documents = i + 1;
    json_cycles_per_document = static_cast<uint32_t>(total / (i + 1));
  }
  for (;;) __asm volatile("wfi");
}
