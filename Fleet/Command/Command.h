// update-backup-bios-flag: sets the update-backup-BIOS flag from a running
// Linux, or arms the one-shot launcher that has the firmware run the tool at
// the next boot; reads the recorded result; disarms.
#ifndef FLEET_COMMAND_H_
#define FLEET_COMMAND_H_

#include <string>

// One run: the line it prints (JSON with --json) in Line; its exit status.
int RunCommand (int Count, char **Arguments, std::string &Line);

// The program: signals held, the line printed.
int RunCommand (int Count, char **Arguments);

#endif
