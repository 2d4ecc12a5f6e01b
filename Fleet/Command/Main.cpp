/*
 * Hands the arguments to RunCommand and returns its result as exit status.
 */
#include "Command.h"

int
main (int Count, char **Arguments)
{
  return RunCommand (Count, Arguments);
}
