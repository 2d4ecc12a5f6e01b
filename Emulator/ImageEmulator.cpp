#include "ImageEmulator.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <map>

#include "InstructionPolicy.h"

namespace {

// The emulated machine's memory map. The image goes below its preferred
// base (0x140000000 for this toolchain), so that it must be relocated.
constexpr uint64_t  kImageBase     = 0x10000000;
constexpr uint64_t  kAltImageBase  = 0x18000000;   // for an image that prefers kImageBase
constexpr uint64_t  kStackBottom   = 0x20000000;
constexpr uint64_t  kStackSize     = 0x10000;
constexpr uint64_t  kStackTop      = kStackBottom + kStackSize;
constexpr uint64_t  kTablesBase    = 0x30000000;
constexpr uint64_t  kStubsBase     = 0x40000000;
constexpr uint64_t  kPoolBase      = 0x50000000;
constexpr uint64_t  kPoolStride    = 0x10000;      // each buffer on pages of its own
constexpr uint64_t  kImageHandle   = 0x60000000;   // never dereferenced
constexpr uint64_t  kPage          = 0x1000;
constexpr uint64_t  kRegisterPage  = kGeneralControlAddress & ~(kPage - 1);
constexpr uint64_t  kMaxInstructions = 1000000;

// Where each firmware table sits in the tables page.
constexpr uint64_t  kSystemTable   = kTablesBase;
constexpr uint64_t  kBootServices  = kTablesBase + 0x100;
constexpr uint64_t  kRuntimeTable  = kTablesBase + 0x200;
constexpr uint64_t  kConOut        = kTablesBase + 0x300;
constexpr uint64_t  kStdErr        = kTablesBase + 0x380;

// Firmware entry points: each an address in the stubs page, caught before it
// runs. Unexpected is in every table slot the tool has no reason to call.
enum Stub : uint64_t {
  StubReturn = kStubsBase,          // where the entry point returns to
  StubOutputString,
  StubAllocatePool,
  StubFreePool,
  StubUnexpected,
  StubEnd
};

// Registers the Microsoft x64 convention asks a callee to preserve.
constexpr uc_x86_reg  kCalleeSaved[] = {
  UC_X86_REG_RBX, UC_X86_REG_RBP, UC_X86_REG_RDI, UC_X86_REG_RSI,
  UC_X86_REG_R12, UC_X86_REG_R13, UC_X86_REG_R14, UC_X86_REG_R15,
};
constexpr const char  *kCalleeSavedNames[] = { "rbx", "rbp", "rdi", "rsi", "r12", "r13", "r14", "r15" };
static_assert (std::size (kCalleeSaved) == std::size (kCalleeSavedNames), "one name per callee-saved register");
constexpr uc_x86_reg  kCalleeSavedXmm[] = {
  UC_X86_REG_XMM6, UC_X86_REG_XMM7, UC_X86_REG_XMM8, UC_X86_REG_XMM9, UC_X86_REG_XMM10,
  UC_X86_REG_XMM11, UC_X86_REG_XMM12, UC_X86_REG_XMM13, UC_X86_REG_XMM14, UC_X86_REG_XMM15,
};
constexpr size_t      kCalleeSavedCount    = std::size (kCalleeSaved);
constexpr size_t      kCalleeSavedXmmCount = std::size (kCalleeSavedXmm);
constexpr uc_x86_reg  kVolatile[] = {
  UC_X86_REG_RCX, UC_X86_REG_RDX, UC_X86_REG_R8, UC_X86_REG_R9, UC_X86_REG_R10, UC_X86_REG_R11,
};

uint64_t
PageUp (uint64_t Value)
{
  return (Value + kPage - 1) & ~(kPage - 1);
}

struct Region {
  uint64_t     Start;
  uint64_t     End;
  bool         Writable;
  std::string  Name;
};

// One load and one run of the image.
class Machine {
public:
  Machine (const PeFile &Image, SimulatedChipset &Chipset, SimulatedFirmware &Firmware)
    : mImage (Image), mChipset (Chipset), mFirmware (Firmware)
  {
    mBase = Image.PreferredBase == kImageBase ? kAltImageBase : kImageBase;
  }

