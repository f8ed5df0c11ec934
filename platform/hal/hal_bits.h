// Register bit positions of the STM32F0x0 peripherals the firmware touches
// directly. Both back ends share them; only the register blocks differ.
#pragma once

#include <stdint.h>

// USART
#define USART_CR1_UE      (1U << 0)
#define USART_CR1_RE      (1U << 2)
#define USART_CR1_TE      (1U << 3)
#define USART_CR1_RXNEIE  (1U << 5)
#define USART_CR1_TCIE    (1U << 6)
#define USART_CR1_TXEIE   (1U << 7)
// With 8-fold oversampling the low four bits of the divisor go into BRR shifted right by one, and
// bit 3 stays 0: a divisor of 0x341 is written as 0x340.
#define USART_CR1_OVER8   (1U << 15)
#define USART_CR3_OVRDIS  (1U << 12)
#define USART_ISR_PE      (1U << 0)
#define USART_ISR_FE      (1U << 1)
#define USART_ISR_NE      (1U << 2)
#define USART_ISR_ORE     (1U << 3)
#define USART_ISR_RXNE    (1U << 5)
#define USART_ISR_TC      (1U << 6)
#define USART_ISR_TXE     (1U << 7)
// TEACK and REACK show that the transmitter and receiver have really taken up TE and RE, which
// happens some time after the CR1 write.
#define USART_ISR_TEACK   (1U << 21)
#define USART_ISR_REACK   (1U << 22)
// Each clear bit has the position of its ISR flag. ICR acts on ones, so a plain write of the
// wanted bits is enough.
#define USART_ICR_PECF    (1U << 0)
#define USART_ICR_FECF    (1U << 1)
#define USART_ICR_NCF     (1U << 2)
#define USART_ICR_ORECF   (1U << 3)
#define USART_ICR_TCCF    (1U << 6)
#define USART_BRR_MAX     0xFFFFU
// USART1's kernel clock selection in RCC CFGR3 (values RCC_USART1CLKSOURCE_*).
#define RCC_CFGR3_USART1SW (3U << 0)

// Basic and advanced timers
#define TIM_CR1_CEN   (1U << 0)
// With URS set, a software update through UG reloads the prescaler without raising UIF, so no
// false timer interrupt follows.
#define TIM_CR1_URS   (1U << 2)
#define TIM_CR1_ARPE  (1U << 7)
#define TIM_DIER_UIE  (1U << 0)
// Timer flags clear by writing 0, unlike the ICR registers: write the complement of the flag so
// that the others stay.
#define TIM_SR_UIF    (1U << 0)
#define TIM_EGR_UG    (1U << 0)

// I2C
#define I2C_CR1_PE        (1U << 0)
#define I2C_CR1_DNF_Pos   8U
// The filter fields DNF and ANFOFF may change only while PE is 0.
#define I2C_CR1_DNF       (0xFU << I2C_CR1_DNF_Pos)
#define I2C_CR1_ANFOFF    (1U << 12)
// A 7-bit address sits in bits 7 to 1 of this field, so address 0x50 is written as 0xA0.
#define I2C_CR2_SADD      (0x3FFU << 0)
#define I2C_CR2_RD_WRN    (1U << 10)
#define I2C_CR2_START     (1U << 13)
#define I2C_CR2_STOP      (1U << 14)
#define I2C_CR2_NBYTES_Pos 16U
// Eight bits limit one chunk to 255 bytes. Longer transfers set RELOAD and refill the count at
// TCR: 300 bytes go as 255 and then 45.
#define I2C_CR2_NBYTES    (0xFFU << I2C_CR2_NBYTES_Pos)
#define I2C_CR2_RELOAD    (1U << 24)
// With AUTOEND the hardware sends STOP after the last byte; without it, and without RELOAD, TC is
// raised and software decides. AUTOEND has no effect while RELOAD is set.
#define I2C_CR2_AUTOEND   (1U << 25)
#define I2C_OAR1_OA1EN    (1U << 15)
#define I2C_TIMINGR_RESERVED (0xFU << 24)
#define I2C_ISR_TXE   (1U << 0)
#define I2C_ISR_TXIS  (1U << 1)
#define I2C_ISR_RXNE  (1U << 2)
#define I2C_ISR_NACKF (1U << 4)
#define I2C_ISR_STOPF (1U << 5)
#define I2C_ISR_TC    (1U << 6)
#define I2C_ISR_TCR   (1U << 7)
#define I2C_ISR_BERR  (1U << 8)
#define I2C_ISR_ARLO  (1U << 9)
#define I2C_ISR_OVR   (1U << 10)
#define I2C_ISR_BUSY  (1U << 15)
#define I2C_ICR_NACKCF (1U << 4)
#define I2C_ICR_STOPCF (1U << 5)
#define I2C_ICR_BERRCF (1U << 8)
#define I2C_ICR_ARLOCF (1U << 9)
#define I2C_ICR_OVRCF  (1U << 10)

