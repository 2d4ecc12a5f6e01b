// A scenario run by the host build of the sources: the product's entry point
// called directly, its IoLib calls reaching the simulated chipset.
#ifndef HOST_RUN_H_
#define HOST_RUN_H_

#include "Library/SupportLibrary.h"
#include "Scenarios.h"

Outcome RunOnHost (const Scenario &Case);

#endif