  ~Machine ()
  {
    mFirmware.Memory.Reserve = [](UINTN) -> uint64_t { return 0; };   // the pool pages go with the machine
    mFirmware.Memory.Release = [](uint64_t) {};
    if (mUc != nullptr) {
      uc_close (mUc);
    }
  }

  Machine (const Machine &)             = delete;
  Machine &operator= (const Machine &)  = delete;

  // Loads, enters with (ImageHandle, SystemTable) and runs to the return.
  // Returns the image's status; Failure says why a run was stopped.
  EFI_STATUS Run (bool NoImageHandle, bool NoSystemTable);

  std::string  Failure;
  uint64_t     Instructions = 0;
  uint64_t     StackBytes   = 0;

private:
  bool Check (uc_err Error, const char *What);
  void Stop (const std::string &Reason);
  std::string Where () const;
  bool Load ();
  void BuildTables ();
  void Allow (uint64_t Start, uint64_t Size, bool Writable, const std::string &Name);
  uint64_t Reg (uc_x86_reg Register) const;
  void SetReg (uc_x86_reg Register, uint64_t Value);

  void OnCode (uint64_t Address, uint32_t Size);
  void OnFirmwareCall (uint64_t Stub);
  void OnMemory (uc_mem_type Type, uint64_t Address, int Size);
  bool OnInvalid (uc_mem_type Type, uint64_t Address, int Size);
  uint32_t OnIn (uint32_t Port, int Size);
  void OnOut (uint32_t Port, int Size, uint32_t Value);
  uint64_t OnRegisterRead (uint64_t Offset, unsigned Size);
  void OnRegisterWrite (uint64_t Offset, unsigned Size, uint64_t Value);
  bool RegisterAccess (uint64_t Offset, unsigned Size, const char *What);
  std::u16string ReadString (uint64_t Address);

