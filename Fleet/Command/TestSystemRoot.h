// The test build's made-up machine, for tests that run the command in-process.
#ifndef FLEET_TEST_SYSTEM_ROOT_H_
#define FLEET_TEST_SYSTEM_ROOT_H_

#include <string>

void SetTestSystemRoot (const std::string &Root);

#endif
