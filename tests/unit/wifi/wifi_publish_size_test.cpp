// The Wi-Fi publish announces the document's length in three characters: the
// largest document it may publish is 999 bytes, and one of 1000 bytes is not
// announced at all (the module sees no command, nothing reaches the broker,
// the session stays). The records cannot make a document that long: the
// longest they make goes out whole.
#include <cstring>
#include <string>

#include "cJSON.h"
#include "eg21_functions.h"
#include "eg21_publish.h"
#include "variables.h"
#include "wifi_bench.h"

using wifi_test::WifiBench;

namespace {

const char kAnnounce[] = "AT+MQTTPUBRAW=0,\"veltor/866834041644845/data\",";

void connect() {
  std::memcpy(eg21.IMEI_Number, "866834041644845", 15);
  Connect_WIFI();
  ASSERT_EQ(Connect_WIFI_to_Server(), 1);
}

TEST(WifiPublishSize, LargestDocumentGoesOutAndTheNextIsNotAnnounced) {
  struct Case {
    size_t length;
    bool sent;
  };
  for (Case c : {Case{999, true}, Case{1000, false}}) {
    SCOPED_TRACE(c.length);
    WifiBench bench;
    const std::string doc = "{\"pad\":\"" + std::string(c.length - 10, 'x') + "\"}";
    ASSERT_EQ(doc.size(), c.length);
    bench.run([&] {
      connect();
      Publish_text_by_wifi(doc.c_str(), doc.size());
    });
    const auto& published = bench.module().broker().messages()->published();
    EXPECT_EQ(bench.lines_starting("AT+MQTTPUBRAW"), c.sent ? 1 : 0);
    if (c.sent) {
      EXPECT_EQ(bench.lines_starting(kAnnounce + std::to_string(c.length) + ",1,0"), 1);
      ASSERT_EQ(published.size(), 1u);
      EXPECT_EQ(published[0].payload, doc);
    } else {
      EXPECT_TRUE(published.empty());
    }
    EXPECT_TRUE(bench.module().mqtt_connected());
  }
}

TEST(WifiPublishSize, LongestDocumentOfTheRecordsGoesOutWhole) {
  WifiBench bench;
  size_t length = 0;
  bench.run([&] {
    connect();
    // Every column, readings with the most digits, and position and
    // calendar texts of control bytes, each printed as a six-byte escape.
    for (uint8_t* flag : {&ALS_ENABLE, &BME_ENABLE, &DS18B20_ENABLE, &MLX_ENABLE, &TOF_ENABLE, &ADXL345_ENABLE,
                          &ADXL375_ENABLE})
      *flag = 1;
    for (float* f : {&SensorBME.Temperature, &SensorBME.Humidity, &SensorBME.Pressure, &SensorMLX.Object,
                     &SensorMLX.Ambient, &SesnorADXL345.G_X, &SesnorADXL345.G_Y, &SesnorADXL345.G_Z,
                     &SensorADXL375.G_X, &SensorADXL375.G_Y, &SensorADXL375.G_Z, &SensorDS18b20.Temperature,
                     &rtc.Battery_voltage})
      *f = -1.17549435e-38f;
    tof.distance_value = SensorALS.als = SensorALS.white = 65535;
    eg21.GPS_Start_Status = 1;
    std::memset(eg21.Latitude_array, 0x01, sizeof eg21.Latitude_array);
    std::memset(eg21.Longitude_array, 0x01, sizeof eg21.Longitude_array);
    std::memset(rtc_date, 0x01, sizeof rtc_date);
    std::memset(rtc_time, 0x01, sizeof rtc_time);
    Publish_data_by_wifi_new();
    length = test_cnt1;
  });
  const auto& published = bench.module().broker().messages()->published();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].payload.size(), length);
  EXPECT_GT(length, 700u);
  EXPECT_LE(length, 999u);
  EXPECT_EQ(bench.lines_starting(kAnnounce + std::to_string(length) + ",1,0"), 1);
}

}  // namespace
