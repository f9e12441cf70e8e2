//
// ntddk.h: wdm.h and the few further kernel services that full drivers use.
//
#pragma once

#include <wdm.h>
