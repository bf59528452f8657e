// Forwarding header for the integration tests that still include it; the contract lives in contract/.
#pragma once

#include "contract/library_exports.h"
