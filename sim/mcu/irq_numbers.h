// The STM32F070xB interrupt numbers the peripheral models raise (RM0360,
// vector table). Written apart from the HAL's list: a test compares both with
// the chip's SVD description, so a slip in either one shows.
#pragma once

namespace sim::irq {

constexpr int kRtc = 2;  // EXTI lines 17, 19 and 20: alarm, tamper and time stamp, wake-up
constexpr int kExti0_1 = 5;
constexpr int kExti2_3 = 6;
constexpr int kExti4_15 = 7;
constexpr int kTim1BrkUpTrgCom = 13;
constexpr int kTim6 = 17;
constexpr int kTim7 = 18;
constexpr int kTim14 = 19;
constexpr int kI2c1 = 23;
constexpr int kI2c2 = 24;
constexpr int kSpi1 = 25;
constexpr int kSpi2 = 26;
constexpr int kUsart1 = 27;
constexpr int kUsart2 = 28;

}  // namespace sim::irq
