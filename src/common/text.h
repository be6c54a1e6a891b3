// The bounded text helpers live beneath the platform seam (platform/text.h),
// whose layers write through them too; the stages may include them by either
// name.
#pragma once

#include "platform/text.h"
