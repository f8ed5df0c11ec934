/* STM32F070RB: 128 KB flash at 0x08000000, 16 KB RAM at 0x20000000.
   RAM holds, from the bottom: initialised data, zeroed data, the heap (at
   least _Min_Heap_Size, growing up to _heap_end), and the stack (at least
   _Min_Stack_Size, growing down from _estack to _stack_limit). */

ENTRY(Reset_Handler)

MEMORY
{
  FLASH (rx)  : ORIGIN = 0x08000000, LENGTH = 128K
  RAM   (rwx) : ORIGIN = 0x20000000, LENGTH = 16K
}

/* The build sets the heap reservation to the heap a publish needs
   (--defsym); the stack reservation must hold the worst-case stack, which
   the image report checks. */
PROVIDE(_Min_Heap_Size = 0x200);
_Min_Stack_Size = 0x600;
_estack         = ORIGIN(RAM) + LENGTH(RAM);
_stack_limit    = _estack - _Min_Stack_Size;
_heap_end       = _stack_limit;

SECTIONS
{
  .isr_vector :
  {
    . = ALIGN(4);
    KEEP(*(.isr_vector))
    . = ALIGN(4);
  } > FLASH

  .text :
  {
    . = ALIGN(4);
    *(.text)
    *(.text*)
    *(.glue_7)
    *(.glue_7t)
    *(.eh_frame)
    KEEP(*(.init))
    KEEP(*(.fini))
    . = ALIGN(4);
    _etext = .;
  } > FLASH

  .rodata :
  {
    . = ALIGN(4);
    *(.rodata)
    *(.rodata*)
    . = ALIGN(4);
  } > FLASH

  .ARM.extab : { *(.ARM.extab* .gnu.linkonce.armextab.*) } > FLASH
  .ARM :
  {
    __exidx_start = .;
    *(.ARM.exidx*)
    __exidx_end = .;
  } > FLASH

  .preinit_array :
  {
    PROVIDE_HIDDEN(__preinit_array_start = .);
    KEEP(*(.preinit_array*))
    PROVIDE_HIDDEN(__preinit_array_end = .);
  } > FLASH
  .init_array :
  {
    PROVIDE_HIDDEN(__init_array_start = .);
    KEEP(*(SORT(.init_array.*)))
    KEEP(*(.init_array*))
    PROVIDE_HIDDEN(__init_array_end = .);
  } > FLASH
  .fini_array :
  {
    PROVIDE_HIDDEN(__fini_array_start = .);
    KEEP(*(SORT(.fini_array.*)))
    KEEP(*(.fini_array*))
    PROVIDE_HIDDEN(__fini_array_end = .);
  } > FLASH

  _sidata = LOADADDR(.data);
  .data :
  {
    . = ALIGN(4);
    _sdata = .;
    *(.data)
    *(.data*)
    . = ALIGN(4);
    _edata = .;
  } > RAM AT> FLASH

  .bss (NOLOAD) :
  {
    . = ALIGN(4);
    _sbss = .;
    __bss_start__ = _sbss;
    *(.bss)
    *(.bss*)
    *(COMMON)
    . = ALIGN(4);
    _ebss = .;
    __bss_end__ = _ebss;
  } > RAM

  /* The reservations: the link fails when they do not fit. */
  .heap_and_stack (NOLOAD) :
  {
    . = ALIGN(8);
    _heap_start = .;
    PROVIDE(end = .);
    PROVIDE(_end = .);
    . = . + _Min_Heap_Size;
    . = ALIGN(8);
    _heap_reserved_end = .;
  } > RAM
  ASSERT(_heap_reserved_end <= _stack_limit, "RAM: static data, the heap and the stack reservation do not fit")

  .ARM.attributes 0 : { *(.ARM.attributes) }
}
