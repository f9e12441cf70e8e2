//
// SurroundVirtualizerTables.h
//
// The surround virtualizer's coefficient records, one per rate set. Each is a flat array of
// floats; delays and lengths are whole numbers. With n taps per echo line, in order:
//   four echo lines:   a delay d_k, then n weights
//   C0..C35:           mixing coefficients (section inputs, the section, direct signals, FIR inputs)
//   seven FIR blocks:  a length L_j, then L_j coefficients (taps at even delays 2 .. 2 L_j)
//   T0..T62:           mixes, output filters and the feedback matrix with the offsets T48, T53, T58
//
// The records are made at build time by tools/tablegen (family Virtualizer) from the measured
// head-related set; the generated file defines the arrays declared here.
//
#pragma once

#include <wdm.h>

#define SURROUND_ECHO_LINES 4
#define SURROUND_MIX_COEFFICIENTS 36
#define SURROUND_FIR_FILTERS 7
#define SURROUND_OUTPUT_COEFFICIENTS 63

extern const FLOAT g_SurroundRecord48000[];
extern const FLOAT g_SurroundRecord44100[];
extern const FLOAT g_SurroundRecord32000[];
extern const FLOAT g_SurroundRecord96000[];
extern const FLOAT g_SurroundRecord88200[];
