// Power supervision: the battery measurement on ADC channel 0.
#include "Board_Functions.h"
#include "variables.h"

namespace {

constexpr int kSamples = 8;
constexpr uint32_t kConversionWaitMs = 50;
// Eight samples summing above this average more than the divider's full
// scale; such readings count as full scale.
constexpr uint32_t kLargestSum = 0x6727;
constexpr uint32_t kFullScaleCode = 3300;

}  // namespace

void Read_Adc_and_update_Battery_Status(void) {
  uint32_t sum = 0;
  for (int i = 0; i < kSamples; ++i) {
    HAL_ADC_Start(&hadc);
    // A conversion that timed out still adds whatever the data register holds.
    HAL_ADC_PollForConversion(&hadc, kConversionWaitMs);
    sum += HAL_ADC_GetValue(&hadc) & 0x0FFF;
    HAL_ADC_Stop(&hadc);
  }
  uint32_t average = sum <= kLargestSum ? sum >> 3 : kFullScaleCode;
  // A code of 3200 reads as 8.4 V through the divider.
  float volts = static_cast<float>(static_cast<double>(static_cast<float>(average)) * 8.4);
  rtc.Battery_voltage = volts / 3200.0f;
}
