// Minimal UEFI definitions for this application: base types, status codes and
// the few tables it touches. Written from the UEFI specification; layouts are
// pinned by static_asserts so the host build and the image agree with firmware.
#ifndef UEFI_H_
#define UEFI_H_

typedef unsigned char      UINT8;
typedef unsigned short     UINT16;
typedef unsigned int       UINT32;
// The base type asserts below stop the build on any target where one of these has another width.
typedef unsigned long long UINT64;   // never `long`: 32 bits on the PE/COFF target
typedef int                INT32;
typedef long long          INT64;
// Fixed at 64 bits, so the pointer-size assert below rejects a 32-bit build.
typedef UINT64             UINTN;
typedef INT64              INTN;
typedef unsigned char      BOOLEAN;
typedef char               CHAR8;
typedef char16_t           CHAR16;   // UCS-2 console text
typedef void               VOID;

// The top bit marks an error and the remaining bits hold the code, so zero is plain success.
typedef UINTN EFI_STATUS;
typedef VOID  *EFI_HANDLE;

static_assert (sizeof (UINT8) == 1 && sizeof (UINT16) == 2, "base type sizes");
static_assert (sizeof (UINT32) == 4 && sizeof (UINT64) == 8, "base type sizes");
static_assert (sizeof (UINTN) == sizeof (VOID *), "UINTN is pointer sized on x64");
static_assert (sizeof (CHAR16) == 2, "CHAR16 is UCS-2");

// One byte wide like the firmware's own; any nonzero BOOLEAN counts as true, so test against FALSE
// or zero rather than against TRUE.
#define TRUE   ((BOOLEAN) 1)
#define FALSE  ((BOOLEAN) 0)

// Spelled as the firmware libraries spell it, so assertion texts read
// "Ptr != ((void *) 0)". Only compared against; assignments use nullptr.
#undef  NULL
#define NULL  ((void *) 0)

// Firmware-facing functions use the Microsoft x64 convention in both builds.
#define EFIAPI  __attribute__ ((ms_abi))

#define IN
#define OUT
#define OPTIONAL

// Elements of an array, counted by the compiler: a table's count is read off
// the table, never kept beside it by hand.
template <typename T, UINTN Count>
constexpr UINTN
ArrayCount (const T (&)[Count])
{
  // Count is deduced from an array reference, so passing a pointer fails to compile instead of
  // yielding a wrong count.
  return Count;
}

// Variable arguments of our own (non-EFIAPI) functions: the compiler's native
// convention on either target.
typedef __builtin_va_list VA_LIST;
// Parameter must be the last named parameter, and each start needs its VA_END in the same
// function.
#define VA_START(Marker, Parameter)  __builtin_va_start (Marker, Parameter)
// TYPE must be the promoted type: a CHAR8 or CHAR16 argument arrives as an int and has to be
// fetched as one.
#define VA_ARG(Marker, TYPE)         __builtin_va_arg (Marker, TYPE)
#define VA_END(Marker)               __builtin_va_end (Marker)
// The copy is walked independently of Start and needs a VA_END of its own.
#define VA_COPY(Dest, Start)         __builtin_va_copy (Dest, Start)

//
// Status codes
//
#define MAX_BIT            0x8000000000000000ULL
// Sets the top bit beside the code: ENCODE_ERROR (2) is 0x8000000000000002.
#define ENCODE_ERROR(Code)    ((EFI_STATUS) (MAX_BIT | (Code)))
// Leaves the top bit clear, so EFI_ERROR is false for a warning and callers that test only that
// carry on as after success.
#define ENCODE_WARNING(Code)  ((EFI_STATUS) (Code))
// Reads the top bit as a sign: 0x800000000000000E (not found) is negative and so an error, while
// warning 4 and success 0 are not.
#define EFI_ERROR(Status)     (((INTN) (EFI_STATUS) (Status)) < 0)

