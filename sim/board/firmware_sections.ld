/* Gathers the firmware's writable data into sections of its own so the
   simulated board can restore it on reset, as the chip's start-up code does.
   Constructors with the default priority are gathered too and re-run on every
   reset; sanitizer constructors (numbered sections) stay where they are. */
SECTIONS {
  fw_data : { *(.data .data.* .data.rel .data.rel.* .data.rel.local .data.rel.local.* .data.rel.ro .data.rel.ro.*) }
  fw_bss : { *(.bss .bss.* COMMON) }
  fw_init_array : { KEEP(*(.init_array)) }
}
