/*
 * Runs a PE image on a Unicorn x86-64 engine against the simulated chipset and firmware, and
 * reports how the run ended. Run opens the engine, loads the sections, adds the hooks, installs
 * the firmware tables, sets the registers and starts at the entry point. From then on control
 * returns through hooks: OnCode sees each instruction before it runs and diverts firmware entries,
 * OnMemory judges loads and stores, and the port and register callbacks lead to the chipset. The
 * first problem recorded in mRun.Failure is kept; otherwise the run ends at the return or a reset.
 */
#include "ImageEmulator.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "AccessPolicy.h"
#include "FirmwareModel.h"
#include "InstructionPolicy.h"
#include "Simulation/Scenarios.h"

namespace {

// The machine's memory map, besides the firmware's. The image goes below its
// preferred base (0x140000000 for this toolchain), so that it must be
// relocated.
constexpr uint64_t  kImageBase     = 0x10000000;
constexpr uint64_t  kAltImageBase  = 0x18000000;   // for an image that prefers kImageBase
constexpr uint64_t  kStackBottom   = 0x20000000;
constexpr uint64_t  kStackSize     = 0x10000;
constexpr uint64_t  kStackTop      = kStackBottom + kStackSize;
// The engine maps whole pages, so the low 12 bits are cleared. Offsets given to the register
// callbacks count from this address.
constexpr uint64_t  kRegisterPage  = kGeneralControlAddress & ~(kGuestPage - 1);
// Turns an endless loop in the image into a reported failure.
constexpr uint64_t  kMaxInstructions = 1000000;

// Registers the Microsoft x64 convention asks a callee to preserve.
constexpr uc_x86_reg  kCalleeSaved[] = {
  UC_X86_REG_RBX, UC_X86_REG_RBP, UC_X86_REG_RDI, UC_X86_REG_RSI,
  UC_X86_REG_R12, UC_X86_REG_R13, UC_X86_REG_R14, UC_X86_REG_R15,
};
// Matched to the registers by position; the assertion below checks only the lengths.
constexpr const char  *kCalleeSavedNames[] = { "rbx", "rbp", "rdi", "rsi", "r12", "r13", "r14", "r15" };
static_assert (std::size (kCalleeSaved) == std::size (kCalleeSavedNames), "one name per callee-saved register");
// The list starts at xmm6 and has no gaps, so index + 6 is the register's number in Enter and
// OnReturn.
constexpr uc_x86_reg  kCalleeSavedXmm[] = {
  UC_X86_REG_XMM6, UC_X86_REG_XMM7, UC_X86_REG_XMM8, UC_X86_REG_XMM9, UC_X86_REG_XMM10,
  UC_X86_REG_XMM11, UC_X86_REG_XMM12, UC_X86_REG_XMM13, UC_X86_REG_XMM14, UC_X86_REG_XMM15,
};
constexpr size_t      kCalleeSavedCount    = std::size (kCalleeSaved);
constexpr size_t      kCalleeSavedXmmCount = std::size (kCalleeSavedXmm);
// rax is not listed because it carries the service's status back.
constexpr uc_x86_reg  kVolatile[] = {
  UC_X86_REG_RCX, UC_X86_REG_RDX, UC_X86_REG_R8, UC_X86_REG_R9, UC_X86_REG_R10, UC_X86_REG_R11,
};

// One load and one run of the image: the engine, its hooks, the bridge to
// the simulated chipset and the calling-convention checks at every boundary
// with the firmware.
class Machine : public GuestMemory {
public:
  // The firmware model receives this object before it is complete, which works because its
  // constructor only stores the reference. mPolicy is declared ahead of mFirmware, so it is built
  // first and destroyed last.
  Machine (const PeFile &Image, SimulatedChipset &Chipset, SimulatedFirmware &Firmware)
    : mImage (Image), mChipset (Chipset), mPolicy (kStackBottom, kStackTop), mFirmware (Firmware, *this, mPolicy)
  {
    // Whichever base is chosen differs from the preferred one: an image that prefers 0x10000000
    // goes to 0x18000000, and others go to 0x10000000.
    mBase = Image.PreferredBase == kImageBase ? kAltImageBase : kImageBase;
  }

