// SPDX-License-Identifier: Apache-2.0
// The records are plain values; this file gives the library its one translation unit.
#include "zarn/keepalive/keepalive.h"