#define EFI_SUCCESS                0ULL
#define EFI_LOAD_ERROR             ENCODE_ERROR (1)
#define EFI_INVALID_PARAMETER      ENCODE_ERROR (2)
#define EFI_UNSUPPORTED            ENCODE_ERROR (3)
#define EFI_BAD_BUFFER_SIZE        ENCODE_ERROR (4)
#define EFI_BUFFER_TOO_SMALL       ENCODE_ERROR (5)
#define EFI_NOT_READY              ENCODE_ERROR (6)
#define EFI_DEVICE_ERROR           ENCODE_ERROR (7)
#define EFI_WRITE_PROTECTED        ENCODE_ERROR (8)
#define EFI_OUT_OF_RESOURCES       ENCODE_ERROR (9)
// The number is part of the firmware interface, so gaps such as 9 to 14 must stay; codes are not
// renumbered to close them.
#define EFI_NOT_FOUND              ENCODE_ERROR (14)
#define EFI_ACCESS_DENIED          ENCODE_ERROR (15)
#define EFI_NOT_STARTED            ENCODE_ERROR (19)
#define EFI_ABORTED                ENCODE_ERROR (21)
#define EFI_PROTOCOL_ERROR         ENCODE_ERROR (24)
#define EFI_SECURITY_VIOLATION     ENCODE_ERROR (26)
// StatusNames.h checks its error table against this: code 35 needs 36 places, because place 0 is
// kept empty.
#define EFI_HTTP_ERROR             ENCODE_ERROR (35)   // the last code UEFI defines

#define EFI_WARN_UNKNOWN_GLYPH     ENCODE_WARNING (1)
#define EFI_WARN_DELETE_FAILURE    ENCODE_WARNING (2)
#define EFI_WARN_WRITE_FAILURE     ENCODE_WARNING (3)
#define EFI_WARN_BUFFER_TOO_SMALL  ENCODE_WARNING (4)
// StatusNames.h checks its warning table against this: code 7 needs 8 names, the first being the
// one for success.
#define EFI_WARN_RESET_REQUIRED    ENCODE_WARNING (7)  // the last warning UEFI defines

//
// Tables
//
struct EFI_TABLE_HEADER {
  // Eight bytes and four times four make 24 with no padding, so the first pointer after a header
  // sits at offset 24 in each table below.
  UINT64  Signature;
  UINT32  Revision;
  UINT32  HeaderSize;
  UINT32  CRC32;
  UINT32  Reserved;
};

// Declared ahead because the function type below takes a pointer to the structure that in turn
// holds that function.
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;

// String carries no length, so it must be NUL-terminated.
typedef EFI_STATUS (EFIAPI *EFI_TEXT_STRING)(
  IN EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL  *This,
  IN CHAR16                           *String
  );

// Only OutputString is called; the other members keep the layout.
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
  // Unused services are plain pointers of the same size as a function pointer; removing one would
  // shift each slot after it.
  VOID             *Reset;
  EFI_TEXT_STRING  OutputString;
  VOID             *TestString;
  VOID             *QueryMode;
  VOID             *SetMode;
  VOID             *SetAttribute;
  VOID             *ClearScreen;
  VOID             *SetCursorPosition;
  VOID             *EnableCursor;
  VOID             *Mode;
};

// Values count up from 0, so EfiBootServicesData is 4. The order is the firmware's numbering, and
// a new type may only be added at its specified place.
enum EFI_MEMORY_TYPE {
  EfiReservedMemoryType,
  EfiLoaderCode,
  EfiLoaderData,
  EfiBootServicesCode,
  EfiBootServicesData
};

// Size is in bytes. The buffer comes back through the last argument and is meaningful only when
// the status is not an error.
typedef EFI_STATUS (EFIAPI *EFI_ALLOCATE_POOL)(
  IN  EFI_MEMORY_TYPE  PoolType,
  IN  UINTN            Size,
  OUT VOID             **Buffer
  );

typedef EFI_STATUS (EFIAPI *EFI_FREE_POOL)(
  IN VOID  *Buffer
  );

