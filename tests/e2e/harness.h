// Everything an end-to-end test needs to run the built ticktrack as a user
// would, with a scratch home directory given through the user database
// (nss_wrapper), never the real one; each part in a file of its own.
#pragma once

#include "e2e/faults.h"
#include "e2e/frames.h"
#include "e2e/holders.h"
#include "e2e/run.h"
#include "e2e/scratch_home.h"
#include "support/files.h"
#include "support/usage.h"
