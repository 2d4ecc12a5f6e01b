// update-backup-bios-flag: sets the update-backup-BIOS flag (0x55 at CMOS
// 0x54) from a running Linux, or arms the one-shot launcher that has the
// firmware run the tool at the next boot; reads the recorded result; disarms.
#ifndef FLEET_COMMAND_H_
#define FLEET_COMMAND_H_

int RunCommand (int Count, char **Arguments);

#endif
