// Instructions a UEFI application has no business executing: they change
// interrupt or processor state the firmware owns, or need processor features
// the firmware need not have enabled (SSE, MMX, x87).
#ifndef INSTRUCTION_POLICY_H_
#define INSTRUCTION_POLICY_H_

#include <cstddef>
#include <cstdint>

// Null when the instruction in Bytes (its whole length, as the processor
// decoded it) is acceptable; otherwise what is wrong with it.
const char *ForbiddenInstruction (const uint8_t *Bytes, size_t Size);

#endif