// The first three fields are little-endian integers and Data4 is bytes in order, so a Data1 of
// 0x5B1B31A1 lies in memory as A1 31 1B 5B.
struct EFI_GUID {
  UINT32  Data1;
  UINT16  Data2;
  UINT16  Data3;
  UINT8   Data4[8];
};

// A device path is a packed list of nodes, each starting with this header;
// the length is in bytes, node header included, stored little-endian.
struct EFI_DEVICE_PATH_PROTOCOL {
  // Made of bytes only, so its alignment is 1 and a node may start at an odd address within a
  // packed path.
  UINT8  Type;
  UINT8  SubType;
  // Low byte first: { 0x1A, 0x01 } is 0x011A, or 282 bytes.
  UINT8  Length[2];
};

// The type and the subtype of a file path happen to share the value 4; a node is one only when
// both fields match.
#define MEDIA_DEVICE_PATH         0x04
#define MEDIA_FILEPATH_DP         0x04
#define END_DEVICE_PATH_TYPE      0x7F
// This subtype closes the whole path; an end node with another subtype can close just one instance
// of a multi-instance path.
#define END_ENTIRE_DEVICE_PATH    0xFF

// Interface receives a pointer to the protocol installed on the handle, which the caller must not
// free.
typedef EFI_STATUS (EFIAPI *EFI_HANDLE_PROTOCOL)(
  IN  EFI_HANDLE  Handle,
  IN  EFI_GUID    *Protocol,
  OUT VOID        **Interface
  );

// With a null SourceBuffer the firmware reads the image from DevicePath. EFI_SECURITY_VIOLATION
// can still leave a valid ImageHandle, which then has to be unloaded.
typedef EFI_STATUS (EFIAPI *EFI_IMAGE_LOAD)(
  IN  BOOLEAN                   BootPolicy,
  IN  EFI_HANDLE                ParentImageHandle,
  IN  EFI_DEVICE_PATH_PROTOCOL  *DevicePath,
  IN  VOID                      *SourceBuffer,
  IN  UINTN                     SourceSize,
  OUT EFI_HANDLE                *ImageHandle
  );

// Returns once the started image exits, with that image's own status. ExitData, if set, is a pool
// buffer for the caller to free.
typedef EFI_STATUS (EFIAPI *EFI_IMAGE_START)(
  IN  EFI_HANDLE  ImageHandle,
  OUT UINTN       *ExitDataSize,
  OUT CHAR16      **ExitData
  );

typedef EFI_STATUS (EFIAPI *EFI_IMAGE_UNLOAD)(
  IN EFI_HANDLE  ImageHandle
  );

// Declared up to UnloadImage, the last service either application calls;
// the tool itself calls only AllocatePool and FreePool.
struct EFI_BOOT_SERVICES {
  // Slot offsets follow from the 24-byte header and 8 bytes a service: AllocatePool comes after
  // five others, at 24 + 5 * 8 = 64.
  EFI_TABLE_HEADER     Hdr;
  VOID                 *RaiseTPL;
  VOID                 *RestoreTPL;
  VOID                 *AllocatePages;
  VOID                 *FreePages;
  VOID                 *GetMemoryMap;
  EFI_ALLOCATE_POOL    AllocatePool;
  EFI_FREE_POOL        FreePool;
  VOID                 *CreateEvent;
  VOID                 *SetTimer;
  VOID                 *WaitForEvent;
  VOID                 *SignalEvent;
  VOID                 *CloseEvent;
  VOID                 *CheckEvent;
  VOID                 *InstallProtocolInterface;
  VOID                 *ReinstallProtocolInterface;
  VOID                 *UninstallProtocolInterface;
  // Sixteen services precede this one, giving 24 + 16 * 8 = 152 as asserted below.
  EFI_HANDLE_PROTOCOL  HandleProtocol;
  VOID                 *Reserved;
  VOID                 *RegisterProtocolNotify;
  VOID                 *LocateHandle;
  VOID                 *LocateDevicePath;
  VOID                 *InstallConfigurationTable;
  EFI_IMAGE_LOAD       LoadImage;
  EFI_IMAGE_START      StartImage;
  VOID                 *Exit;
  // The firmware's table goes on after this slot, so sizeof of this structure is not the real
  // table's size and must not be used to copy it.
  EFI_IMAGE_UNLOAD     UnloadImage;
};

