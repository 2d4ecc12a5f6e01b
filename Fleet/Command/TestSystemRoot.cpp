// The test build's machine: a made-up tree named by UPDATE_BACKUP_BIOS_FLAG_ROOT
// (or set in-process), holding sys/, proc/, dev/, run/ and boot/ as a machine
// would. Needs no root: the tree is the tester's own.
#include "TestSystemRoot.h"

#include "SystemRoot.h"

#include <cstdlib>

namespace {

std::string  mRoot;

const std::string &
Root ()
{
  if (mRoot.empty ()) {
    const char  *Given = std::getenv ("UPDATE_BACKUP_BIOS_FLAG_ROOT");

    // Never the machine itself: without a tree, nothing is found.
    mRoot = (Given != nullptr && Given[0] == '/') ? Given : "/nonexistent-test-root";
  }

  return mRoot;
}

}  // namespace

void
SetTestSystemRoot (const std::string &Root)
{
  mRoot = Root;
}

std::string
SystemPath (const std::string &Path)
{
  return Root () + Path;
}

std::string
SystemName (const std::string &Found)
{
  const std::string  &Prefix = Root ();

  if (Found.compare (0, Prefix.size (), Prefix) == 0 && (Found.size () == Prefix.size () || Found[Prefix.size ()] == '/')) {
    return Found.size () == Prefix.size () ? "/" : Found.substr (Prefix.size ());
  }

  return Found;
}

std::string
PrivilegeProblem ()
{
  return "";
}
