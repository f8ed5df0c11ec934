// MLX90632 temperature calculation after the chip's datasheet.
#include "mlx90632/mlx90632.h"

#include <math.h>

namespace {

// Reads raw measurements through the board's bus callbacks and turns them into temperatures with
// floating-point arithmetic that needs no bus access. A caller checks the chip with mlx90632_init,
// fetches raw values with mlx90632_read_temp_raw, and passes them on with the EEPROM constants.
// The ambient calculation does its own preprocessing, while the object calculation takes
// preprocessed values as integers. The emissivity is the one piece of state kept between calls,
// shared by all object calculations.
constexpr int kStatusPolls = 100;
constexpr int kObjectIterations = 5;  // converged well below 0.001 °C after three
constexpr double kZeroCelsius = 273.15;

double emissivity = 1.0;

int16_t reg(uint16_t address) { return static_cast<int16_t>(address); }

// Reads into an unsigned word and then reinterprets it as signed; on failure *out is not written.
int32_t read_signed(uint16_t address, int16_t* out) {
  uint16_t v = 0;
  int32_t r = mlx90632_i2c_read(reg(address), &v);
  if (r < 0) return r;
  *out = static_cast<int16_t>(v);
  return 0;
}

int32_t clear_new_data(void) {
  uint16_t status = 0;
  int32_t r = mlx90632_i2c_read(reg(MLX90632_REG_STATUS), &status);
  if (r < 0) return r;
  // Clears the flag alone and writes the other status bits back as read.
  return mlx90632_i2c_write(reg(MLX90632_REG_STATUS), static_cast<uint16_t>(status & ~MLX90632_STAT_NEW_DATA));
}

}  // namespace

int32_t mlx90632_init(void) {
  uint16_t version = 0;
  int32_t r = mlx90632_i2c_read(reg(MLX90632_EE_VERSION), &version);
  if (r < 0) return r;
  // The low byte alone decides, so 0x0105 and 0x0005 both pass.
  if ((version & 0x00FF) != MLX90632_DSP_VERSION) return MLX90632_E_VERSION;
  return clear_new_data();
}

int32_t mlx90632_read_temp_raw(int16_t* ambient_new_raw, int16_t* ambient_old_raw, int16_t* object_new_raw,
                               int16_t* object_old_raw) {
  int32_t r = clear_new_data();
  if (r < 0) return r;
  uint16_t status = 0;
  int polls = 0;
  for (;;) {
    r = mlx90632_i2c_read(reg(MLX90632_REG_STATUS), &status);
    if (r < 0) return r;
    if (status & MLX90632_STAT_NEW_DATA) break;
    // Gives up on the hundredth read without new data, after 99 sleeps of at least 10 ms, so
    // roughly one second.
    if (++polls >= kStatusPolls) return MLX90632_E_TIMEOUT;
    usleep(10000, 11000);
  }
  // A status of 0x0009 gives (0x0009 & 0x7C) >> 2 = 2, which makes the second measurement the new
  // one below.
  int cycle_pos = (status & MLX90632_STAT_CYCLE_POS_MASK) >> MLX90632_STAT_CYCLE_POS_SHIFT;

  // RAM_4..RAM_6 hold the first measurement (two object readings, the
  // ambient), RAM_7..RAM_9 the second (two object readings, the reference).
  int16_t ram[6];
  for (int i = 0; i < 6; ++i) {
    r = read_signed(static_cast<uint16_t>(MLX90632_RAM_BASE + 3 + i), &ram[i]);
    if (r < 0) return r;
  }
  // The sum is formed in int, so two 16-bit readings cannot overflow it.
  int16_t first = static_cast<int16_t>((ram[0] + ram[1]) / 2);
  int16_t second = static_cast<int16_t>((ram[3] + ram[4]) / 2);
  *ambient_new_raw = ram[2];
  *ambient_old_raw = ram[5];
  // "New" is the measurement that just ended.
  *object_new_raw = cycle_pos == 2 ? second : first;
  *object_old_raw = cycle_pos == 2 ? first : second;
  return 0;
}

double mlx90632_preprocess_temp_ambient(int16_t ambient_new_raw, int16_t ambient_old_raw, int16_t Gb) {
  double amb = ambient_new_raw / 12.0;
  double vr_ta = ambient_old_raw + (Gb / 1024.0) * amb;
  // A ratio to the reference, scaled by 2^19: readings of 24000 and 24000 with Gb = 0 give 2000 /
  // 24000 * 524288, about 43690.7.
  return amb / vr_ta * 524288.0;
}

double mlx90632_preprocess_temp_object(int16_t object_new_raw, int16_t object_old_raw, int16_t ambient_new_raw,
                                       int16_t ambient_old_raw, int16_t Ka) {
  double vr_to = ambient_old_raw + (Ka / 1024.0) * (ambient_new_raw / 12.0);
  double s = (object_new_raw + object_old_raw) / 2.0;
  return s / vr_to * 524288.0;
}

double mlx90632_calc_temp_ambient(int16_t ambient_new_raw, int16_t ambient_old_raw, int32_t P_T, int32_t P_R,
                                  int32_t P_G, int32_t P_O, int16_t Gb) {
  double amb = mlx90632_preprocess_temp_ambient(ambient_new_raw, ambient_old_raw, Gb);
  double d = amb - P_R / 256.0;
  // A second-order polynomial around P_R / 256; when d is 0 the result is P_O / 256, so 6400 means
  // 25 °C.
  return P_O / 256.0 + d / (P_G / 1048576.0) + (P_T / 17592186044416.0) * d * d;  // P_T scaled by 2^-44
}

double mlx90632_calc_temp_object(int32_t object, int32_t ambient, int32_t Ea, int32_t Eb, int32_t Ga, int32_t Fa,
                                 int32_t Fb, int16_t Ha, int16_t Hb) {
  double ta_dut = (ambient - Eb / 256.0) / (Ea / 65536.0) + 25.0;
  double tak = ta_dut + kZeroCelsius;
  double tak4 = tak * tak * tak * tak;
  double fa = Fa / 70368744177664.0;  // 2^46
  double fb = Fb / 68719476736.0;     // 2^36
  double ga = Ga / 68719476736.0;
  double ha = Ha / 16384.0;
  double hb = Hb / 1024.0;
  // The object's own temperature appears on both sides: start at 25 °C and
  // iterate.
  double to = 25.0;
  for (int i = 0; i < kObjectIterations; ++i) {
    double alpha = emissivity * fa * ha * (1.0 + ga * (to - 25.0) + fb * (ta_dut - 25.0));
    // The two square roots take the fourth root of the radiation balance, which holds in kelvin,
    // hence the conversion back.
    to = sqrt(sqrt(object / alpha + tak4)) - kZeroCelsius - hb;
  }
  return to;
}

// NaN fails both comparisons and so also becomes 1.
void mlx90632_set_emissivity(double value) { emissivity = (value > 0.0 && value <= 1.0) ? value : 1.0; }

double mlx90632_get_emissivity(void) { return emissivity; }
