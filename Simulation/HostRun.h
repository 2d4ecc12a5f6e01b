// A scenario run by the host build of the sources: the product's entry point
// called directly, its IoLib calls reaching the simulated chipset.
#ifndef HOST_RUN_H_
#define HOST_RUN_H_

#include "Scenarios.h"

Outcome RunOnHost (const Scenario &Case);

// Forgets the tables of an earlier run, as a freshly loaded image would.
void ResetSupportLibraryGlobals ();

#endif