  const PeFile        &mImage;
  SimulatedChipset    &mChipset;
  SimulatedFirmware   &mFirmware;
  uc_engine           *mUc   = nullptr;
  uint64_t            mBase  = 0;
  std::vector<Region> mRegions;                  // what data accesses may touch, besides the stack
  std::map<uint64_t, uint64_t>  mPool;           // live pool buffers: address, size
  uint64_t            mNextPool     = kPoolBase;
  uint64_t            mInstruction  = 0;         // address of the instruction running now
  uint32_t            mInstructionSize = 0;
  uint64_t            mRspAtStart   = 0;         // rsp when it started
  uint64_t            mEntryRsp     = 0;
  uint64_t            mLowestStack  = kStackTop;
  std::vector<std::pair<uint64_t, std::string>>  mBelowStack;  // accesses below rsp, judged once the instruction is done
  uint64_t            mSaved[kCalleeSavedCount] = {};
  uint64_t            mSavedXmm[kCalleeSavedXmmCount][2] = {};
  bool                mReturned = false;
};

bool
Machine::Check (uc_err Error, const char *What)
{
  if (Error != UC_ERR_OK && Failure.empty ()) {
    Failure = std::string ("emulator: ") + What + ": " + uc_strerror (Error);
  }
  return Error == UC_ERR_OK;
}

void
Machine::Stop (const std::string &Reason)
{
  if (Failure.empty ()) {
    Failure = Reason;
  }
  uc_emu_stop (mUc);
}

// The instruction now running, as image offset and bytes.
std::string
Machine::Where () const
{
  uint8_t      Bytes[15] = {};
  std::string  Text      = mInstruction >= mBase && mInstruction < mBase + mImage.SizeOfImage
                             ? "the instruction at image+" + Hex (mInstruction - mBase)
                             : "the instruction at " + Hex (mInstruction);

  size_t  Length = std::min<size_t>(mInstructionSize, sizeof (Bytes));
  if (Length == 0) {
    return Text;
  }
  uc_mem_read (mUc, mInstruction, Bytes, Length);
  Text += " (";
  for (size_t Index = 0; Index < Length; Index++) {
    char  Byte[4];
    std::snprintf (Byte, sizeof (Byte), Index == 0 ? "%02x" : " %02x", Bytes[Index]);
    Text += Byte;
  }
  return Text + ")";
}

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

void
Machine::Allow (uint64_t Start, uint64_t Size, bool Writable, const std::string &Name)
{
  if (Size != 0) {
    mRegions.push_back ({ Start, Start + Size, Writable, Name });
  }
}

bool
Machine::Load ()
{
  const std::vector<uint8_t>  Layout = mImage.Layout (mBase);

  for (const PeSection &Section : mImage.Sections) {
    if (Section.VirtualSize == 0) {
      continue;
    }
    const uint64_t  Start = mBase + Section.VirtualAddress;
    const uint64_t  Size  = PageUp (Section.VirtualSize);
    uint32_t        Perms = (Section.Readable ? UC_PROT_READ : 0) | (Section.Writable ? UC_PROT_WRITE : 0) |
                            (Section.Executable ? UC_PROT_EXEC : 0);

    // Unicorn fetches need read permission too; the region list below still
    // refuses data reads of a section that is not readable.
    if (!Check (uc_mem_map (mUc, Start, Size, Perms | (Section.Executable ? UC_PROT_READ : 0)), "map section") ||
        !Check (uc_mem_write (mUc, Start, &Layout[Section.VirtualAddress],
                              std::min<uint64_t>(Size, Layout.size () - Section.VirtualAddress)), "write section")) {
      return false;
    }
    if (Section.Readable) {
      Allow (Start, Section.VirtualSize, Section.Writable, "section " + Section.Name);
    }
  }

  return true;
}

void
Machine::BuildTables ()
{
  EFI_SYSTEM_TABLE                 System{};
  EFI_BOOT_SERVICES                Boot{};
  EFI_RUNTIME_SERVICES             Runtime{};
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL  Console{};

  // Every slot points at a firmware entry, so that a call through a slot the
  // tool should not use is caught by name instead of crashing.
  auto  Fill = [](void *Table, size_t Size) {
    auto  *Slots = static_cast<uint64_t *>(Table);
    for (size_t Index = 0; Index < Size / sizeof (uint64_t); Index++) {
      Slots[Index] = StubUnexpected;
    }
  };
  Fill (&Boot, sizeof (Boot));
  Fill (&Console, sizeof (Console));
  Boot.Hdr           = {};
  Boot.AllocatePool  = reinterpret_cast<EFI_ALLOCATE_POOL>(StubAllocatePool);
  Boot.FreePool      = reinterpret_cast<EFI_FREE_POOL>(StubFreePool);
  Console.OutputString = reinterpret_cast<EFI_TEXT_STRING>(StubOutputString);

  // Which tables exist follows the host tables the scenario prepared.
  const EFI_SYSTEM_TABLE  &Host = mFirmware.SystemTable;
  auto  Present = [](const void *Pointer, uint64_t Address) { return Pointer != nullptr ? Address : 0; };
  System.ConOut          = reinterpret_cast<EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *>(Present (Host.ConOut, kConOut));
  System.StdErr          = reinterpret_cast<EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *>(Present (Host.StdErr, kStdErr));
  System.BootServices    = reinterpret_cast<EFI_BOOT_SERVICES *>(Present (Host.BootServices, kBootServices));
  System.RuntimeServices = reinterpret_cast<EFI_RUNTIME_SERVICES *>(Present (Host.RuntimeServices, kRuntimeTable));

  uc_mem_write (mUc, kSystemTable, &System, sizeof (System));
  uc_mem_write (mUc, kBootServices, &Boot, sizeof (Boot));
  uc_mem_write (mUc, kRuntimeTable, &Runtime, sizeof (Runtime));
  uc_mem_write (mUc, kConOut, &Console, sizeof (Console));
  uc_mem_write (mUc, kStdErr, &Console, sizeof (Console));
  Allow (kSystemTable, sizeof (System), false, "system table");
  Allow (kBootServices, sizeof (Boot), false, "boot services table");
  Allow (kRuntimeTable, sizeof (Runtime), false, "runtime services table");
  Allow (kConOut, sizeof (Console), false, "ConOut protocol");
  Allow (kStdErr, sizeof (Console), false, "StdErr protocol");
}

EFI_STATUS
Machine::Run (bool NoImageHandle, bool NoSystemTable)
{
  if (!Check (uc_open (UC_ARCH_X86, UC_MODE_64, &mUc), "open")) {
    return EFI_LOAD_ERROR;
  }

  // Firmware memory: the tables read-only, the stubs executable only so that
  // they can be caught, the stack read-write.
  std::vector<uint8_t>  Halt (kPage, 0xF4);
  if (!Load () ||
      !Check (uc_mem_map (mUc, kTablesBase, kPage, UC_PROT_READ), "map tables") ||
      !Check (uc_mem_map (mUc, kStubsBase, kPage, UC_PROT_READ | UC_PROT_EXEC), "map stubs") ||
      !Check (uc_mem_write (mUc, kStubsBase, Halt.data (), Halt.size ()), "write stubs") ||
      !Check (uc_mem_map (mUc, kStackBottom, kStackSize, UC_PROT_READ | UC_PROT_WRITE), "map stack")) {
    return EFI_LOAD_ERROR;
  }
  BuildTables ();
  Allow (kGeneralControlAddress, 4, true, "general control register");

  // The general control register's page reaches the chipset; nothing else
  // on it exists.
  uc_hook  Hook;
  Check (uc_mmio_map (mUc, kRegisterPage, kPage,
                      [](uc_engine *, uint64_t Offset, unsigned Size, void *Self) {
                        return static_cast<Machine *>(Self)->OnRegisterRead (Offset, Size);
                      }, this,
                      [](uc_engine *, uint64_t Offset, unsigned Size, uint64_t Value, void *Self) {
                        static_cast<Machine *>(Self)->OnRegisterWrite (Offset, Size, Value);
                      }, this), "map register");

  Check (uc_hook_add (mUc, &Hook, UC_HOOK_CODE,
                      reinterpret_cast<void *>(+[](uc_engine *, uint64_t Address, uint32_t Size, void *Self) {
                        static_cast<Machine *>(Self)->OnCode (Address, Size);
                      }), this, 1, 0), "code hook");
  Check (uc_hook_add (mUc, &Hook, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE,
                      reinterpret_cast<void *>(+[](uc_engine *, uc_mem_type Type, uint64_t Address, int Size, int64_t, void *Self) {
                        static_cast<Machine *>(Self)->OnMemory (Type, Address, Size);
                      }), this, 1, 0), "memory hook");
  Check (uc_hook_add (mUc, &Hook, UC_HOOK_MEM_INVALID,
                      reinterpret_cast<void *>(+[](uc_engine *, uc_mem_type Type, uint64_t Address, int Size, int64_t, void *Self) {
                        return static_cast<Machine *>(Self)->OnInvalid (Type, Address, Size);
                      }), this, 1, 0), "invalid memory hook");
  Check (uc_hook_add (mUc, &Hook, UC_HOOK_INSN,
                      reinterpret_cast<void *>(+[](uc_engine *, uint32_t Port, int Size, void *Self) {
                        return static_cast<Machine *>(Self)->OnIn (Port, Size);
                      }), this, 1, 0, UC_X86_INS_IN), "in hook");
  Check (uc_hook_add (mUc, &Hook, UC_HOOK_INSN,
                      reinterpret_cast<void *>(+[](uc_engine *, uint32_t Port, int Size, uint32_t Value, void *Self) {
                        static_cast<Machine *>(Self)->OnOut (Port, Size, Value);
                      }), this, 1, 0, UC_X86_INS_OUT), "out hook");

  // Pool buffers come from this machine's memory while it runs.
  mFirmware.Memory.Reserve = [this](UINTN Size) -> uint64_t {
    if (Size == 0 || Size > kPoolStride || mNextPool >= kImageHandle) {
      return 0;
    }
    uint64_t  Address = mNextPool;
    mNextPool += kPoolStride;
    if (!Check (uc_mem_map (mUc, Address, PageUp (Size), UC_PROT_READ | UC_PROT_WRITE), "map pool")) {
      return 0;
    }
    mPool[Address] = Size;
    return Address;
  };
  mFirmware.Memory.Release = [this](uint64_t Address) {
    auto  Buffer = mPool.find (Address);
    if (Buffer != mPool.end ()) {
      uc_mem_unmap (mUc, Address, PageUp (Buffer->second));
      mPool.erase (Buffer);
    }
  };

  // Entered as firmware calls an image: aligned stack less the return
  // address, home space above it, callee-saved registers holding values the
  // image must give back.
  mEntryRsp = kStackTop - 0x40 - 8;
  const uint64_t  Return = StubReturn;
  uc_mem_write (mUc, mEntryRsp, &Return, sizeof (Return));
  for (size_t Index = 0; Index < kCalleeSavedCount; Index++) {
    mSaved[Index] = 0x5A5A000000000000ull | (Index + 1) * 0x01010101ull;
    SetReg (kCalleeSaved[Index], mSaved[Index]);
  }
  for (size_t Index = 0; Index < kCalleeSavedXmmCount; Index++) {
    mSavedXmm[Index][0] = 0xA5A5000000000000ull | (Index + 6);
    mSavedXmm[Index][1] = 0x5AA5000000000000ull | (Index + 6);
    uc_reg_write (mUc, kCalleeSavedXmm[Index], mSavedXmm[Index]);
  }
  SetReg (UC_X86_REG_RSP, mEntryRsp);
  SetReg (UC_X86_REG_RCX, NoImageHandle ? 0 : kImageHandle);
  SetReg (UC_X86_REG_RDX, NoSystemTable ? 0 : kSystemTable);
  mRspAtStart = mEntryRsp;

  const uint64_t  Entry = mBase + mImage.EntryPoint;
  uc_err          Error = uc_emu_start (mUc, Entry, 0, 0, kMaxInstructions);
  if (Failure.empty () && Error != UC_ERR_OK) {
    Failure = std::string ("emulator stopped at ") + Where () + ": " + uc_strerror (Error);
  }
  if (Failure.empty () && !mReturned) {
    Failure = "the image did not return within " + std::to_string (kMaxInstructions) + " instructions";
  }

  StackBytes = mEntryRsp + 8 - mLowestStack;
  return Reg (UC_X86_REG_RAX);
}

void
Machine::OnCode (uint64_t Address, uint32_t Size)
{
  // Accesses below the stack pointer are fine only if the instruction that
  // made them moved the pointer down over them (push, call).
  const uint64_t  Rsp = Reg (UC_X86_REG_RSP);
  for (const auto &Access : mBelowStack) {
    if (Access.first < Rsp) {
      return Stop (Access.second);
    }
  }
  mBelowStack.clear ();

  mInstruction     = Address;
  mInstructionSize = Size;
  mRspAtStart      = Rsp;
  if (Address >= kStubsBase && Address < kStubsBase + kPage) {
    return OnFirmwareCall (Address);
  }

  Instructions++;
  uint8_t  Bytes[16] = {};
  uc_mem_read (mUc, Address, Bytes, std::min<uint32_t>(Size, sizeof (Bytes)));
  const char  *Forbidden = ForbiddenInstruction (Bytes, std::min<size_t>(Size, sizeof (Bytes)));
  if (Forbidden != nullptr) {
    Stop (Where () + " is forbidden: " + Forbidden);
  }
}

void
Machine::OnFirmwareCall (uint64_t Stub)
{
  const uint64_t  Rsp = Reg (UC_X86_REG_RSP);
  uint64_t        ReturnAddress = 0;

  uc_mem_read (mUc, Rsp, &ReturnAddress, sizeof (ReturnAddress));

  if (Stub == StubReturn) {
    mReturned = true;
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
      uc_reg_read (mUc, kCalleeSavedXmm[Index], Value);
      if (Value[0] != mSavedXmm[Index][0] || Value[1] != mSavedXmm[Index][1]) {
        return Stop ("the entry point returned without preserving xmm" + std::to_string (Index + 6));
      }
    }
    return (void) uc_emu_stop (mUc);
  }

