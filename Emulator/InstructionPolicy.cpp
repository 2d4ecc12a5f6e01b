/*
 * Judges one x86-64 instruction by its opcode bytes alone: legacy prefixes and a REX byte are
 * stepped over, the opcode is looked up, and after 0F the next byte goes to a second lookup. The
 * answer is a constant string that names the objection, or null when neither lookup objects. No
 * state is kept between calls and operands are not examined, so the buffer has to start at the
 * first byte of the instruction.
 */
#include "InstructionPolicy.h"

namespace {

constexpr const char  *kSimd   = "SSE, MMX or x87 instruction (firmware need not have enabled them)";
constexpr const char  *kSystem = "system instruction (interrupt, processor or control state belongs to the firmware)";

bool
IsLegacyPrefix (uint8_t Byte)
{
  switch (Byte) {
    case 0xF0: case 0xF2: case 0xF3:                          // lock, rep
    case 0x2E: case 0x36: case 0x3E: case 0x26: case 0x64: case 0x65:   // segments
    case 0x66: case 0x67:                                     // operand and address size
      return true;
    default:
      return false;
  }
}

// Two-byte opcodes 0F xx.
const char *
Check0F (uint8_t Opcode)
{
  if (Opcode <= 0x01 || (Opcode >= 0x20 && Opcode <= 0x23)) {
    return kSystem;                                  // descriptor tables, control and debug registers
  }
  switch (Opcode) {
    case 0x05: case 0x07: case 0x34: case 0x35:      // syscall, sysret, sysenter, sysexit
    case 0x06: case 0x08: case 0x09:                 // clts, invd, wbinvd
    case 0x30: case 0x32: case 0x33:                 // wrmsr, rdmsr, rdpmc
      return kSystem;
    case 0x0B: case 0xB9: case 0xFF:                 // ud2, ud1, ud0
      return "undefined instruction (a trap)";
    case 0x0F: case 0x77: case 0xAE:                 // 3DNow!, emms, fxsave/ldmxcsr/fences
    case 0xC2: case 0xC4: case 0xC5: case 0xC6:
    case 0x38: case 0x3A:                            // SSSE3 and SSE4 opcode maps
      return kSimd;
    default:
      break;
  }
  // What falls through to null includes cmovcc (40 to 4F) and jcc (80 to 8F). 0xFF would match the
  // last range, but the switch above has already returned for it.
  if ((Opcode >= 0x10 && Opcode <= 0x17) || (Opcode >= 0x28 && Opcode <= 0x2F) ||
      (Opcode >= 0x50 && Opcode <= 0x7F) || Opcode >= 0xD0) {
    return kSimd;
  }
  return nullptr;
}

}  // namespace

const char *
ForbiddenInstruction (const uint8_t *Bytes, size_t Size)
{
  size_t  At = 0;

  // The prefixes that select SSE forms are skipped as well, since the opcode decides: 66 48 0F 6E
  // C0 passes 66 here and 48 as REX, then 0F leads to Check0F (0x6E), which refuses it.
  while (At < Size && IsLegacyPrefix (Bytes[At])) {
    At++;
  }
  if (At < Size && (Bytes[At] & 0xF0) == 0x40) {      // REX
    At++;
  }
  if (At >= Size) {
    return "instruction that could not be decoded";
  }

  const uint8_t  Opcode = Bytes[At];
  // Plain in and out (E4 to E7, EC to EF) are not listed and so pass, unlike their string forms.
  switch (Opcode) {
    case 0xFA: return "cli (interrupts belong to the firmware)";
    case 0xFB: return "sti (interrupts belong to the firmware)";
    case 0xF4: return "hlt";
    case 0xCC: case 0xCD: case 0xCE: case 0xF1: return "software interrupt (int n)";
    case 0xCF: return kSystem;                         // iret
    case 0x6C: case 0x6D: case 0x6E: case 0x6F: return "string port I/O (ins/outs)";
    case 0xC4: case 0xC5: case 0x62: return kSimd;     // VEX and EVEX in 64-bit mode
    case 0x0F: return At + 1 < Size ? Check0F (Bytes[At + 1]) : "instruction that could not be decoded";
    default: break;
  }
  if (Opcode >= 0xD8 && Opcode <= 0xDF) {
    return kSimd;                                      // x87
  }
  return nullptr;
}