  // The engine closes before the members are destroyed. That order holds because the firmware
  // model's destructor only replaces callbacks and does not touch machine memory.
  ~Machine () override
  {
    if (mUc != nullptr) {
      uc_close (mUc);
    }
  }

  Machine (const Machine &)             = delete;
  Machine &operator= (const Machine &)  = delete;

  // Loads, enters with (ImageHandle, SystemTable) as the firmware gives
  // them, and runs to the return or the reset.
  ImageRun Run (bool PassImageHandle, bool PassSystemTable);

  // The machine's memory, for the firmware model.
  bool Map (uint64_t Address, uint64_t Size, GuestPages Kind) override
  {
    // Entry pages must be executable, or a call to a service would end in the invalid-memory hook
    // instead of reaching OnCode.
    const uint32_t  Protection = Kind == GuestPages::ReadWrite ? UC_PROT_READ | UC_PROT_WRITE
                                 : Kind == GuestPages::Entries ? UC_PROT_READ | UC_PROT_EXEC
                                                               : UC_PROT_READ;
    return Check (uc_mem_map (mUc, Address, Size, Protection), "map firmware memory");
  }
  void Unmap (uint64_t Address, uint64_t Size) override { uc_mem_unmap (mUc, Address, Size); }
  // Reads and writes made through the engine's API do not trigger the memory hook, so the firmware
  // model has to ask the policy itself before using an image's pointer.
  bool Read (uint64_t Address, void *Buffer, size_t Size) override { return uc_mem_read (mUc, Address, Buffer, Size) == UC_ERR_OK; }
  bool Write (uint64_t Address, const void *Buffer, size_t Size) override
  {
    return uc_mem_write (mUc, Address, Buffer, Size) == UC_ERR_OK;
  }

private:
  bool Check (uc_err Error, const char *What);
  void Stop (const std::string &Reason);
  std::string Where () const;
  bool Load ();
  bool AddHooks ();
  void Enter (bool PassImageHandle, bool PassSystemTable);
  uint64_t Reg (uc_x86_reg Register) const;
  void SetReg (uc_x86_reg Register, uint64_t Value);

  void OnCode (uint64_t Address, uint32_t Size);
  void OnReturn (uint64_t Rsp);
  void OnFirmwareCall (uint64_t Entry);
  void OnMemory (uc_mem_type Type, uint64_t Address, int Size);
  bool OnInvalid (uc_mem_type Type, uint64_t Address, int Size);
  uint32_t OnIn (uint32_t Port, int Size);
  void OnOut (uint32_t Port, int Size, uint32_t Value);
  uint64_t OnRegisterRead (uint64_t Offset, unsigned Size);
  void OnRegisterWrite (uint64_t Offset, unsigned Size, uint64_t Value);
  bool RegisterAccess (uint64_t Offset, unsigned Size, bool Write);

