// Minimal UEFI definitions for this application: base types, status codes and
// the few tables it touches. Written from the UEFI specification; layouts are
// pinned by static_asserts so the host build and the image agree with firmware.
#ifndef UEFI_H_
#define UEFI_H_

typedef unsigned char      UINT8;
typedef unsigned short     UINT16;
typedef unsigned int       UINT32;
typedef unsigned long long UINT64;   // never `long`: 32 bits on the PE/COFF target
typedef int                INT32;
typedef long long          INT64;
typedef UINT64             UINTN;
typedef INT64              INTN;
typedef unsigned char      BOOLEAN;
typedef char               CHAR8;
typedef char16_t           CHAR16;   // UCS-2 console text
typedef void               VOID;

typedef UINTN EFI_STATUS;
typedef VOID  *EFI_HANDLE;

static_assert (sizeof (UINT8) == 1 && sizeof (UINT16) == 2, "base type sizes");
static_assert (sizeof (UINT32) == 4 && sizeof (UINT64) == 8, "base type sizes");
static_assert (sizeof (UINTN) == sizeof (VOID *), "UINTN is pointer sized on x64");
static_assert (sizeof (CHAR16) == 2, "CHAR16 is UCS-2");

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

// Elements of an array, counted by the compiler: a table's count is read off
// the table, never kept beside it by hand.
template <typename T, UINTN Count>
constexpr UINTN
ArrayCount (const T (&)[Count])
{
  return Count;
}

// Variable arguments of our own (non-EFIAPI) functions: the compiler's native
// convention on either target.
typedef __builtin_va_list VA_LIST;
#define VA_START(Marker, Parameter)  __builtin_va_start (Marker, Parameter)
#define VA_ARG(Marker, TYPE)         __builtin_va_arg (Marker, TYPE)
#define VA_END(Marker)               __builtin_va_end (Marker)
#define VA_COPY(Dest, Start)         __builtin_va_copy (Dest, Start)

//
// Status codes
//
#define MAX_BIT            0x8000000000000000ULL
#define ENCODE_ERROR(Code)    ((EFI_STATUS) (MAX_BIT | (Code)))
#define ENCODE_WARNING(Code)  ((EFI_STATUS) (Code))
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
#define EFI_NOT_FOUND              ENCODE_ERROR (14)
#define EFI_ACCESS_DENIED          ENCODE_ERROR (15)
#define EFI_PROTOCOL_ERROR         ENCODE_ERROR (24)

#define EFI_WARN_UNKNOWN_GLYPH     ENCODE_WARNING (1)
#define EFI_WARN_DELETE_FAILURE    ENCODE_WARNING (2)
#define EFI_WARN_WRITE_FAILURE     ENCODE_WARNING (3)
#define EFI_WARN_BUFFER_TOO_SMALL  ENCODE_WARNING (4)

//
// Tables
//
struct EFI_TABLE_HEADER {
  UINT64  Signature;
  UINT32  Revision;
  UINT32  HeaderSize;
  UINT32  CRC32;
  UINT32  Reserved;
};

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;

typedef EFI_STATUS (EFIAPI *EFI_TEXT_STRING)(
  IN EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL  *This,
  IN CHAR16                           *String
  );

// Only OutputString is called; the other members keep the layout.
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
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

enum EFI_MEMORY_TYPE {
  EfiReservedMemoryType,
  EfiLoaderCode,
  EfiLoaderData,
  EfiBootServicesCode,
  EfiBootServicesData
};

typedef EFI_STATUS (EFIAPI *EFI_ALLOCATE_POOL)(
  IN  EFI_MEMORY_TYPE  PoolType,
  IN  UINTN            Size,
  OUT VOID             **Buffer
  );

typedef EFI_STATUS (EFIAPI *EFI_FREE_POOL)(
  IN VOID  *Buffer
  );

// Declared up to FreePool, the last service this application calls.
struct EFI_BOOT_SERVICES {
  EFI_TABLE_HEADER   Hdr;
  VOID               *RaiseTPL;
  VOID               *RestoreTPL;
  VOID               *AllocatePages;
  VOID               *FreePages;
  VOID               *GetMemoryMap;
  EFI_ALLOCATE_POOL  AllocatePool;
  EFI_FREE_POOL      FreePool;
};

// Only recorded, never called.
struct EFI_RUNTIME_SERVICES {
  EFI_TABLE_HEADER  Hdr;
};

struct EFI_SYSTEM_TABLE {
  EFI_TABLE_HEADER                 Hdr;
  CHAR16                           *FirmwareVendor;
  UINT32                           FirmwareRevision;
  EFI_HANDLE                       ConsoleInHandle;
  VOID                             *ConIn;
  EFI_HANDLE                       ConsoleOutHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL  *ConOut;
  EFI_HANDLE                       StandardErrorHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL  *StdErr;
  EFI_RUNTIME_SERVICES             *RuntimeServices;
  EFI_BOOT_SERVICES                *BootServices;
  UINTN                            NumberOfTableEntries;
  VOID                             *ConfigurationTable;
};

static_assert (sizeof (EFI_TABLE_HEADER) == 24, "EFI_TABLE_HEADER layout");
static_assert (__builtin_offsetof (EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, OutputString) == 8, "OutputString slot");
static_assert (sizeof (EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL) == 80, "text output protocol layout");
static_assert (sizeof (EFI_MEMORY_TYPE) == 4, "EFI_MEMORY_TYPE is a 32-bit enum");
static_assert (__builtin_offsetof (EFI_BOOT_SERVICES, AllocatePool) == 64, "AllocatePool slot");
static_assert (__builtin_offsetof (EFI_BOOT_SERVICES, FreePool) == 72, "FreePool slot");
static_assert (__builtin_offsetof (EFI_SYSTEM_TABLE, FirmwareRevision) == 32, "system table layout");
static_assert (__builtin_offsetof (EFI_SYSTEM_TABLE, ConOut) == 64, "ConOut slot");
static_assert (__builtin_offsetof (EFI_SYSTEM_TABLE, StdErr) == 80, "StdErr slot");
static_assert (__builtin_offsetof (EFI_SYSTEM_TABLE, RuntimeServices) == 88, "RuntimeServices slot");
static_assert (__builtin_offsetof (EFI_SYSTEM_TABLE, BootServices) == 96, "BootServices slot");
static_assert (sizeof (EFI_SYSTEM_TABLE) == 120, "system table size");

#endif
