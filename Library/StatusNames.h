// The names of the UEFI status codes, for the firmware's formatter, the
// launcher's lines and the Linux command that reports a recorded status: one
// table, so that all say the same words for the same code.
#ifndef STATUS_NAMES_H_
#define STATUS_NAMES_H_

#include "Uefi.h"

namespace StatusNames {

// NUL-separated and indexed by code, so that the table needs no pointers (and
// so no relocations in the image). Each count is read off its table by the
// compiler.
constexpr CHAR8  mWarningNames[] =
  "Success\0"
  "Warning Unknown Glyph\0"
  "Warning Delete Failure\0"
  "Warning Write Failure\0"
  "Warning Buffer Too Small\0"
  "Warning Stale Data\0"
  "Warning File System\0"
  "Warning Reset Required";

constexpr CHAR8  mErrorNames[] =
  "\0"
  "Load Error\0"
  "Invalid Parameter\0"
  "Unsupported\0"
  "Bad Buffer Size\0"
  "Buffer Too Small\0"
  "Not Ready\0"
  "Device Error\0"
  "Write Protected\0"
  "Out of Resources\0"
  "Volume Corrupt\0"
  "Volume Full\0"
  "No Media\0"
  "Media changed\0"
  "Not Found\0"
  "Access Denied\0"
  "No Response\0"
  "No mapping\0"
  "Time out\0"
  "Not started\0"
  "Already started\0"
  "Aborted\0"
  "ICMP Error\0"
  "TFTP Error\0"
  "Protocol Error\0"
  "Incompatible Version\0"
  "Security Violation\0"
  "CRC Error\0"
  "End of Media\0"
  "\0"                                            // 29 and 30 are not assigned
  "\0"
  "End of File\0"
  "Invalid Language\0"
  "Compromised Data\0"
  "IP Address Conflict\0"
  "HTTP Error";

// Names in a NUL-separated table: one more than its separators.
template <UINTN Size>
constexpr UINTN
NameCount (const CHAR8 (&Names)[Size])
{
  UINTN  Count = 1;

  for (UINTN Index = 0; Index + 1 < Size; Index++) {
    Count += (Names[Index] == '\0') ? 1 : 0;
  }

  return Count;
}

constexpr UINTN  WARNING_NAME_COUNT = NameCount (mWarningNames);
constexpr UINTN  ERROR_NAME_COUNT   = NameCount (mErrorNames);
static_assert (WARNING_NAME_COUNT == EFI_WARN_RESET_REQUIRED + 1, "a name for success and every warning up to the last");
static_assert (ERROR_NAME_COUNT == (EFI_HTTP_ERROR & ~MAX_BIT) + 1, "a place for every error code up to the last");

constexpr const CHAR8 *
NthName (const CHAR8 *Names, UINTN Index)
{
  while (Index-- > 0) {
    while (*Names != '\0') {
      Names++;
    }

    Names++;
  }

  return Names;
}

}  // namespace StatusNames

// The name of a status, or NULL for one without a name. The formatter's %r
// names only the codes up to Protocol Error (and the warnings up to Buffer
// Too Small), as the tool's console line has always shown them: it passes
// those limits. Unnamed statuses show STATUS_UNNAMED_MASK's bits of it as 8
// hex digits.
constexpr const CHAR8 *
StatusName (EFI_STATUS Status, UINT64 LastWarning = StatusNames::WARNING_NAME_COUNT - 1,
            UINT64 LastError = StatusNames::ERROR_NAME_COUNT - 1)
{
  UINT64        Code = Status & ~MAX_BIT;
  const CHAR8  *Name = nullptr;

  if (!EFI_ERROR (Status) && Code <= LastWarning && Code < StatusNames::WARNING_NAME_COUNT) {
    Name = StatusNames::NthName (StatusNames::mWarningNames, Code);
  }

  if (EFI_ERROR (Status) && Code != 0 && Code <= LastError && Code < StatusNames::ERROR_NAME_COUNT) {
    Name = StatusNames::NthName (StatusNames::mErrorNames, Code);
  }

  return (Name != nullptr && *Name != '\0') ? Name : nullptr;
}

// Unnamed: the low 32 bits, so an error's top bit does not show.
#define STATUS_UNNAMED_MASK  0xFFFFFFFFULL

// What a status shows as: its name, or its 8 hex digits written into
// Digits. The launcher and the Linux command name from the whole table; the
// formatter's %r passes its limits, as for StatusName.
inline const CHAR8 *
StatusText (EFI_STATUS Status, CHAR8 (&Digits)[9], UINT64 LastWarning = StatusNames::WARNING_NAME_COUNT - 1,
            UINT64 LastError = StatusNames::ERROR_NAME_COUNT - 1)
{
  const CHAR8  *Name = StatusName (Status, LastWarning, LastError);

  if (Name != nullptr) {
    return Name;
  }
  for (UINTN Index = 0; Index < 8; Index++) {
    Digits[Index] = "0123456789ABCDEF"[((Status & STATUS_UNNAMED_MASK) >> (28 - 4 * Index)) & 0xF];
  }
  Digits[8] = '\0';
  return Digits;
}

#endif
