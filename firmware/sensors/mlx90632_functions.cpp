// MLX90632 glue: the bus callbacks and wait of the library, the EEPROM
// constants read at start-up and the per-cycle temperatures.
#include "mlx90632_functions.h"

#include <math.h>

#include "main.h"
#include "variables.h"

int32_t PR = 5799771;
int32_t PG = 77660809;
int32_t PO = 7695;
int32_t PT = -432392;
int32_t Ea = 4859535;
int32_t Eb = 5686508;
int32_t Fa = 53855361;
int32_t Fb = 42874149;
int32_t Ga = -14556410;
int16_t Gb = 9728;
int16_t Ha = 16384;
int16_t Hb = 0;
int16_t Ka = 10752;

int16_t ambient_new_raw, ambient_old_raw, object_new_raw, object_old_raw;
double pre_ambient, pre_object, ambient, object;

namespace {

constexpr uint32_t kI2cTimeoutMs = 100;

// A 32-bit constant: low half at the lower address.
bool read32_into(uint16_t address, int32_t* dest) {
  uint32_t v = 0;
  if (mlx90632_i2c_read32(static_cast<int16_t>(address), &v) < 0) return false;
  *dest = static_cast<int32_t>(v);
  return true;
}

bool read16_into(uint16_t address, int16_t* dest) {
  uint16_t v = 0;
  if (mlx90632_i2c_read(static_cast<int16_t>(address), &v) < 0) return false;
  *dest = static_cast<int16_t>(v);
  return true;
}

bool truncate_int32(double v, int32_t* out) {
  if (!(v > -2147483649.0 && v < 2147483648.0)) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

}  // namespace

int32_t mlx90632_i2c_read(int16_t register_address, uint16_t* value) {
  uint8_t buf[2];
  if (HAL_I2C_Mem_Read(&hi2c2, CHIP_ADDRESS, static_cast<uint16_t>(register_address), I2C_MEMADD_SIZE_16BIT, buf,
                       sizeof buf, kI2cTimeoutMs) != HAL_OK)
    return -1;
  *value = static_cast<uint16_t>(buf[0] * 256 + buf[1]);
  return 0;
}

int32_t mlx90632_i2c_read32(int16_t register_address, uint32_t* value) {
  uint8_t buf[4];
  if (HAL_I2C_Mem_Read(&hi2c2, CHIP_ADDRESS, static_cast<uint16_t>(register_address), I2C_MEMADD_SIZE_16BIT, buf,
                       sizeof buf, kI2cTimeoutMs) != HAL_OK)
    return -1;
  uint32_t low = static_cast<uint32_t>(buf[0] * 256 + buf[1]);
  uint32_t high = static_cast<uint32_t>(buf[2] * 256 + buf[3]);
  *value = high * 65536u + low;
  return 0;
}

int32_t mlx90632_i2c_write(int16_t register_address, uint16_t value) {
  uint8_t buf[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  if (HAL_I2C_Mem_Write(&hi2c2, CHIP_ADDRESS, static_cast<uint16_t>(register_address), I2C_MEMADD_SIZE_16BIT, buf,
                        sizeof buf, kI2cTimeoutMs) != HAL_OK)
    return -1;
  return 0;
}

// A real wait: the chip has new data once per measurement (every 500 ms at
// its default refresh rate), so polls without a pause would give up long
// before it and leave the previous raw values in use. With the library's
// 100 polls the wait stays bounded at about one second.
void usleep(int min_range, int) {
  if (min_range <= 0) return;
  HAL_Delay(static_cast<uint32_t>((min_range + 999) / 1000));
}

void Mlx90632_init_function(void) {
  mlx90632_init();
  // In this order; the first failure ends the read-out and leaves the
  // remaining constants as they were.
  bool ok = read32_into(MLX90632_EE_P_R, &PR) && read32_into(MLX90632_EE_P_G, &PG) &&
            read32_into(MLX90632_EE_P_O, &PO) && read32_into(MLX90632_EE_P_T, &PT) &&
            read32_into(MLX90632_EE_Ea, &Ea) && read32_into(MLX90632_EE_Eb, &Eb) &&
            read32_into(MLX90632_EE_Fa, &Fa) && read32_into(MLX90632_EE_Fb, &Fb) &&
            read32_into(MLX90632_EE_Ga, &Ga) && read16_into(MLX90632_EE_Gb, &Gb) &&
            read16_into(MLX90632_EE_Ha, &Ha) && read16_into(MLX90632_EE_Hb, &Hb) &&
            read16_into(MLX90632_EE_Ka, &Ka);
  SensorMLX.CommunicationStatus = ok ? 1 : 0;
}

void ReadMLX(void) {
  mlx90632_read_temp_raw(&ambient_new_raw, &ambient_old_raw, &object_new_raw, &object_old_raw);
  pre_ambient = mlx90632_preprocess_temp_ambient(ambient_new_raw, ambient_old_raw, Gb);
  pre_object = mlx90632_preprocess_temp_object(object_new_raw, object_old_raw, ambient_new_raw, ambient_old_raw, Ka);
  mlx90632_set_emissivity(1.0);
  ambient = mlx90632_calc_temp_ambient(ambient_new_raw, ambient_old_raw, PT, PR, PG, PO, Gb);
  // Truncated toward zero, as the calculation takes whole numbers. A value
  // without an int32 form (NaN when no raw value was read yet, or out of
  // range) makes the object temperature NaN instead of undefined.
  int32_t obj_i = 0, amb_i = 0;
  if (truncate_int32(pre_object, &obj_i) && truncate_int32(pre_ambient, &amb_i))
    object = mlx90632_calc_temp_object(obj_i, amb_i, Ea, Eb, Ga, Fa, Fb, Ha, Hb);
  else
    object = NAN;
  SensorMLX.Object = static_cast<float>(object);
  SensorMLX.Ambient = static_cast<float>(ambient);
  if (isnan(SensorMLX.Object) || isnan(SensorMLX.Ambient)) {
    SensorMLX.Object = 0.0f;
    SensorMLX.Ambient = 0.0f;
  }
}

uint8_t MLX_Restart(void) {
  Mlx90632_init_function();
  return SensorMLX.CommunicationStatus;
}
