//
// host/Kernel.h: the whole host-side interface of the simulated kernel, for programs that drive
// it (tests, the simulation, tools).
//
//   System.h    start and stop the simulated system; options; subsystem hooks; OS version
//   Clock.h     the virtual clock: settle, run for / until, next deadline
//   Time.h      100 ns units: Milliseconds(), Seconds(), ...
//   Threads.h   simulated threads, DPC queue control, thread priorities
//   Verifier.h  bug checks, soft findings and their policies, IRQL and boundary checks
//   Pool.h      pool statistics, special pool, allocation-failure injection, live objects
//   Object.h    object types, objects, handles, processes
//   Registry.h  registry seeding, inspection, write log, text form
//   Files.h     the "\SystemRoot\" folder and file-failure injection
//   Debug.h     captured DbgPrint output
//
#pragma once

#include <host/Clock.h>
#include <host/Debug.h>
#include <host/Files.h>
#include <host/Object.h>
#include <host/Pool.h>
#include <host/Registry.h>
#include <host/System.h>
#include <host/Threads.h>
#include <host/Time.h>
#include <host/Verifier.h>
