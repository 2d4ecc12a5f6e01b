#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Simulation/DevicePathBytes.h"
#include "Simulation/HostRun.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::u16string
Wide (const char *Text)
{
  return std::u16string (Text, Text + std::strlen (Text));
}

// What the launcher must load: the tool's file in its own directory.
std::vector<uint8_t>
ToolBeside (const char16_t *OwnPath)
{
  const std::u16string           Own (OwnPath);
  const std::vector<uint8_t>     Device = SampleDevicePath ();
  const DevicePathBytes::Bytes   Prefix (Device.begin (), Device.end () - 4);
  return DevicePathBytes::Join ({ Prefix, DevicePathBytes::FileNode (Own.substr (0, Own.rfind (u'\\') + 1) + u"UpdateBackupBiosFlag.efi"),
                                  DevicePathBytes::EndNode () });
}

// Every scenario of the launcher's table. Armed, it consumes the armed
// variable before anything else, starts the tool at most once, records how
// far it got and resets with that status, whatever fails; not armed (or
// unable to disarm), it starts, records and resets nothing. It never touches
// the chipset, and leaves no image loaded and no pool buffer behind.
class LauncherScenarioTest : public ::testing::TestWithParam<Scenario> {};

TEST_P (LauncherScenarioTest, RunsTheToolAtMostOnceAndNeverStrandsTheMachine)
{
  const Scenario        &Case   = GetParam ();
  const FirmwareFaults  &Setup  = Case.Firmware;
  const Outcome         Result  = RunOnHost (Case);
  const std::u16string  Armed   = Wide (Contract::kArmedVariable);
  const std::u16string  Record  = Wide (Contract::kResultVariable);

  EXPECT_EQ (std::string (Result.ConOut.begin (), Result.ConOut.end ()), Case.Console);
  const std::string  Diagnostics (Result.StdErr.begin (), Result.StdErr.end ());
  EXPECT_TRUE (MatchesPattern (Diagnostics, Case.Diagnostics)) << Diagnostics;
  EXPECT_EQ (Result.Refused, "");
  EXPECT_TRUE (Result.Trace.empty ());
  EXPECT_EQ (Result.Cmos, SampleCmos ());
  EXPECT_LE (Result.Started, 1);
  EXPECT_FALSE (Result.ImageLeftLoaded);
  EXPECT_TRUE (Result.PoolLeft.empty ());
  EXPECT_EQ (Result.Unloaded, Setup.RefusedWithHandle ? 1 : 0);

  const bool  CanDisarm = Setup.Armed && !Setup.NoRuntimeServices &&
                          (Setup.FailingVariable == nullptr || Setup.FailingVariable != Armed);
  EXPECT_EQ (Result.Variables.count (Armed), Setup.Armed && !CanDisarm ? 1u : 0u);
  if (!CanDisarm) {
    EXPECT_TRUE (Result.Loaded.empty ());
    EXPECT_TRUE (Result.Resets.empty ());
    EXPECT_EQ (Result.Variables.count (Record), 0u);
    for (EFI_STATUS Status : Result.Status) {
      EXPECT_NE (Status, EFI_SUCCESS) << "the boot manager must go on to its next option";
    }
    return;
  }

  // The first run is the armed one; any later boot finds it disarmed.
  ASSERT_EQ (Result.Resets.size (), 1u);
  EXPECT_EQ (Result.Resets[0].Type, EfiResetCold);
  EXPECT_EQ (Result.Status.size (), static_cast<size_t>(Case.Runs - (Setup.ResetReturns ? 0 : 1)));
  if (Setup.ResetReturns) {
    EXPECT_EQ (Result.Status.front (), Result.Resets[0].Status);
  }
  for (size_t Run = Setup.ResetReturns ? 1 : 0; Run < Result.Status.size (); Run++) {
    EXPECT_EQ (Result.Status[Run], EFI_NOT_STARTED);
  }
  for (const auto &Path : Result.Loaded) {
    EXPECT_EQ (DevicePathBytes::Describe (Path), DevicePathBytes::Describe (ToolBeside (Setup.OwnPath)));
  }

  // What was recorded says how far it got, with the status it reset with.
  const bool  Recordable = Setup.FailingVariable == nullptr || Setup.FailingVariable != Record;
  ASSERT_EQ (Result.Variables.count (Record), Recordable ? 1u : 0u);
  if (Recordable) {
    const SimulatedVariable  &Recorded = Result.Variables.at (Record);
    ASSERT_EQ (Recorded.Data.size (), Contract::kResultBytes);
    uint64_t  Stage = 0, Status = 0;
    std::memcpy (&Stage, &Recorded.Data[0], 8);
    std::memcpy (&Status, &Recorded.Data[8], 8);
    EXPECT_EQ (Recorded.Attributes, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS);
    EXPECT_EQ (Stage, Result.Started == 1 ? Contract::kStageReturned : Contract::kStageNotStarted);
    EXPECT_EQ (Status, Result.Started == 1 ? Setup.ToolStatus : Result.Resets[0].Status);
    EXPECT_EQ (Status, Result.Resets[0].Status);
    if (Result.Started == 0) {
      EXPECT_NE (Status, EFI_SUCCESS);
    }
  }
}

