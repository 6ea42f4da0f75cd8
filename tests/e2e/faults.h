// The fault shim (fault_shim.c): which faults a run gets, and which fired.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "e2e/run.h"

// The fault shim (fault_shim.c) to preload: the built one, or the one that
// TICKTRACK_FAULT_SHIM names (tests/all swaps in one that does nothing, and
// checks that every test using the shim then fails).
std::string faultShim();

// Options that preload the fault shim with faults, "CALL=ERRNO,...", and
// have it record each fault it injects in home's fault report.
RunOptions withFaults(const ScratchHome& home, const std::string& faults);

// home's fault report: a line "CALL ERRNO PATH" for each injected fault.
std::vector<std::string> firedFaults(const ScratchHome& home);

// Whether the shim injected a fault of call, on a path ending in
// pathSuffix when that is not empty.
bool fired(const ScratchHome& home, const std::string& call, const std::string& pathSuffix = "");

// Options that run ticktrack with its address space limited to bytes, so
// that reading a large file fails as it would on a small machine. The
// sanitizers reserve far more address space than such a limit leaves, so
// in a sanitized build the process runs without it.
RunOptions withAddressSpaceLimit(size_t bytes);