  const PeFile        &mImage;
  SimulatedChipset    &mChipset;
  AccessPolicy        mPolicy;
  FirmwareModel       mFirmware;
  uc_engine           *mUc   = nullptr;
  uint64_t            mBase  = 0;
  ImageRun            mRun;
  uint64_t            mInstruction  = 0;         // address of the instruction running now
  uint32_t            mInstructionSize = 0;
  uint64_t            mRspAtStart   = 0;         // rsp when it started
  // Points at the return address, as rsp does on entry to a function.
  uint64_t            mEntryRsp     = 0;
  // Lowest stack address touched so far; Run turns it into the stack use.
  uint64_t            mLowestStack  = kStackTop;
  std::vector<std::pair<uint64_t, std::string>>  mBelowStack;  // accesses below rsp, judged once the instruction is done
  uint64_t            mSaved[kCalleeSavedCount] = {};
  uint64_t            mSavedXmm[kCalleeSavedXmmCount][2] = {};
  bool                mEnded = false;            // returned or reset
};

// Records an engine error and returns whether the call succeeded, so that set-up steps can be
// chained. It does not stop the engine; the hooks use Stop for that.
bool
Machine::Check (uc_err Error, const char *What)
{
  if (Error != UC_ERR_OK && mRun.Failure.empty ()) {
    mRun.Failure = std::string ("emulator: ") + What + ": " + uc_strerror (Error);
  }
  return Error == UC_ERR_OK;
}

void
Machine::Stop (const std::string &Reason)
{
  // Keeps the first reason, so that what follows from a fault does not replace its cause.
  if (mRun.Failure.empty ()) {
    mRun.Failure = Reason;
  }
  uc_emu_stop (mUc);
}

// The instruction now running, as image offset and bytes.
std::string
Machine::Where () const
{
  // An x86 instruction is at most 15 bytes long.
  uint8_t      Bytes[15] = {};
  std::string  Text      = mInstruction >= mBase && mInstruction < mBase + mImage.SizeOfImage
                             ? "the instruction at image+" + Hex (mInstruction - mBase)
                             : "the instruction at " + Hex (mInstruction);

  size_t  Length = std::min<size_t>(mInstructionSize, sizeof (Bytes));
  // OnFirmwareCall sets the length to 0 because it knows only the return address, not the calling
  // instruction's bytes.
  if (Length == 0) {
    return Text;
  }
  uc_mem_read (mUc, mInstruction, Bytes, Length);
  Text += " (";
  for (size_t Index = 0; Index < Length; Index++) {
    // Room for a space, two hex digits and the terminator.
    char  Byte[4];
    std::snprintf (Byte, sizeof (Byte), Index == 0 ? "%02x" : " %02x", Bytes[Index]);
    Text += Byte;
  }
  return Text + ")";
}

// For 64-bit registers. The xmm registers need 16 bytes, so their code calls the engine directly.
uint64_t
Machine::Reg (uc_x86_reg Register) const
{
  uint64_t  Value = 0;

  uc_reg_read (mUc, Register, &Value);
  return Value;
}

void
Machine::SetReg (uc_x86_reg Register, uint64_t Value)
{
  uc_reg_write (mUc, Register, &Value);
}

bool
Machine::Load ()
{
  const std::vector<uint8_t>  Layout = mImage.Layout (mBase);

  // Only sections are mapped. The headers are not, so an image that reads its own headers ends up
  // in OnInvalid.
  for (const PeSection &Section : mImage.Sections) {
    if (Section.VirtualSize == 0) {
      continue;
    }
    const uint64_t  Start = mBase + Section.VirtualAddress;
    // The engine maps whole pages, so a virtual size of 0x1234 becomes 0x2000. The rounded size
    // can pass the end of the layout, which is why the copy below is cut there.
    const uint64_t  Size  = GuestPagesFor (Section.VirtualSize);
    uint32_t        Perms = (Section.Readable ? UC_PROT_READ : 0) | (Section.Writable ? UC_PROT_WRITE : 0) |
                            (Section.Executable ? UC_PROT_EXEC : 0);

    // Unicorn fetches need read permission too; the access policy still
    // refuses data reads of a section that is not readable.
    if (!Check (uc_mem_map (mUc, Start, Size, Perms | (Section.Executable ? UC_PROT_READ : 0)), "map section") ||
        !Check (uc_mem_write (mUc, Start, &Layout[Section.VirtualAddress],
                              std::min<uint64_t>(Size, Layout.size () - Section.VirtualAddress)), "write section")) {
      return false;
    }
    // The policy gets the exact virtual size, so the padding up to the page end stays refused. A
    // section that is not readable gets no entry at all.
    if (Section.Readable) {
      mPolicy.Allow (Start, Section.VirtualSize, Section.Writable, "section " + Section.Name);
    }
  }

  // No Allow is needed for the stack, since the policy was given its range on construction.
  return Check (uc_mem_map (mUc, kStackBottom, kStackSize, UC_PROT_READ | UC_PROT_WRITE), "map stack");
}

bool
Machine::AddHooks ()
{
  // The general control register's page reaches the chipset; nothing else
  // on it exists.
  uc_hook  Hook;
  // OnMemory leaves this page to its own callbacks, so this entry counts for pointers the image
  // hands to firmware services.
  mPolicy.Allow (kGeneralControlAddress, 4, true, "general control register");
  // The engine takes plain C callbacks, so the lambdas capture nothing and get the machine back
  // through Self. A hook range of 1 to 0, with its start above its end, covers all addresses. The
  // chain ends at the first step that fails, whose error Check has recorded.
  return Check (uc_mmio_map (mUc, kRegisterPage, kGuestPage,
                             [](uc_engine *, uint64_t Offset, unsigned Size, void *Self) {
                               return static_cast<Machine *>(Self)->OnRegisterRead (Offset, Size);
                             }, this,
                             [](uc_engine *, uint64_t Offset, unsigned Size, uint64_t Value, void *Self) {
                               static_cast<Machine *>(Self)->OnRegisterWrite (Offset, Size, Value);
                             }, this), "map register") &&
         Check (uc_hook_add (mUc, &Hook, UC_HOOK_CODE,
                             reinterpret_cast<void *>(+[](uc_engine *, uint64_t Address, uint32_t Size, void *Self) {
                               static_cast<Machine *>(Self)->OnCode (Address, Size);
                             }), this, 1, 0), "code hook") &&
         Check (uc_hook_add (mUc, &Hook, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE,
                             reinterpret_cast<void *>(+[](uc_engine *, uc_mem_type Type, uint64_t Address, int Size, int64_t, void *Self) {
                               static_cast<Machine *>(Self)->OnMemory (Type, Address, Size);
                             }), this, 1, 0), "memory hook") &&
         Check (uc_hook_add (mUc, &Hook, UC_HOOK_MEM_INVALID,
                             reinterpret_cast<void *>(+[](uc_engine *, uc_mem_type Type, uint64_t Address, int Size, int64_t, void *Self) {
                               return static_cast<Machine *>(Self)->OnInvalid (Type, Address, Size);
                             }), this, 1, 0), "invalid memory hook") &&
         Check (uc_hook_add (mUc, &Hook, UC_HOOK_INSN,
                             reinterpret_cast<void *>(+[](uc_engine *, uint32_t Port, int Size, void *Self) {
                               return static_cast<Machine *>(Self)->OnIn (Port, Size);
                             }), this, 1, 0, UC_X86_INS_IN), "in hook") &&
         Check (uc_hook_add (mUc, &Hook, UC_HOOK_INSN,
                             reinterpret_cast<void *>(+[](uc_engine *, uint32_t Port, int Size, uint32_t Value, void *Self) {
                               static_cast<Machine *>(Self)->OnOut (Port, Size, Value);
                             }), this, 1, 0, UC_X86_INS_OUT), "out hook");
}

// Entered as firmware calls an image: aligned stack less the return address,
// home space above it, callee-saved registers holding values the image must
// give back.
void
Machine::Enter (bool PassImageHandle, bool PassSystemTable)
{
  // With the stack top at 0x20010000 this gives 0x2000FFB8, 8 past a multiple of 16, just as a
  // call from an aligned stack leaves it. The 0x40 bytes above the return address include the
  // 32-byte home space.
  mEntryRsp = kStackTop - 0x40 - 8;
  const uint64_t  Return = mFirmware.ReturnAddress ();
  uc_mem_write (mUc, mEntryRsp, &Return, sizeof (Return));
  for (size_t Index = 0; Index < kCalleeSavedCount; Index++) {
    // Each register gets its own value, so swapped registers are noticed as well as lost ones: rbx
    // holds 0x5A5A000001010101 and rbp 0x5A5A000002020202.
    mSaved[Index] = 0x5A5A000000000000ull | (Index + 1) * 0x01010101ull;
    SetReg (kCalleeSaved[Index], mSaved[Index]);
  }
  for (size_t Index = 0; Index < kCalleeSavedXmmCount; Index++) {
    // The two halves differ, so an image that saves only the low 64 bits, or mixes up the halves,
    // is caught.
    mSavedXmm[Index][0] = 0xA5A5000000000000ull | (Index + 6);
    mSavedXmm[Index][1] = 0x5AA5000000000000ull | (Index + 6);
    uc_reg_write (mUc, kCalleeSavedXmm[Index], mSavedXmm[Index]);
  }
  SetReg (UC_X86_REG_RSP, mEntryRsp);
  // Zero stands for an argument the scenario withholds, so the image can be run with null
  // parameters.
  SetReg (UC_X86_REG_RCX, PassImageHandle ? SimulatedFirmware::kImageHandle : 0);
  SetReg (UC_X86_REG_RDX, PassSystemTable ? mFirmware.SystemTable () : 0);
  mRspAtStart = mEntryRsp;
}

ImageRun
Machine::Run (bool PassImageHandle, bool PassSystemTable)
{
  if (!Check (uc_open (UC_ARCH_X86, UC_MODE_64, &mUc), "open")) {
    return mRun;
  }
  if (!Load () || !AddHooks () || !mFirmware.Install ()) {
    // Gives a general reason when the failed step left none, as Install can when its data does not
    // fit. A more exact reason already recorded is kept.
    Check (UC_ERR_MAP, "set up the machine");
    return mRun;
  }
  Enter (PassImageHandle, PassSystemTable);

  // The stop address 0 and the timeout 0 play no part in a normal end: OnReturn or a reset stops
  // the engine. Reaching the instruction limit is not an engine error, so mEnded has to tell the
  // two apart below.
  uc_err  Error = uc_emu_start (mUc, mBase + mImage.EntryPoint, 0, 0, kMaxInstructions);
  // When a hook has already given a reason, the engine's own error is only its consequence and is
  // ignored.
  if (mRun.Failure.empty () && Error != UC_ERR_OK) {
    mRun.Failure = std::string ("emulator stopped at ") + Where () + ": " + uc_strerror (Error);
  }
  if (mRun.Failure.empty () && !mEnded) {
    mRun.Failure = "the image did not return within " + std::to_string (kMaxInstructions) + " instructions";
  }

  // Counts the return address too. With rsp 0x2000FFB8 at entry and a lowest access at 0x2000FF00,
  // the result is 0x2000FFC0 - 0x2000FF00 = 192 bytes.
  mRun.StackBytes = mEntryRsp + 8 - mLowestStack;
  return mRun;
}

void
Machine::OnCode (uint64_t Address, uint32_t Size)
{
  // Accesses below the stack pointer are fine only if the instruction that
  // made them moved the pointer down over them (push, call).
  const uint64_t  Rsp = Reg (UC_X86_REG_RSP);
  // Judges the previous instruction's accesses by the pointer it left behind. With rsp 0x2000FF00,
  // a push writes 0x2000FEF8 and moves rsp there, so it passes; a plain store to 0x2000FEF8 leaves
  // rsp above it and stops the run.
  for (const auto &Access : mBelowStack) {
    if (Access.first < Rsp) {
      return Stop (Access.second);
    }
  }
  mBelowStack.clear ();

  // Updated only after the check above, whose accesses belong to the previous instruction.
  // OnMemory and Where rely on these three fields while the new one runs.
  mInstruction     = Address;
  mInstructionSize = Size;
  mRspAtStart      = Rsp;
  // Instructions at entry addresses are not executed: OnReturn stops the engine and OnFirmwareCall
  // moves rip to the caller. They are not counted as the image's instructions either.
  if (mFirmware.IsEntry (Address)) {
    return mFirmware.IsReturn (Address) ? OnReturn (Rsp) : OnFirmwareCall (Address);
  }

  mRun.Instructions++;
  uint8_t  Bytes[16] = {};
  // The length is capped so that the engine's figure cannot overrun the buffer.
  uc_mem_read (mUc, Address, Bytes, std::min<uint32_t>(Size, sizeof (Bytes)));
  const char  *Forbidden = ForbiddenInstruction (Bytes, std::min<size_t>(Size, sizeof (Bytes)));
  if (Forbidden != nullptr) {
    Stop (Where () + " is forbidden: " + Forbidden);
  }
}

void
Machine::OnReturn (uint64_t Rsp)
{
  mEnded      = true;
  mRun.Status = Reg (UC_X86_REG_RAX);
  // The ret has popped the 8-byte return address, so a balanced stack ends at 0x2000FFC0 when
  // entry was at 0x2000FFB8.
  if (Rsp != mEntryRsp + 8) {
    return Stop ("the entry point returned with rsp " + Hex (Rsp) + ", not " + Hex (mEntryRsp + 8));
  }
  for (size_t Index = 0; Index < kCalleeSavedCount; Index++) {
    if (Reg (kCalleeSaved[Index]) != mSaved[Index]) {
      return Stop (std::string ("the entry point returned without preserving ") + kCalleeSavedNames[Index]);
    }
  }
  for (size_t Index = 0; Index < kCalleeSavedXmmCount; Index++) {
    uint64_t  Value[2] = {};
    // An xmm register fills both words, and both must match what Enter stored.
    uc_reg_read (mUc, kCalleeSavedXmm[Index], Value);
    if (Value[0] != mSavedXmm[Index][0] || Value[1] != mSavedXmm[Index][1]) {
      return Stop ("the entry point returned without preserving xmm" + std::to_string (Index + 6));
    }
  }
  uc_emu_stop (mUc);
}

void
Machine::OnFirmwareCall (uint64_t Entry)
{
  const uint64_t  Rsp = Reg (UC_X86_REG_RSP);
  uint64_t        ReturnAddress = 0;

  // The call has just pushed its return address, so it lies at rsp.
  uc_mem_read (mUc, Rsp, &ReturnAddress, sizeof (ReturnAddress));
  mInstruction     = ReturnAddress;    // name the caller in any complaint
  mInstructionSize = 0;
  // The convention wants rsp on a multiple of 16 before the call, hence 8 short of one here:
  // 0x2000FF08 passes and 0x2000FF00 does not.
  if ((Rsp + 8) % 16 != 0) {
    return Stop ("firmware call with a misaligned stack (rsp " + Hex (Rsp) + ") from " + Where ());
  }

  // Arguments past the fourth are on the stack, above the home space.
  FirmwareCall  Call{ Entry, { Reg (UC_X86_REG_RCX), Reg (UC_X86_REG_RDX), Reg (UC_X86_REG_R8), Reg (UC_X86_REG_R9), 0, 0 }, Rsp + 8 };
  // The return address takes 8 bytes and the home space 32, which puts the fifth argument at rsp +
  // 0x28 and the sixth at rsp + 0x30. Both are read for each call, whether or not the service
  // takes that many.
  uc_mem_read (mUc, Rsp + 0x28, &Call.Arguments[4], 2 * sizeof (uint64_t));

  const CallResult  Result = mFirmware.Call (Call);
  if (Result.End == CallEnd::Stop) {
    return Stop (Result.Reason + ", from " + Where ());
  }
  // A reset does not return to the image, so no registers are restored and the convention checks
  // in OnReturn are skipped.
  if (Result.End == CallEnd::Reset) {
    mEnded     = true;
    mRun.Reset = true;
    return (void) uc_emu_stop (mUc);
  }

  // Back to the caller as real firmware would leave things: status in rax,
  // the other volatile registers and the home space scribbled over.
  for (uc_x86_reg Register : kVolatile) {
    SetReg (Register, 0xDEADBEEFDEADBEEFull);
  }
  // Covers rsp + 8 up to rsp + 0x28, which is the home space alone; the fifth argument just above
  // it is left as it was.
  std::vector<uint8_t>  Scribble (32, 0xCC);
  uc_mem_write (mUc, Rsp + 8, Scribble.data (), Scribble.size ());
  SetReg (UC_X86_REG_RAX, Result.Status);
  // Does the work of a ret: pops the return address and continues there, so the hlt at the entry
  // does not run.
  SetReg (UC_X86_REG_RSP, Rsp + 8);
  SetReg (UC_X86_REG_RIP, ReturnAddress);
}

void
Machine::OnMemory (uc_mem_type Type, uint64_t Address, int Size)
{
  const bool  Write = Type == UC_MEM_WRITE;

  // An access only partly inside the stack is not taken here and goes on to the general check
  // below.
  if (mPolicy.InStack (Address, Size)) {
    mLowestStack = std::min (mLowestStack, Address);
    // Uses rsp from before the instruction, since a push or call has not settled it yet. A refusal
    // is therefore only noted, and OnCode decides at the next instruction.
    const std::string  Refusal = mPolicy.Refusal (Address, Size, Write, mRspAtStart);
    if (!Refusal.empty ()) {
      mBelowStack.emplace_back (Address, Refusal + ", by " + Where ());
    }
    return;
  }
  if (Address >= kRegisterPage && Address + Size <= kRegisterPage + kGuestPage) {
    return;    // judged by the register's own callbacks
  }

  const std::string  Refusal = mPolicy.Refusal (Address, Size, Write, mRspAtStart);
  if (!Refusal.empty ()) {
    Stop (Refusal + ", by " + Where ());
  }
}

bool
Machine::OnInvalid (uc_mem_type Type, uint64_t Address, int Size)
{
  const char  *What = "access";
  switch (Type) {
    case UC_MEM_READ_UNMAPPED:  What = "read of unmapped memory"; break;
    case UC_MEM_WRITE_UNMAPPED: What = "write to unmapped memory"; break;
    case UC_MEM_FETCH_UNMAPPED: What = "fetch from unmapped memory"; break;
    case UC_MEM_READ_PROT:      What = "read of memory that is not readable"; break;
    case UC_MEM_WRITE_PROT:     What = "write to memory that is not writable"; break;
    case UC_MEM_FETCH_PROT:     What = "fetch from memory that is not executable"; break;
    default: break;
  }
  // Records the reason first; returning false then makes the engine give up with an error of its
  // own, which Run ignores because a reason is already there.
  Stop (std::string (What) + " (" + std::to_string (Size) + " bytes at " + Hex (Address) + ") by " + Where ());
  return false;
}

// Byte-wide port accesses only (the chipset has no wider ports), and only
// those the chipset answers: its rule, so that the host run and the image
// refuse the same accesses.
uint32_t
Machine::OnIn (uint32_t Port, int Size)
{
  const std::string  Refusal = Size != 1 ? std::to_string (Size) + "-byte read of port " + Hex (Port) + ": only byte accesses are expected"
                                         : SimulatedChipset::Refusal (AccessKind::IoRead8, Port);
  if (!Refusal.empty ()) {
    Stop (Refusal + ", by " + Where ());
    // The engine needs some value for the in instruction; the run is already being stopped.
    return 0xFF;
  }
  return mChipset.IoRead8 (Port);
}

void
Machine::OnOut (uint32_t Port, int Size, uint32_t Value)
{
  const std::string  Refusal = Size != 1 ? std::to_string (Size) + "-byte write of port " + Hex (Port) + ": only byte accesses are expected"
                                         : SimulatedChipset::Refusal (AccessKind::IoWrite8, Port);
  if (!Refusal.empty ()) {
    return Stop (Refusal + ", by " + Where ());
  }
  // Only the low byte is passed on, as the size check has limited the access to one byte.
  mChipset.IoWrite8 (Port, static_cast<uint8_t>(Value));
}

bool
Machine::RegisterAccess (uint64_t Offset, unsigned Size, bool Write)
{
  const AccessKind   Kind    = Write ? AccessKind::MmioWrite32 : AccessKind::MmioRead32;
  // The callbacks give offsets within the page, so the page address is added back before the
  // chipset's rule is asked and before the address is shown.
  const std::string  Refusal = Size != 4 ? std::to_string (Size) + "-byte " + (Write ? "write" : "read") + " at " + Hex (kRegisterPage + Offset) +
                                             ": only 32-bit accesses are expected"
                                         : SimulatedChipset::Refusal (Kind, kRegisterPage + Offset);
  if (Refusal.empty ()) {
    return true;
  }
  Stop (Refusal + ", by " + Where ());
  return false;
}

uint64_t
Machine::OnRegisterRead (uint64_t Offset, unsigned Size)
{
  // A refused read does not reach the chipset and yields all ones while the run stops.
  return RegisterAccess (Offset, Size, false) ? mChipset.MmioRead32 (kRegisterPage + Offset) : 0xFFFFFFFF;
}

void
Machine::OnRegisterWrite (uint64_t Offset, unsigned Size, uint64_t Value)
{
  // A refused write is dropped, so the chipset's state shows only accepted accesses.
  if (RegisterAccess (Offset, Size, true)) {
    mChipset.MmioWrite32 (kRegisterPage + Offset, static_cast<uint32_t>(Value));
  }
}

}  // namespace

ImageRun
RunImage (const PeFile &Image, SimulatedChipset &Chipset, SimulatedFirmware &Firmware)
{
  Machine  Emulated (Image, Chipset, Firmware);

  // Only whether the host's entry arguments are null carries over; the image gets the machine's
  // own handle value and table address. The machine is gone on return, so the pool callbacks are
  // inert again.
  return Emulated.Run (Firmware.EntryImageHandle () != nullptr, Firmware.EntrySystemTable () != nullptr);
}
