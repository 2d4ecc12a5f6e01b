/** @file
  The image's SBAT data (Secure Boot Advanced Targeting), in a section of
  its own: shim, in secure mode, refuses a second stage without one. Each
  line is a component and its generation; shim's revocation list names the
  generations it no longer trusts, so a fix that must retire older images
  raises this project's generation.
**/

// The format's own line comes first, as every SBAT section starts.
__attribute__ ((section (".sbat"), used))
static const char  mSbat[] =
  "sbat,1,SBAT Version,sbat,1,https://github.com/rhboot/shim/blob/main/SBAT.md\n"
  "update-backup-bios-flag,1,Firmware Tools,update-backup-bios-flag,1,"
  "https://example.org/firmware-tools/update-backup-bios-flag\n";
