#include <gtest/gtest.h>

#include <string>

#include "Library/DebugLib.h"
#include "Library/UefiBootServicesTableLib.h"
#include "Library/UefiRuntimeServicesTableLib.h"
#include "Library/SupportLibrary.h"
#include "Simulation/Scenarios.h"

namespace {

// "ASSERT <source path as compiled>(<line>): <expression>" and CR LF.
std::string
AssertionPattern (const std::string &File, const std::string &Expression)
{
  return "ASSERT " + File + "\\(\\d+\\): " + EscapePattern (Expression) + "\r\n";
}

class DiagnosticsTest : public ::testing::Test {
protected:
  SimulatedFirmware  Firmware;

  void SetUp () override { ResetSupportLibraryGlobals (); }
  void TearDown () override { ResetSupportLibraryGlobals (); }

  void Construct (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable)
  {
    ProcessSupportLibraryConstructors (ImageHandle, SystemTable);
  }
};

TEST_F (DiagnosticsTest, ConstructorsRecordTablesSilently)
{
  Construct (Firmware.ImageHandle (), &Firmware.SystemTable);

  EXPECT_EQ (gImageHandle, Firmware.ImageHandle ());
  EXPECT_EQ (gST, &Firmware.SystemTable);
  EXPECT_EQ (gBS, &Firmware.BootServices);
  EXPECT_EQ (gRT, &Firmware.RuntimeServices);
  EXPECT_EQ (Firmware.StdErr.Ascii (), "");
}

// Each missing table is reported with its own assertion, in constructor
// order, and the run goes on. The image handle is checked before the system
// table is recorded, so there is no console yet to report a null handle on.
TEST_F (DiagnosticsTest, ConstructorsReportMissingTables)
{
  Firmware.SystemTable.BootServices    = nullptr;
  Firmware.SystemTable.RuntimeServices = nullptr;

  Construct (nullptr, &Firmware.SystemTable);

  EXPECT_TRUE (MatchesPattern (Firmware.StdErr.Ascii (),
                              AssertionPattern ("Library/UefiBootServicesTableLib.cpp", "gBS != ((void *) 0)") +
                              AssertionPattern ("Library/UefiRuntimeServicesTableLib.cpp", "gRT != ((void *) 0)")))
    << Firmware.StdErr.Ascii ();
}

// With no system table there is nowhere to report to, and nothing is read
// through the missing pointer.
TEST_F (DiagnosticsTest, NoSystemTableIsSurvivedSilently)
{
  Construct (Firmware.ImageHandle (), nullptr);

  EXPECT_EQ (gST, nullptr);
  EXPECT_EQ (gBS, nullptr);
  EXPECT_EQ (gRT, nullptr);
  EXPECT_EQ (Firmware.StdErr.Calls, 0);
}

TEST_F (DiagnosticsTest, NoStdErrDropsDiagnostics)
{
  Firmware.SystemTable.StdErr = nullptr;
  Construct (nullptr, &Firmware.SystemTable);

  ASSERT (FALSE);
  DEBUG ((DEBUG_ERROR, "dropped\n"));

  EXPECT_EQ (Firmware.StdErr.Calls + Firmware.ConOut.Calls, 0);
}

TEST_F (DiagnosticsTest, OnlyErrorLevelMessagesAreShown)
{
  Construct (Firmware.ImageHandle (), &Firmware.SystemTable);

  DEBUG ((0x00000040, "info %d\n", 1));
  DEBUG ((DEBUG_ERROR, "error %d\n", 2));
  DEBUG ((DEBUG_ERROR | 0x40, "mixed %a\n", "3"));

  EXPECT_EQ (Firmware.StdErr.Ascii (), "error 2\r\nmixed 3\r\n");
  EXPECT_EQ (Firmware.ConOut.Calls, 0);
}

// Asserts on its argument, then goes on: what it returns shows that the
// code after the assertion ran.
int
AssertThenIncrement (int Value)
{
  ASSERT (Value == 0);
  return Value + 1;
}

// Diagnostics never halt: a failed assertion prints its line and the code
// after it runs; a rejected StdErr write is not retried or escalated.
TEST_F (DiagnosticsTest, FailedAssertionReturnsToCaller)
{
  Construct (Firmware.ImageHandle (), &Firmware.SystemTable);

  EXPECT_EQ (AssertThenIncrement (41), 42);
  EXPECT_TRUE (MatchesPattern (Firmware.StdErr.Ascii (), AssertionPattern (".*Test/DiagnosticsTests\\.cpp", "Value == 0")))
    << Firmware.StdErr.Ascii ();
  EXPECT_EQ (Firmware.ConOut.Calls, 0);

  Firmware.Faults.StdErrResult = EFI_DEVICE_ERROR;
  Firmware.StdErr.Calls        = 0;
  EXPECT_EQ (AssertThenIncrement (1), 2);
  EXPECT_EQ (Firmware.StdErr.Calls, 1);
}

}  // namespace
