/*
 * Turns a list of faults into run options that preload the shim, and reads back what it recorded.
 * The report's path depends only on the scratch home, so the run that writes it and the later
 * checks agree on it without passing state. The report is read afresh at each query, and a missing
 * one counts as no faults.
 */
#include "e2e/faults.h"

#include <sys/resource.h>

#include <cstdlib>
#include <sstream>

#include "support/files.h"

std::string faultShim() {
  const char* swapped = std::getenv("TICKTRACK_FAULT_SHIM");
  return swapped != nullptr && *swapped != '\0' ? swapped : FAULT_SHIM_LIBRARY;
}

std::string faultReport(const ScratchHome& home) { return home.root + "/fault-report"; }

RunOptions withFaults(const ScratchHome& home, const std::string& faults) {
  RunOptions o;
  o.preload = faultShim();
  o.env = {"TICKTRACK_FAULT=" + faults, "TICKTRACK_FAULT_REPORT=" + faultReport(home)};
  return o;
}

std::vector<std::string> firedFaults(const ScratchHome& home) {
  std::vector<std::string> lines;
  std::istringstream in(fileExists(faultReport(home)) ? readFile(faultReport(home)) : "");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool fired(const ScratchHome& home, const std::string& call, const std::string& pathSuffix) {
  for (const std::string& line : firedFaults(home)) {
    // The space keeps a call from matching a longer one that it begins: "openstop" does not match
    // a line starting with "openstop2 ".
    if (line.compare(0, call.size() + 1, call + " ") != 0) continue;
    if (pathSuffix.empty() ||
        (line.size() >= pathSuffix.size() &&
         line.compare(line.size() - pathSuffix.size(), pathSuffix.size(), pathSuffix) == 0))
      return true;
  }
  return false;
}

RunOptions withAddressSpaceLimit(size_t bytes) {
#ifdef TICKTRACK_SANITIZED
  (void)bytes;
  return {};
#else
  return withChildSetup([bytes] {
    rlimit limit{bytes, bytes};
    setrlimit(RLIMIT_AS, &limit);
  });
#endif
}