// SPI
#define SPI_CR1_CPHA      (1U << 0)
#define SPI_CR1_CPOL      (1U << 1)
#define SPI_CR1_MSTR      (1U << 2)
// The clock is divided by 2 to the power of the field plus one: 0 gives 2, 7 gives 256.
#define SPI_CR1_BR        (7U << 3)
#define SPI_CR1_SPE       (1U << 6)
#define SPI_CR1_LSBFIRST  (1U << 7)
#define SPI_CR1_SSI       (1U << 8)
#define SPI_CR1_SSM       (1U << 9)
#define SPI_CR1_CRCEN     (1U << 13)
#define SPI_CR2_NSSP      (1U << 3)
#define SPI_CR2_FRF       (1U << 4)
// Holds the frame length minus one, so 8-bit frames need 7, which is 0x700 in the register.
#define SPI_CR2_DS        (0xFU << 8)
// Makes RXNE rise at one byte in the FIFO instead of two; with 8-bit frames a single received byte
// would otherwise go unnoticed.
#define SPI_CR2_FRXTH     (1U << 12)
#define SPI_SR_RXNE       (1U << 0)
#define SPI_SR_TXE        (1U << 1)
#define SPI_SR_MODF       (1U << 5)
#define SPI_SR_OVR        (1U << 6)
#define SPI_SR_BSY        (1U << 7)
#define SPI_SR_FRLVL      (3U << 9)
#define SPI_SR_FTLVL      (3U << 11)

// DMA: channel control and the flags of channel n (1..5) in ISR and IFCR
#define DMA_CCR_EN        (1U << 0)
#define DMA_CCR_TCIE      (1U << 1)
#define DMA_CCR_HTIE      (1U << 2)
#define DMA_CCR_TEIE      (1U << 3)
// Covers bits 4 to 14 and so leaves out EN and the three interrupt enables, which can be handled
// separately from the transfer set-up.
#define DMA_CCR_CONFIG    (0x7FF0U)  /* DIR, CIRC, PINC, MINC, PSIZE, MSIZE, PL, MEM2MEM */
// Every channel owns four bits: channel 3 starts at bit 8, so its GIF is 0x100 and its TCIF 0x200.
// Channels count from 1; n = 0 would wrap the shift count.
#define DMA_ISR_GIF(n)    (1U << (4U * ((n) - 1U)))
#define DMA_ISR_TCIF(n)   (2U << (4U * ((n) - 1U)))
#define DMA_ISR_HTIF(n)   (4U << (4U * ((n) - 1U)))
#define DMA_ISR_TEIF(n)   (8U << (4U * ((n) - 1U)))
#define DMA_IFCR_ALL(n)   (0xFU << (4U * ((n) - 1U)))

// RCC enable bits
#define RCC_AHBENR_DMAEN       (1U << 0)
#define RCC_AHBENR_GPIOAEN     (1U << 17)
#define RCC_AHBENR_GPIOBEN     (1U << 18)
#define RCC_AHBENR_GPIOCEN     (1U << 19)
#define RCC_AHBENR_GPIODEN     (1U << 20)
#define RCC_AHBENR_GPIOFEN     (1U << 22)
#define RCC_APB2ENR_SYSCFGEN   (1U << 0)
#define RCC_APB2ENR_ADCEN      (1U << 9)
#define RCC_APB2ENR_TIM1EN     (1U << 11)
#define RCC_APB2ENR_SPI1EN     (1U << 12)
#define RCC_APB2ENR_USART1EN   (1U << 14)
#define RCC_APB1ENR_TIM6EN     (1U << 4)
#define RCC_APB1ENR_TIM7EN     (1U << 5)
#define RCC_APB1ENR_TIM14EN    (1U << 8)
#define RCC_APB1ENR_SPI2EN     (1U << 14)
#define RCC_APB1ENR_USART2EN   (1U << 17)
#define RCC_APB1ENR_I2C1EN     (1U << 21)
#define RCC_APB1ENR_I2C2EN     (1U << 22)
// PWR needs this clock before DBP can be written, and DBP in turn opens the backup domain.
#define RCC_APB1ENR_PWREN      (1U << 28)
#define RCC_BDCR_RTCEN         (1U << 15)

