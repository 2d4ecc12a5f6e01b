// Assertions and error-level debug messages on the standard-error console.
// Assertions report and return: this library never halts or breaks in.
#ifndef DEBUG_LIB_H_
#define DEBUG_LIB_H_

#include "Uefi.h"

#define DEBUG_ERROR  0x80000000U

// Longest diagnostic line, terminator included.
#define MAX_DEBUG_MESSAGE_LENGTH  0x100

BOOLEAN DebugAssertEnabled (void);
BOOLEAN DebugPrintEnabled (void);
VOID    DebugAssert (const CHAR8 *FileName, UINTN LineNumber, const CHAR8 *Description);
VOID    DebugPrint (UINTN ErrorLevel, const CHAR8 *Format, ...);

// Two levels, so that macros in the expression (NULL) are expanded in the
// reported text: "gST != ((void *) 0)".
#define DEBUG_ASSERT_REPORT(Expression)  DebugAssert (__FILE__, __LINE__, #Expression)

#define ASSERT(Expression)            \
  do {                                \
    if (DebugAssertEnabled ()) {      \
      if (!(Expression)) {            \
        DEBUG_ASSERT_REPORT (Expression);         \
      }                               \
    }                                 \
  } while (FALSE)

#define DEBUG_PRINT_CALL(Expression)  DebugPrint Expression

#define DEBUG(Expression)             \
  do {                                \
    if (DebugPrintEnabled ()) {       \
      DEBUG_PRINT_CALL (Expression);            \
    }                                 \
  } while (FALSE)

#define ASSERT_EFI_ERROR(StatusParameter)                                              \
  do {                                                                                 \
    if (DebugAssertEnabled ()) {                                                       \
      if (EFI_ERROR (StatusParameter)) {                                               \
        DEBUG ((DEBUG_ERROR, "\nASSERT_EFI_ERROR (Status = %r)\n", StatusParameter));  \
        DEBUG_ASSERT_REPORT (!EFI_ERROR (StatusParameter));                                        \
      }                                                                                \
    }                                                                                  \
  } while (FALSE)

#endif
