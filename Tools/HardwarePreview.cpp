// Shows, before anyone runs the tool on a board, exactly what an image file
// will do to the hardware: the file itself, run on the emulator from its
// entry point, against a simulated chipset that records every access.
//
//   HardwarePreview IMAGE [--nmi masked|unmasked] [--control 0xVALUE]
//
// --nmi      the NMI-mask bit of the value last written to port 0x70
// --control  the chipset general control register before the run
#include <cstdio>
#include <cstdlib>
#include <string>

#include <openssl/evp.h>

#include "Simulation/Scenarios.h"    // first: its standard headers before the firmware definitions
#include "Emulator/ImageEmulator.h"

namespace {

// The file's SHA-256 as sha256sum prints it: names the file the listing describes.
std::string
Sha256Hex (const std::vector<uint8_t> &Bytes)
{
  unsigned char  Digest[EVP_MAX_MD_SIZE];
  unsigned int   Length = 0;
  std::string    Hex;

  if (EVP_Digest (Bytes.data (), Bytes.size (), Digest, &Length, EVP_sha256 (), nullptr) != 1) {
    return "unavailable";
  }
  for (unsigned int Index = 0; Index < Length; Index++) {
    static const char  kDigits[] = "0123456789abcdef";
    Hex += kDigits[Digest[Index] >> 4];
    Hex += kDigits[Digest[Index] & 0xF];
  }
  return Hex;
}

constexpr uint8_t  kIndexBeforeRun = 0x0D;    // a typical last selection: RTC status register D

int
Usage (const char *Program)
{
  std::fprintf (stderr, "usage: %s IMAGE [--nmi masked|unmasked] [--control 0xVALUE]\n", Program);
  return 2;
}

const char *
NmiState (uint8_t LowerIndex)
{
  return (LowerIndex & 0x80) != 0 ? "NMI masked" : "NMI unmasked";
}

}  // namespace

int
main (int Argc, char **Argv)
{
  bool      NmiMasked = false;
  uint32_t  Control   = 0;

  if (Argc < 2) {
    return Usage (Argv[0]);
  }
  for (int Index = 2; Index < Argc; Index++) {
    std::string  Option = Argv[Index];
    if (Index + 1 >= Argc) {
      return Usage (Argv[0]);
    }

    std::string  Value = Argv[++Index];
    char         *End  = nullptr;
    if (Option == "--nmi" && (Value == "masked" || Value == "unmasked")) {
      NmiMasked = Value == "masked";
    } else if (Option == "--control") {
      unsigned long  Parsed = std::strtoul (Value.c_str (), &End, 0);
      if (End == Value.c_str () || *End != '\0' || Parsed > 0xFFFFFFFFUL) {
        return Usage (Argv[0]);
      }
      Control = static_cast<uint32_t>(Parsed);
    } else {
      return Usage (Argv[0]);
    }
  }

  PeFile       Image;
  std::string  Error;
  if (!LoadPeFile (Argv[1], Image, Error)) {
    std::fprintf (stderr, "%s: %s\n", Argv[1], Error.c_str ());
    return 2;
  }

  SimulatedChipset  Before;
  Before.Cmos           = SampleCmos ();
  Before.LowerIndex     = static_cast<uint8_t>((NmiMasked ? 0x80 : 0x00) | kIndexBeforeRun);
  Before.GeneralControl = Control;
  SimulatedChipset   After = Before;
  SimulatedFirmware  Firmware;
  const ImageRun     Run   = RunImage (Image, After, Firmware);

  std::printf ("Image: %s (%zu bytes, SHA-256 %s)\n", Argv[1], Image.Bytes.size (), Sha256Hex (Image.Bytes).c_str ());
  std::printf ("Before: port 0x70 last written 0x%02X (%s), control register 0x%08llX = 0x%08X\n\n",
               Before.LowerIndex, NmiState (Before.LowerIndex), static_cast<unsigned long long>(kGeneralControlAddress), Control);

  std::printf ("Accesses, in order:\n");
  for (size_t Index = 0; Index < After.Trace.size (); Index++) {
    std::printf ("  %2zu  %s\n", Index + 1, Describe (After.Trace[Index]).c_str ());
  }

  std::printf ("\nCMOS bytes changed:\n");
  for (size_t Index = 0; Index < Before.Cmos.size (); Index++) {
    if (Before.Cmos[Index] != After.Cmos[Index]) {
      std::printf ("  0x%02zX: 0x%02X -> 0x%02X\n", Index, Before.Cmos[Index], After.Cmos[Index]);
    }
  }

  std::string  Console = Narrow (Firmware.ConOut.Text);
  while (Console.size () >= 8 && Console.compare (Console.size () - 8, 8, "\\x0D\\x0A") == 0) {
    Console.resize (Console.size () - 8);
  }

  std::printf ("\nAfter: port 0x70 last written 0x%02X (%s), control register = 0x%08X\n",
               After.LowerIndex, NmiState (After.LowerIndex), After.GeneralControl);
  std::printf ("Console: %s\n", Console.c_str ());
  if (!Run.Failure.empty ()) {
    std::printf ("Stopped: %s\n", Run.Failure.c_str ());
    return 1;
  }

  const EFI_STATUS  Status = Run.Reset ? EFI_LOAD_ERROR : Run.Status;
  std::printf ("Status: 0x%llX%s\n", static_cast<unsigned long long>(Status), Status == EFI_SUCCESS ? " (EFI_SUCCESS)" : "");
  return Status == EFI_SUCCESS ? 0 : 1;
}
