// Where the command meets the machine: every path of the system it reads or
// writes (efivarfs, sysfs, /proc, /dev, /run, the EFI system partition) goes
// through SystemPath. The shipped command's instance (SystemRoot.cpp) is the
// machine itself; the test build's (TestSystemRoot.cpp) is a made-up tree,
// chosen when it is linked.
#ifndef FLEET_SYSTEM_ROOT_H_
#define FLEET_SYSTEM_ROOT_H_

#include <string>

// Path (absolute, as the system names it) where this process finds it.
std::string SystemPath (const std::string &Path);

// The inverse: a path this process resolved, as the system names it.
std::string SystemName (const std::string &Found);

// Why this process may not look at or change the machine, or empty.
std::string PrivilegeProblem ();

#endif