  static const char *const  kNames[] = { "", "OutputString", "AllocatePool", "FreePool", "an unexpected firmware service" };
  const char               *Name     = kNames[Stub - kStubsBase < StubEnd - kStubsBase ? Stub - kStubsBase : 0];
  mInstruction     = ReturnAddress;    // name the caller in any complaint
  mInstructionSize = 0;
  if (Stub >= StubEnd || Stub == StubUnexpected) {
    return Stop ("the image called " + std::string (Name) + " (" + Hex (Stub) + ") from return address " + Hex (ReturnAddress));
  }
  if ((Rsp + 8) % 16 != 0) {
    return Stop (std::string ("call to ") + Name + " with a misaligned stack (rsp " + Hex (Rsp) + ") from " + Where ());
  }

  const uint64_t  Arg1 = Reg (UC_X86_REG_RCX), Arg2 = Reg (UC_X86_REG_RDX), Arg3 = Reg (UC_X86_REG_R8);
  EFI_STATUS      Status = EFI_SUCCESS;
  switch (Stub) {
    case StubOutputString: {
      SimulatedConsole  *Console = Arg1 == kConOut ? &mFirmware.ConOut : Arg1 == kStdErr ? &mFirmware.StdErr : nullptr;
      if (Console == nullptr) {
        return Stop ("OutputString called with This " + Hex (Arg1) + ", which is no console, from " + Where ());
      }
      const std::u16string  Text = ReadString (Arg2);
      if (!Failure.empty ()) {
        return;
      }
      Status = Console->OutputString (Text);
      break;
    }
    case StubAllocatePool: {
      uint64_t  Buffer = 0;
      Status = mFirmware.AllocatePool (static_cast<EFI_MEMORY_TYPE>(Arg1 & 0xFFFFFFFF), Arg2, &Buffer);
      if (Status == EFI_SUCCESS) {
        bool  Writable = false;
        for (const Region &Allowed : mRegions) {
          Writable = Writable || (Allowed.Writable && Arg3 >= Allowed.Start && Arg3 + 8 <= Allowed.End);
        }
        if (!Writable && !(Arg3 >= Rsp + 8 && Arg3 + 8 <= kStackTop)) {
          return Stop ("AllocatePool given Buffer " + Hex (Arg3) + ", which the image may not write, from " + Where ());
        }
        uc_mem_write (mUc, Arg3, &Buffer, sizeof (Buffer));
      }
      break;
    }
    case StubFreePool:
      Status = mFirmware.FreePool (Arg1);
      break;
    default:
      break;
  }

