/*
 * Builds the world a scenario runs in, reads back what the runs left behind, and puts the
 * differences between two such results into words. Prepare has to come before the module's entry
 * point is called and Observe after the last run, because both work on the same chipset and
 * firmware objects. Differences then takes two Outcomes and needs neither object any more. Narrow
 * and Hex give the messages their readable form, and the launcher's table also uses Narrow for the
 * paths in its expected console lines.
 */
#include "Scenarios.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <regex>

#include "DevicePathBytes.h"

std::array<uint8_t, 256>
SampleCmos ()
{
  std::array<uint8_t, 256>  Cmos{};

  for (size_t Index = 0; Index < Cmos.size (); Index++) {
    // The cast keeps the low eight bits: index 37 gives 262, stored as 0x06. Since 7 is odd, the
    // 256 values are all distinct, so a write to the wrong byte shows up. 0x55 occurs once, at
    // index 0x9E.
    Cmos[Index] = static_cast<uint8_t>(Index * 7 + 3);
  }

  return Cmos;
}

std::vector<uint8_t>
SampleDevicePath ()
{
  // PciRoot(0)/Pci(0x1F,0x2)/Sata(0,0xFFFF,0): where an ESP could be.
  return DevicePathBytes::Join ({
    DevicePathBytes::Node (2, 1, { 0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0 }),
    DevicePathBytes::Node (1, 1, { 2, 0x1F }),
    DevicePathBytes::Node (3, 18, { 0, 0, 0xFF, 0xFF, 0, 0 }),
    DevicePathBytes::EndNode (),
  });
}

EFI_GUID
VendorGuid ()
{
  // "9abfb484-9e9f-4469-a725-490205d814e4": three fields, then bytes.
  const std::string  Text = Contract::kVendorGuid;
  // Reads Digits hex digits starting at character At. The substring ends before the next dash or
  // byte, so strtoull cannot run on into it.
  auto               Part = [&Text](size_t At, size_t Digits) {
    return std::strtoull (Text.substr (At, Digits).c_str (), nullptr, 16);
  };
  EFI_GUID  Guid{ static_cast<UINT32>(Part (0, 8)), static_cast<UINT16>(Part (9, 4)), static_cast<UINT16>(Part (14, 4)), {} };
  // Character offsets of the last eight bytes, two digits each. The step from 21 to 24 skips the
  // dash at 23; the bytes are taken in text order, so a725 becomes 0xA7, 0x25.
  const size_t  Bytes[8] = { 19, 21, 24, 26, 28, 30, 32, 34 };
  for (size_t Index = 0; Index < 8; Index++) {
    Guid.Data4[Index] = static_cast<UINT8>(Part (Bytes[Index], 2));
  }
  return Guid;
}

void
Prepare (const Scenario &Case, SimulatedChipset &Chipset, SimulatedFirmware &Firmware)
{
  // Assigning a new object also clears the trace, the recorded refusal and the hooks of an earlier
  // scenario. A caller must therefore set OnRefused after this call, as RunOnHost does.
  Chipset                = SimulatedChipset ();
  Chipset.Cmos           = SampleCmos ();
  Chipset.LowerIndex     = Case.Chipset.LowerIndex;
  Chipset.GeneralControl = Case.Chipset.GeneralControl;
  Chipset.IndexReadback  = Case.Chipset.IndexReadback;

  const FirmwareFaults  &Faults = Case.Firmware;
  Firmware.Apply (Faults);

  // The launcher's world: the device without its end node, then a file.
  const DevicePathBytes::Bytes  Device = SampleDevicePath ();
  auto  OnDevice = [&Device](const char16_t *Path) {
    // The end node is four bytes long. It has to go before the file node is added, or a reader of
    // the path would stop at the device.
    DevicePathBytes::Bytes  Whole (Device.begin (), Device.end () - 4);
    return DevicePathBytes::Join ({ Whole, DevicePathBytes::FileNode (Path), DevicePathBytes::EndNode () });
  };
  Firmware.DevicePath  = Faults.NoDevicePath ? DevicePathBytes::Bytes () : Device;
  // The launcher's own path holds only the file and an end node; its device is described
  // separately by DevicePath. An empty path stands for firmware that supplies none.
  Firmware.OwnFilePath = Faults.OwnPath == nullptr ? DevicePathBytes::Bytes ()
                         : DevicePathBytes::Join ({ DevicePathBytes::FileNode (Faults.OwnPath), DevicePathBytes::EndNode () });
  // A null ToolPath leaves the tool off the simulated disk, which is how the ToolMissing scenario
  // gets its Not Found.
  if (Faults.ToolPath != nullptr) {
    Firmware.Files.push_back (OnDevice (Faults.ToolPath));
  }
  Firmware.VendorGuid = VendorGuid ();
  if (Faults.Armed) {
    const std::string  Name = Contract::kArmedVariable;
    // The name is widened character by character, which is enough for ASCII. The value is
    // ArmedBytes bytes of 1, so a scenario can make it larger than the launcher reads.
    Firmware.Variables[std::u16string (Name.begin (), Name.end ())] =
      { Faults.ArmedAttributes, std::vector<uint8_t> (Faults.ArmedBytes, 1) };
  }
}