// RCC: oscillators, clock switch, dividers, kernel clocks, backup domain
#define RCC_CR_HSION           (1U << 0)
#define RCC_CR_HSIRDY          (1U << 1)
#define RCC_CR_HSITRIM_Pos     3U
#define RCC_CR_HSITRIM         (0x1FU << RCC_CR_HSITRIM_Pos)
#define RCC_CR_HSEON           (1U << 16)
#define RCC_CR_HSERDY          (1U << 17)
#define RCC_CR_HSEBYP          (1U << 18)
#define RCC_CR_PLLON           (1U << 24)
#define RCC_CR_PLLRDY          (1U << 25)
#define RCC_CFGR_SW            (3U << 0)
#define RCC_CFGR_SWS_Pos       2U
// SWS reports the clock actually in use, while SW is just the request. Shift SWS down by 2 to
// compare them.
#define RCC_CFGR_SWS           (3U << RCC_CFGR_SWS_Pos)
#define RCC_CFGR_HPRE_Pos      4U
#define RCC_CFGR_HPRE          (0xFU << RCC_CFGR_HPRE_Pos)
#define RCC_CFGR_PPRE_Pos      8U
#define RCC_CFGR_PPRE          (7U << RCC_CFGR_PPRE_Pos)
#define RCC_CFGR_PLLSRC_HSE    (1U << 16)
#define RCC_CFGR_PLLMUL_Pos    18U
// The field holds the multiplier minus 2: times 6 is stored as 4, which is 0x100000 in place.
#define RCC_CFGR_PLLMUL        (0xFU << RCC_CFGR_PLLMUL_Pos)
#define RCC_CFGR2_PREDIV       (0xFU << 0)
#define RCC_CFGR3_USART1SW     (3U << 0)
#define RCC_CFGR3_I2C1SW       (1U << 4)
#define RCC_CR2_HSI14ON        (1U << 0)
#define RCC_CR2_HSI14RDY       (1U << 1)
#define RCC_CR2_HSI14TRIM_Pos  3U
#define RCC_CR2_HSI14TRIM      (0x1FU << RCC_CR2_HSI14TRIM_Pos)
#define RCC_BDCR_LSEON         (1U << 0)
#define RCC_BDCR_LSERDY        (1U << 1)
#define RCC_BDCR_LSEBYP        (1U << 2)
#define RCC_BDCR_LSEDRV        (3U << 3)
// Once a source is chosen, it takes a backup domain reset to choose another.
#define RCC_BDCR_RTCSEL        (3U << 8)

// FLASH access control
#define FLASH_ACR_LATENCY      (1U << 0)
#define FLASH_ACR_PRFTBE       (1U << 4)

// PWR
#define PWR_CR_LPDS            (1U << 0)
#define PWR_CR_PDDS            (1U << 1)
// Until DBP is set, writes to the RTC registers and to the LSE and RTC bits of BDCR are ignored.
#define PWR_CR_DBP             (1U << 8)

// Cortex-M0 system control space
#define SysTick_CTRL_ENABLE    (1U << 0)
#define SysTick_CTRL_TICKINT   (1U << 1)
#define SysTick_CTRL_CLKSOURCE (1U << 2)
// SysTick counts 24 bits, and a period lasts the reload value plus one: 48000 cycles need 47999.
#define SysTick_LOAD_RELOAD    0x00FFFFFFU
#define SCB_SCR_SLEEPDEEP      (1U << 2)
// Priorities use the top two bits of each priority byte, so level 3 is stored as 0xC0.
#define NVIC_PRIO_BITS         2U