INSTANTIATE_TEST_SUITE_P (Table, LauncherScenarioTest, ::testing::ValuesIn (gScenarios),
                          [](const ::testing::TestParamInfo<Scenario> &Info) { return std::string (Info.param.Name); });

// The healthy path: the armed variable goes before the tool starts, and the
// record is written before the reset.
TEST (Launcher, DisarmsBeforeStartingAndRecordsBeforeResetting)
{
  const Outcome  Result = RunOnHost (gScenarios.front ());

  ASSERT_EQ (Result.VariableWrites.size (), 2u);
  EXPECT_EQ (Result.VariableWrites[0].Name, Wide (Contract::kArmedVariable));
  EXPECT_TRUE (Result.VariableWrites[0].Data.empty ());
  EXPECT_EQ (Result.VariableWrites[1].Name, Wide (Contract::kResultVariable));
  EXPECT_EQ (Result.Started, 1);
  EXPECT_EQ (Result.Loaded.size (), 1u);
  EXPECT_EQ (Result.Resets, (std::vector<ResetRequest>{ { EfiResetCold, EFI_SUCCESS } }));
}

// The store keeps each variable's attributes, as UEFI says: a write or a
// deletion with other attributes is refused and changes nothing, a deletion
// with none goes by the name. The launcher's deletion of "armed" is held to
// this on the host and on the image alike.
TEST (SimulatedVariableStore, AVariableKeepsItsAttributes)
{
  constexpr UINT32  kKept     = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  constexpr UINT32  kVolatile = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  const std::u16string  Name = u"Example";
  SimulatedFirmware     Firmware;

  Firmware.VendorGuid = VendorGuid ();
  const SimulatedVariable  Stored = { kKept, { 1, 2 } };
  struct {
    const char  *Case;
    UINT32      Attributes;
    Bytes       Data;
    EFI_STATUS  Status;
    bool        Kept;
  } Cases[] = {
    { "rewritten with other attributes", kVolatile, { 3 }, EFI_INVALID_PARAMETER, true },
    { "deleted with other attributes", kVolatile, {}, EFI_INVALID_PARAMETER, true },
    { "deleted with its own", kKept, {}, EFI_SUCCESS, false },
    { "deleted with none", 0, {}, EFI_SUCCESS, false },
    { "rewritten with its own", kKept, { 3 }, EFI_SUCCESS, true },
  };

  for (const auto &Each : Cases) {
    Firmware.Variables[Name] = Stored;
    EXPECT_EQ (Firmware.SetVariable (Name, VendorGuid (), Each.Attributes, Each.Data), Each.Status) << Each.Case;
    EXPECT_EQ (Firmware.Variables.count (Name), Each.Kept ? 1u : 0u) << Each.Case;
    if (Each.Status != EFI_SUCCESS) {
      EXPECT_EQ (Firmware.Variables.at (Name), Stored) << Each.Case;
    }
  }
  Firmware.Variables.clear ();
  EXPECT_EQ (Firmware.SetVariable (Name, VendorGuid (), kKept, {}), EFI_NOT_FOUND);
}

}  // namespace