// These are bits to be ORed together; all three give 7. Runtime access requires the boot service
// bit as well.
#define EFI_VARIABLE_NON_VOLATILE        0x00000001
#define EFI_VARIABLE_BOOTSERVICE_ACCESS  0x00000002
#define EFI_VARIABLE_RUNTIME_ACCESS      0x00000004

// DataSize holds the buffer's capacity in bytes on entry and the variable's size on return. If the
// buffer is too small, the call fails with EFI_BUFFER_TOO_SMALL and DataSize tells the size
// needed.
typedef EFI_STATUS (EFIAPI *EFI_GET_VARIABLE)(
  IN CHAR16      *VariableName,
  IN EFI_GUID    *VendorGuid,
  OUT UINT32     *Attributes OPTIONAL,
  IN OUT UINTN   *DataSize,
  OUT VOID       *Data OPTIONAL
  );

// A DataSize of 0 normally deletes the variable instead of storing an empty one.
typedef EFI_STATUS (EFIAPI *EFI_SET_VARIABLE)(
  IN CHAR16    *VariableName,
  IN EFI_GUID  *VendorGuid,
  IN UINT32    Attributes,
  IN UINTN     DataSize,
  IN VOID      *Data
  );

enum EFI_RESET_TYPE {
  EfiResetCold,
  EfiResetWarm,
  EfiResetShutdown
};

// Has no status to check, since a successful reset does not come back to the caller.
typedef VOID (EFIAPI *EFI_RESET_SYSTEM)(
  IN EFI_RESET_TYPE  ResetType,
  IN EFI_STATUS      ResetStatus,
  IN UINTN           DataSize,
  IN VOID            *ResetData
  );

// Declared up to ResetSystem; the tool only records the table.
struct EFI_RUNTIME_SERVICES {
  EFI_TABLE_HEADER  Hdr;
  VOID              *GetTime;
  VOID              *SetTime;
  VOID              *GetWakeupTime;
  VOID              *SetWakeupTime;
  VOID              *SetVirtualAddressMap;
  VOID              *ConvertPointer;
  // Six services precede it: 24 + 6 * 8 = 72.
  EFI_GET_VARIABLE  GetVariable;
  VOID              *GetNextVariableName;
  EFI_SET_VARIABLE  SetVariable;
  VOID              *GetNextHighMonotonicCount;
  EFI_RESET_SYSTEM  ResetSystem;
};

struct EFI_SYSTEM_TABLE {
  EFI_TABLE_HEADER                 Hdr;
  CHAR16                           *FirmwareVendor;
  // Four bytes of padding follow, so ConsoleInHandle starts at 40 and ConOut lands at 64.
  UINT32                           FirmwareRevision;
  EFI_HANDLE                       ConsoleInHandle;
  VOID                             *ConIn;
  EFI_HANDLE                       ConsoleOutHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL  *ConOut;
  EFI_HANDLE                       StandardErrorHandle;
  // May be null as far as this code is concerned: the debug library tests it before each write.
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL  *StdErr;
  EFI_RUNTIME_SERVICES             *RuntimeServices;
  // Valid only until ExitBootServices; pool allocation and freeing go through it.
  EFI_BOOT_SERVICES                *BootServices;
  UINTN                            NumberOfTableEntries;
  VOID                             *ConfigurationTable;
};