Outcome
Observe (const std::vector<EFI_STATUS> &Status, const SimulatedChipset &Chipset, const SimulatedFirmware &Firmware)
{
  Outcome  Result;

  // A run that ended in a reset or a refused access adds no status, so this list can be shorter
  // than the scenario's number of runs.
  Result.Status         = Status;
  Result.ConOut         = Firmware.ConOut.Text;
  Result.StdErr         = Firmware.StdErr.Text;
  Result.Trace          = Chipset.Trace;
  Result.Cmos           = Chipset.Cmos;
  Result.LowerIndex     = Chipset.LowerIndex;
  Result.GeneralControl = Chipset.GeneralControl;
  Result.Allocations    = Firmware.Allocations;
  Result.FreeCalls      = Firmware.FreeCalls;
  for (const auto &Buffer : Firmware.Outstanding) {
    // Only the sizes are kept, since the buffers' addresses mean nothing outside this execution.
    Result.PoolLeft.push_back (Buffer.second);
  }
  std::sort (Result.PoolLeft.begin (), Result.PoolLeft.end ());   // addresses differ between executions
  Result.Loaded          = Firmware.Loaded;
  Result.Started         = Firmware.Started;
  Result.Unloaded        = Firmware.Unloaded;
  Result.ImageLeftLoaded = Firmware.ToolLoaded;
  Result.VariableWrites  = Firmware.VariableWrites;
  Result.Variables       = Firmware.Variables;
  Result.Resets          = Firmware.Resets;
  Result.Refused         = Chipset.Refused;

  return Result;
}

bool
MatchesPattern (const std::string &Text, const std::string &Pattern)
{
  // regex_match must cover the whole text, so extra output before or after the expected
  // diagnostics makes the match fail.
  return std::regex_match (Text, std::regex (Pattern));
}

std::string
EscapePattern (const std::string &Literal)
{
  // In the replacement, $& stands for the character found, so each special character gets a
  // backslash in front: a.b becomes a\.b.
  return std::regex_replace (Literal, std::regex (R"([\\^$.|?*+()\[\]{}])"), R"(\$&)");
}

std::string
Narrow (const std::u16string &Text)
{
  std::string  Result;

  for (char16_t Character : Text) {
    if (Character >= 0x20 && Character < 0x7F) {
      Result += static_cast<char>(Character);
    } else {
      char  Escape[8];
      std::snprintf (Escape, sizeof (Escape), Character < 0x100 ? "\\x%02X" : "\\u%04X", static_cast<unsigned>(Character));
      Result += Escape;
    }
  }

  return Result;
}

std::string
Hex (uint64_t Value)
{
  char  Text[24];

  std::snprintf (Text, sizeof (Text), "0x%llX", static_cast<unsigned long long>(Value));
  return Text;
}

namespace {

// Returns nothing for equal lists, otherwise one line showing both in full. ShowOne turns an item
// into text and is called only when they differ. Expected status 0 against no status at all reads:
// status: expected [ 0x0 ], got [ ].
template <typename T, typename Show>
std::string
Compare (const char *What, const std::vector<T> &Expected, const std::vector<T> &Actual, Show ShowOne)
{
  if (Expected == Actual) {
    return "";
  }

  std::string  Line = std::string (What) + ": expected [";
  for (const T &Item : Expected) {
    Line += " " + ShowOne (Item);
  }
  Line += " ], got [";
  for (const T &Item : Actual) {
    Line += " " + ShowOne (Item);
  }
  return Line + " ]\n";
}

// Two digits per byte without separators, so the bytes 1 and 0x2A print as [012A].
std::string
HexBytes (const std::vector<uint8_t> &Data)
{
  std::string  Text = "[";
  for (uint8_t Byte : Data) {
    char  Shown[4];
    std::snprintf (Shown, sizeof (Shown), "%02X", Byte);
    Text += Shown;
  }
  return Text + "]";
}

// Prints each variable as name/attributes/data. The map iterates in name order, so two stores can
// be compared by eye.
std::string
Store (const std::map<std::u16string, SimulatedVariable> &Variables)
{
  std::string  Text;
  for (const auto &Variable : Variables) {
    Text += " " + Narrow (Variable.first) + "/" + Hex (Variable.second.Attributes) + "/" + HexBytes (Variable.second.Data);
  }
  return Text;
}

}  // namespace