// RTC
#define RTC_TR_SU_Pos          0U
// Time fields are BCD with the tens digit right above the units: 59 minutes is 0x59 shifted by 8,
// or 0x5900.
#define RTC_TR_MNU_Pos         8U
#define RTC_TR_HU_Pos          16U
// Despite its name, this mask has ones at the bits that exist; AND a value with it to keep the
// reserved bits 0. The date mask works the same way.
#define RTC_TR_RESERVED_MASK   0x007F7F7FU
#define RTC_DR_DU_Pos          0U
#define RTC_DR_MU_Pos          8U
#define RTC_DR_WDU_Pos         13U
#define RTC_DR_YU_Pos          16U
#define RTC_DR_RESERVED_MASK   0x00FFFF3FU
#define RTC_CR_FMT             (1U << 6)
#define RTC_CR_ALRAE           (1U << 8)
#define RTC_CR_ALRAIE          (1U << 12)
#define RTC_CR_BKP             (1U << 18)
#define RTC_CR_POL             (1U << 20)
#define RTC_CR_OSEL            (3U << 21)
#define RTC_ISR_ALRAWF         (1U << 0)
#define RTC_ISR_RSF            (1U << 5)
// INIT asks for initialisation mode and INITF confirms it; calendar and prescaler writes must wait
// for INITF.
#define RTC_ISR_INITF          (1U << 6)
#define RTC_ISR_INIT           (1U << 7)
#define RTC_ISR_ALRAF          (1U << 8)
#define RTC_PRER_PREDIV_S      0x00007FFFU
// Both dividers count from zero: 127 here and 255 in PREDIV_S divide 32768 Hz by 128 and 256,
// giving 1 Hz.
#define RTC_PRER_PREDIV_A_Pos  16U
#define RTC_ALRMAR_DU_Pos      24U
#define RTC_TAFCR_ALARMOUTTYPE (1U << 18)
// KEY1 and then KEY2 go to WPR, in this order, to unlock the RTC registers; a wrong key locks them
// again.
#define RTC_WPR_KEY1           0xCAU
#define RTC_WPR_KEY2           0x53U
#define RTC_WPR_LOCK           0xFFU
#define RTC_EXTI_LINE_ALARM    (1U << 17)

// ADC
#define ADC_ISR_ADRDY          (1U << 0)
#define ADC_ISR_EOSMP          (1U << 1)
#define ADC_ISR_EOC            (1U << 2)
#define ADC_ISR_EOSEQ          (1U << 3)
#define ADC_ISR_OVR            (1U << 4)
#define ADC_CR_ADEN            (1U << 0)
#define ADC_CR_ADDIS           (1U << 1)
#define ADC_CR_ADSTART         (1U << 2)
#define ADC_CR_ADSTP           (1U << 4)
#define ADC_CR_ADCAL           (1U << 31)
#define ADC_CFGR1_SCANDIR      (1U << 2)
#define ADC_CFGR1_RES          (3U << 3)
#define ADC_CFGR1_ALIGN        (1U << 5)
#define ADC_CFGR1_EXTEN        (3U << 10)
#define ADC_CFGR1_OVRMOD       (1U << 12)
#define ADC_CFGR1_CONT         (1U << 13)
#define ADC_CFGR1_WAIT         (1U << 14)
#define ADC_CFGR1_AUTOFF       (1U << 15)
#define ADC_CFGR1_DISCEN       (1U << 16)
#define ADC_CFGR2_CKMODE_Pos   30U
#define ADC_SMPR_SMP           (7U << 0)

// GPIO mode field widths and the EXTI selection of a pin
#define GPIO_MODER_MASK        3U
// Four bits per pin and eight pins per AFR word: pin 10 is in AFR[1] at shift 8.
#define GPIO_AFR_MASK          0xFU
#define SYSCFG_EXTICR_MASK     0xFU

// Timers: the remaining control fields the base set-up writes
#define TIM_CR1_DIR   (1U << 4)
#define TIM_CR1_CMS   (3U << 5)
#define TIM_CR1_CKD   (3U << 8)
#define TIM_CR2_MMS   (7U << 4)
#define TIM_SMCR_SMS  (7U << 0)
#define TIM_SMCR_TS   (7U << 4)
#define TIM_SMCR_MSM  (1U << 7)
#define TIM_SMCR_ETF  (0xFU << 8)
#define TIM_SMCR_ETPS (3U << 12)
#define TIM_SMCR_ECE  (1U << 14)
#define TIM_SMCR_ETP  (1U << 15)

// READ_REG and WRITE_REG come with the back end's register blocks.
#define SET_BIT(REG, BIT)     ((REG) |= (BIT))
// A read and a separate write: a change an interrupt makes to the same register in between is
// lost. Keep SET_BIT away from write-one-to-clear flags, as it would write back every flag already
// set.
#define CLEAR_BIT(REG, BIT)   ((REG) &= ~(BIT))
#define READ_BIT(REG, BIT)    (READ_REG(REG) & (BIT))