struct EFI_LOADED_IMAGE_PROTOCOL {
  // Padding after this field puts ParentHandle at 8, which leads to DeviceHandle at 24 and
  // FilePath at 32.
  UINT32                    Revision;
  EFI_HANDLE                ParentHandle;
  EFI_SYSTEM_TABLE          *SystemTable;
  EFI_HANDLE                DeviceHandle;
  // Names the file relative to DeviceHandle, without the device's own nodes, and may split the
  // name over several nodes.
  EFI_DEVICE_PATH_PROTOCOL  *FilePath;
  VOID                      *Reserved;
  // Counts bytes, not characters; the options are raw data that need not be terminated.
  UINT32                    LoadOptionsSize;
  VOID                      *LoadOptions;
  VOID                      *ImageBase;
  UINT64                    ImageSize;
  UINT32                    ImageCodeType;
  UINT32                    ImageDataType;
  VOID                      *Unload;
};

// A brace initializer, usable to initialize an EFI_GUID object but not as an expression whose
// address could be passed to HandleProtocol.
#define EFI_LOADED_IMAGE_PROTOCOL_GUID \
  { 0x5B1B31A1, 0x9562, 0x11D2, { 0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B } }
#define EFI_DEVICE_PATH_PROTOCOL_GUID \
  { 0x09576E91, 0x6D3F, 0x11D2, { 0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B } }

// A wrong offset would still compile and then call a different firmware service, so each slot in
// use is pinned here; extend the list when another placeholder becomes a typed member.
static_assert (sizeof (EFI_TABLE_HEADER) == 24, "EFI_TABLE_HEADER layout");
static_assert (__builtin_offsetof (EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle) == 24, "DeviceHandle slot");
static_assert (__builtin_offsetof (EFI_LOADED_IMAGE_PROTOCOL, FilePath) == 32, "FilePath slot");
static_assert (__builtin_offsetof (EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, OutputString) == 8, "OutputString slot");
static_assert (sizeof (EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL) == 80, "text output protocol layout");
// Passed by value to firmware, which expects 32 bits; a build option that shrinks enums would
// break the call.
static_assert (sizeof (EFI_MEMORY_TYPE) == 4, "EFI_MEMORY_TYPE is a 32-bit enum");
static_assert (__builtin_offsetof (EFI_BOOT_SERVICES, AllocatePool) == 64, "AllocatePool slot");
static_assert (__builtin_offsetof (EFI_BOOT_SERVICES, FreePool) == 72, "FreePool slot");
static_assert (__builtin_offsetof (EFI_BOOT_SERVICES, HandleProtocol) == 152, "HandleProtocol slot");
static_assert (__builtin_offsetof (EFI_BOOT_SERVICES, LoadImage) == 200, "LoadImage slot");
static_assert (__builtin_offsetof (EFI_BOOT_SERVICES, StartImage) == 208, "StartImage slot");
static_assert (__builtin_offsetof (EFI_BOOT_SERVICES, UnloadImage) == 224, "UnloadImage slot");
static_assert (__builtin_offsetof (EFI_RUNTIME_SERVICES, GetVariable) == 72, "GetVariable slot");
static_assert (__builtin_offsetof (EFI_RUNTIME_SERVICES, SetVariable) == 88, "SetVariable slot");
static_assert (__builtin_offsetof (EFI_RUNTIME_SERVICES, ResetSystem) == 104, "ResetSystem slot");
static_assert (sizeof (EFI_GUID) == 16, "EFI_GUID layout");
static_assert (sizeof (EFI_DEVICE_PATH_PROTOCOL) == 4, "device path node header");
static_assert (sizeof (EFI_RESET_TYPE) == 4, "EFI_RESET_TYPE is a 32-bit enum");
static_assert (__builtin_offsetof (EFI_SYSTEM_TABLE, FirmwareRevision) == 32, "system table layout");
static_assert (__builtin_offsetof (EFI_SYSTEM_TABLE, ConOut) == 64, "ConOut slot");
static_assert (__builtin_offsetof (EFI_SYSTEM_TABLE, StdErr) == 80, "StdErr slot");
static_assert (__builtin_offsetof (EFI_SYSTEM_TABLE, RuntimeServices) == 88, "RuntimeServices slot");
static_assert (__builtin_offsetof (EFI_SYSTEM_TABLE, BootServices) == 96, "BootServices slot");
static_assert (sizeof (EFI_SYSTEM_TABLE) == 120, "system table size");

#endif
