// Short spellings of trace entries, so expected sequences read like a
// bus analyser's listing.
#ifndef ACCESS_BUILDERS_H_
#define ACCESS_BUILDERS_H_

#include <ostream>

#include "SimulatedChipset.h"

inline Access PortRead (uint64_t Port, uint32_t Value)  { return { AccessKind::IoRead8, Port, Value }; }
inline Access PortWrite (uint64_t Port, uint32_t Value) { return { AccessKind::IoWrite8, Port, Value }; }
inline Access ControlRead (uint32_t Value)  { return { AccessKind::MmioRead32, kGeneralControlAddress, Value }; }
inline Access ControlWrite (uint32_t Value) { return { AccessKind::MmioWrite32, kGeneralControlAddress, Value }; }

// How GoogleTest shows an access in a failed expectation.
inline void PrintTo (const Access &Entry, std::ostream *Out) { *Out << Describe (Entry); }

#endif