// Covers every field of Outcome. A field added there needs a line in Observe and one here, or a
// difference in it goes unnoticed.
std::string
Differences (const Outcome &Expected, const Outcome &Actual)
{
  std::string  Text;

  // Goes first because a refused access ends the scenario early, which can explain the differences
  // listed after it.
  if (Expected.Refused != Actual.Refused) {
    Text += "the chipset refused: expected \"" + Expected.Refused + "\", got \"" + Actual.Refused + "\"\n";
  }
  Text += Compare ("status", Expected.Status, Actual.Status, Hex);
  if (Expected.ConOut != Actual.ConOut) {
    Text += "ConOut: expected \"" + Narrow (Expected.ConOut) + "\", got \"" + Narrow (Actual.ConOut) + "\"\n";
  }
  if (Expected.StdErr != Actual.StdErr) {
    Text += "StdErr: expected \"" + Narrow (Expected.StdErr) + "\", got \"" + Narrow (Actual.StdErr) + "\"\n";
  }
  if (!(Expected.Trace == Actual.Trace)) {
    Text += "bus trace differs:\n--- expected\n" + Describe (Expected.Trace) + "--- got\n" + Describe (Actual.Trace);
  }
  // Reports each differing byte on its own line, so a stray write shows its exact index.
  for (size_t Index = 0; Index < Expected.Cmos.size (); Index++) {
    if (Expected.Cmos[Index] != Actual.Cmos[Index]) {
      Text += "CMOS " + Hex (Index) + ": expected " + Hex (Expected.Cmos[Index]) + ", got " + Hex (Actual.Cmos[Index]) + "\n";
    }
  }
  if (Expected.LowerIndex != Actual.LowerIndex) {
    Text += "port 0x70 afterwards: expected " + Hex (Expected.LowerIndex) + ", got " + Hex (Actual.LowerIndex) + "\n";
  }
  if (Expected.GeneralControl != Actual.GeneralControl) {
    Text += "control register afterwards: expected " + Hex (Expected.GeneralControl) + ", got " + Hex (Actual.GeneralControl) + "\n";
  }
  Text += Compare ("pool requests (size)", Expected.Allocations, Actual.Allocations,
                   [](const PoolRequest &Request) { return Hex (Request.Size) + "/type " + std::to_string (Request.Type); });
  Text += Compare ("pool buffers left (size)", Expected.PoolLeft, Actual.PoolLeft, Hex);
  if (Expected.FreeCalls != Actual.FreeCalls) {
    Text += "FreePool calls: expected " + std::to_string (Expected.FreeCalls) + ", got " + std::to_string (Actual.FreeCalls) + "\n";
  }
  Text += Compare ("images loaded", Expected.Loaded, Actual.Loaded, DevicePathBytes::Describe);
  // The three image results share one line, because a count is easier to judge beside the others.
  if (Expected.Started != Actual.Started || Expected.Unloaded != Actual.Unloaded || Expected.ImageLeftLoaded != Actual.ImageLeftLoaded) {
    auto  Images = [](const Outcome &One) {
      return std::to_string (One.Started) + " started, " + std::to_string (One.Unloaded) + " unloaded" +
             (One.ImageLeftLoaded ? ", one left loaded" : "");
    };
    Text += "images: expected " + Images (Expected) + ", got " + Images (Actual) + "\n";
  }
  // The status each write returned is part of the comparison, so a failed attempt counts even
  // though it may leave the store unchanged.
  Text += Compare ("variable writes", Expected.VariableWrites, Actual.VariableWrites, [](const VariableWrite &Write) {
    return Narrow (Write.Name) + "/" + Hex (Write.Attributes) + "/" + HexBytes (Write.Data) + "=" + Hex (Write.Status);
  });
  if (Expected.Variables != Actual.Variables) {
    Text += "variable store afterwards differs: expected" + Store (Expected.Variables) + ", got" + Store (Actual.Variables) + "\n";
  }
  Text += Compare ("resets", Expected.Resets, Actual.Resets, [](const ResetRequest &Reset) {
    return "type " + std::to_string (Reset.Type) + "/" + Hex (Reset.Status);
  });

  return Text;
}