  // Back to the caller as real firmware would leave things: status in rax,
  // the other volatile registers and the home space scribbled over.
  for (uc_x86_reg Register : kVolatile) {
    SetReg (Register, 0xDEADBEEFDEADBEEFull);
  }
  std::vector<uint8_t>  Scribble (32, 0xCC);
  uc_mem_write (mUc, Rsp + 8, Scribble.data (), Scribble.size ());
  SetReg (UC_X86_REG_RAX, Status);
  SetReg (UC_X86_REG_RSP, Rsp + 8);
  SetReg (UC_X86_REG_RIP, ReturnAddress);
}

// A CHAR16 string the image hands to the firmware: wholly inside memory the
// image may read.
std::u16string
Machine::ReadString (uint64_t Address)
{
  std::u16string  Text;

  for (uint64_t At = Address;; At += 2) {
    bool  Readable = false;
    for (const auto &Buffer : mPool) {
      Readable = Readable || (At >= Buffer.first && At + 2 <= Buffer.first + Buffer.second);
    }
    for (const Region &Allowed : mRegions) {
      Readable = Readable || (At >= Allowed.Start && At + 2 <= Allowed.End);
    }
    Readable = Readable || (At >= Reg (UC_X86_REG_RSP) && At + 2 <= kStackTop);
    if (!Readable) {
      Stop ("OutputString given a string that runs out of readable memory at " + Hex (At) + ", from " + Where ());
      return Text;
    }

    char16_t  Character = 0;
    uc_mem_read (mUc, At, &Character, sizeof (Character));
    if (Character == 0) {
      return Text;
    }
    Text += Character;
  }
}

