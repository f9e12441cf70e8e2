//
// wdm.h: the kernel-mode driver interface.
//
// nt/kernel.h: executive and kernel (IRQL, spin locks, dispatcher objects, timers, DPCs, pool,
//              threads, interlocked operations, time);
// nt/rtl.h:    runtime library (strings, formatting, lists, DbgPrint, version checks);
// nt/ob.h:     object manager, executive callback objects, registry and file access;
// nt/io.h:     I/O manager (driver and device objects, IRPs, MDLs, device interfaces, work
//              items) and power manager.
//
#pragma once

#include <ntdef.h>
#include <ntstatus.h>
#include <nt/kernel.h>
#include <nt/rtl.h>
#include <nt/ob.h>
#include <nt/io.h>

// The C runtime headers pulled in above drop the min and max macros; drivers expect them.
#ifndef NOMINMAX
#ifndef min
#define min(a, b) (((a) < (b)) ? (a) : (b))
#endif
#ifndef max
#define max(a, b) (((a) > (b)) ? (a) : (b))
#endif
#endif
