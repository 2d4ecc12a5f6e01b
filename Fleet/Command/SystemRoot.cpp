/*
 * Maps every path to itself and requires an effective user id of root.
 */
#include "SystemRoot.h"

#include <unistd.h>

std::string
SystemPath (const std::string &Path)
{
  return Path;
}

std::string
SystemName (const std::string &Found)
{
  return Found;
}

std::string
PrivilegeProblem ()
{
  return (geteuid () == 0) ? "" : "must run as root";
}