void
Machine::OnMemory (uc_mem_type Type, uint64_t Address, int Size)
{
  const bool      Write = Type == UC_MEM_WRITE;
  const uint64_t  End   = Address + static_cast<uint64_t>(Size);
  const char     *Verb  = Write ? "write of " : "read of ";

  if (Address >= kStackBottom && End <= kStackTop) {
    mLowestStack = std::min (mLowestStack, Address);
    if (Address < mRspAtStart) {
      mBelowStack.emplace_back (Address, Verb + std::to_string (Size) + " bytes at " + Hex (Address) +
                                           ", below the stack pointer " + Hex (mRspAtStart) + ", by " + Where ());
    }
    return;
  }
  if (Address >= kRegisterPage && End <= kRegisterPage + kPage) {
    return;    // judged by the register's own callbacks
  }
  for (const auto &Buffer : mPool) {
    if (Address >= Buffer.first && End <= Buffer.first + Buffer.second) {
      return;
    }
  }
  for (const Region &Allowed : mRegions) {
    if (Address >= Allowed.Start && End <= Allowed.End) {
      if (Write && !Allowed.Writable) {
        return Stop ("write of " + std::to_string (Size) + " bytes to the read-only " + Allowed.Name + " at " +
                     Hex (Address) + " by " + Where ());
      }
      return;
    }
  }

  Stop (Verb + std::to_string (Size) + " bytes at " + Hex (Address) + ", outside the image's sections, its stack, "
        "the firmware tables and live pool buffers, by " + Where ());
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
  Stop (std::string (What) + " (" + std::to_string (Size) + " bytes at " + Hex (Address) + ") by " + Where ());
  return false;
}

