// The immediate termination lives beneath the platform seam
// (platform/terminate.h), whose layers end the run through it too; the stages
// may include it by either name.
#pragma once

#include "platform/terminate.h"
