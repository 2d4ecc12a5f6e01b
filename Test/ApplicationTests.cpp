/*
 * Runs the image entry point against simulated firmware and checks the console text, the call
 * counts and the returned status for different setter results. A case puts its status into the
 * global fake setter, calls ModuleEntryPoint, then compares what both fakes recorded. The fake
 * setter and the support library globals outlive a test, so the fixture resets them.
 */
#include <gtest/gtest.h>

#include "FakeSetter.h"
#include "Library/UefiApplicationEntryPoint.h"
#include "Library/SupportLibrary.h"
#include "Simulation/SimulatedFirmware.h"

namespace {

struct MainCase {
  const char  *Name;
  EFI_STATUS  SetterResult;
  const char  *Console;
  // Equal to SetterResult in every row: the status is handed on unchanged, warnings included.
  EFI_STATUS  ImageResult;
};

// GoogleTest finds this overload by argument type and prints the name instead of the raw bytes.
void PrintTo (const MainCase &Case, std::ostream *Out) { *Out << Case.Name; }

class MainOutcomeTest : public ::testing::TestWithParam<MainCase> {
protected:
  void SetUp () override
  {
    ResetSupportLibraryGlobals ();
    // A fresh object zeroes Calls, which the exact count of 1 below depends on.
    gFakeSetter = FakeSetter ();
  }

  void TearDown () override { ResetSupportLibraryGlobals (); }
};

// From the image entry point: one line on the console, nothing on StdErr,
// the setter asked once for 0x55, and only EFI_SUCCESS counts as success.
TEST_P (MainOutcomeTest, ReportsSetterResultInOneLine)
{
  const MainCase      &Case = GetParam ();
  SimulatedFirmware  Firmware;

  gFakeSetter.Result = Case.SetterResult;

  EXPECT_EQ (ModuleEntryPoint (Firmware.ImageHandle (), &Firmware.SystemTable), Case.ImageResult);

  EXPECT_EQ (Firmware.ConOut.Ascii (), Case.Console);
  EXPECT_EQ (Firmware.ConOut.Calls, 1);
  EXPECT_EQ (Firmware.StdErr.Calls, 0);
  EXPECT_EQ (gFakeSetter.Calls, 1);
  EXPECT_EQ (gFakeSetter.Value, 0x55);
  EXPECT_TRUE (Firmware.Outstanding.empty ());
}

// The unnamed error is printed as 1234ABCD, without the error bit that ENCODE_ERROR adds, while
// the returned status keeps that bit.
INSTANTIATE_TEST_SUITE_P (
  SetterResults,
  MainOutcomeTest,
  ::testing::Values (
    MainCase{ "Success", EFI_SUCCESS,
             "Set update backup BIOS flag successfully\r\n", EFI_SUCCESS },
    MainCase{ "WarningIsFailure", EFI_WARN_WRITE_FAILURE,
             "Failed to set update backup BIOS flag Warning Write Failure\r\n", EFI_WARN_WRITE_FAILURE },
    MainCase{ "NamedError", EFI_DEVICE_ERROR,
             "Failed to set update backup BIOS flag Device Error\r\n", EFI_DEVICE_ERROR },
    MainCase{ "LastNamedError", EFI_PROTOCOL_ERROR,
             "Failed to set update backup BIOS flag Protocol Error\r\n", EFI_PROTOCOL_ERROR },
    MainCase{ "UnnamedError", ENCODE_ERROR (0x1234ABCD),
             "Failed to set update backup BIOS flag 1234ABCD\r\n", ENCODE_ERROR (0x1234ABCD) }),
  [](const ::testing::TestParamInfo<MainCase> &Info) { return std::string (Info.param.Name); });

}  // namespace