uint32_t
Machine::OnIn (uint32_t Port, int Size)
{
  if (Size != 1 || Port < kFirstRtcPort || Port > kLastRtcPort) {
    Stop ("in of " + std::to_string (Size) + " bytes from port " + Hex (Port) + " by " + Where () +
          ": only byte reads of ports 0x70 to 0x73 are expected");
    return 0xFF;
  }
  return mChipset.IoRead8 (Port);
}

void
Machine::OnOut (uint32_t Port, int Size, uint32_t Value)
{
  if (Size != 1 || Port < kFirstRtcPort || Port > kLastRtcPort) {
    return Stop ("out of " + std::to_string (Size) + " bytes to port " + Hex (Port) + " by " + Where () +
                 ": only byte writes of ports 0x70 to 0x73 are expected");
  }
  mChipset.IoWrite8 (Port, static_cast<uint8_t>(Value));
}

bool
Machine::RegisterAccess (uint64_t Offset, unsigned Size, const char *What)
{
  if (kRegisterPage + Offset == kGeneralControlAddress && Size == 4) {
    return true;
  }
  Stop (std::string (What) + " of " + std::to_string (Size) + " bytes at " + Hex (kRegisterPage + Offset) + " by " +
        Where () + ": only 32-bit accesses to the general control register at " + Hex (kGeneralControlAddress) +
        " are expected");
  return false;
}

uint64_t
Machine::OnRegisterRead (uint64_t Offset, unsigned Size)
{
  return RegisterAccess (Offset, Size, "read") ? mChipset.MmioRead32 (kGeneralControlAddress) : 0xFFFFFFFF;
}

void
Machine::OnRegisterWrite (uint64_t Offset, unsigned Size, uint64_t Value)
{
  if (RegisterAccess (Offset, Size, "write")) {
    mChipset.MmioWrite32 (kGeneralControlAddress, static_cast<uint32_t>(Value));
  }
}

}  // namespace

ImageRun
RunImage (const PeFile &Image, const Scenario &Case)
{
  SimulatedChipset         Chipset;
  SimulatedFirmware        Firmware;
  std::vector<EFI_STATUS>  Status;
  ImageRun                 Run;

  Prepare (Case, Chipset, Firmware);
  for (int Index = 0; Index < Case.Runs && Run.Failure.empty (); Index++) {
    Machine  Emulated (Image, Chipset, Firmware);    // a fresh load each time
    Status.push_back (Emulated.Run (Case.Firmware.NoImageHandle, Case.Firmware.NoSystemTable));
    Run.Failure       = Emulated.Failure;
    Run.Instructions += Emulated.Instructions;
    Run.StackBytes    = std::max (Run.StackBytes, Emulated.StackBytes);
  }

  Run.Result = Observe (Status, Chipset, Firmware);
  return Run;
}
