# Platform build settings: the fixed values the support libraries are built
# with. Both the image and the host tests compile with exactly these.
set(PLATFORM_DEFINITIONS
  # Assertions and error-level debug output on; breakpoint-on-assert (0x10)
  # and dead-loop-on-assert (0x20) off, so a failed assertion never stops a run.
  FIXED_PCD_VALUE_PcdDebugPropertyMask=0x03
  FIXED_PCD_VALUE_PcdDebugPrintErrorLevel=0x80000000
  # Print's buffer: 320 characters plus the terminator (642 bytes).
  FIXED_PCD_VALUE_PcdUefiLibMaxPrintBufferSize=320
  FIXED_PCD_VALUE_PcdMaximumUnicodeStringLength=1000000
  FIXED_PCD_VALUE_PcdMaximumAsciiStringLength=1000000
)
