//
// ZprTables.h
//
// The impulse-response tables of the ZPR headphone engine and their selection.
//
// A table set holds 27 head tables and 9 tail tables:
// - Head table (internal room r, angle code c) at index ZprHeadTableIndex(r, c): 10 filters of
//   HEADPHONEFIR_HEAD_TAPS floats, in the order speaker left (left ear, right ear), right, centre,
//   surround channel 4, surround channel 5.
// - Tail table (internal room r, code group g) at index ZprTailTableIndex(r, g): the left ear's
//   ZprTailLength(r, g) floats, then the right ear's.
// The float counts of every table are listed beside it; a table whose count does not match its
// selection is not used. A null pointer marks a pair without tables; the engine then outputs
// silence for it.
//
#pragma once

#include <wdm.h>

#define HEADPHONEFIR_N 512
#define HEADPHONEFIR_HEAD_TAPS 1024
#define HEADPHONEFIR_MAX_TAIL_TAPS 7168
#define HEADPHONEFIR_SPEAKERS 5
#define HEADPHONEFIR_EARS 2
#define HEADPHONEFIR_HEAD_FILTERS (HEADPHONEFIR_SPEAKERS * HEADPHONEFIR_EARS)

// Internal rooms 1 to 3; angle codes in the order of the head tables.
#define ZPR_ROOMS 3
#define ZPR_ANGLE_CODES 9
#define ZPR_CODE_GROUPS 3
#define ZPR_HEAD_TABLES (ZPR_ROOMS * ZPR_ANGLE_CODES)
#define ZPR_TAIL_TABLES (ZPR_ROOMS * ZPR_CODE_GROUPS)

typedef struct _ZPR_IMPULSE_TABLES {
    const float* Head[ZPR_HEAD_TABLES];
    const float* Tail[ZPR_TAIL_TABLES];
    ULONG HeadFloats[ZPR_HEAD_TABLES];
    ULONG TailFloats[ZPR_TAIL_TABLES];
} ZPR_IMPULSE_TABLES;

// The angle codes with tables, in table order: 24, 25, 29, 30, 31, 34, 35, 39, 40.
extern const LONG g_ZprAngleCodes[ZPR_ANGLE_CODES];

// Position of a code in g_ZprAngleCodes, or -1.
LONG ZprAngleCodeIndex(LONG Code);
// Code group of a code: 0 for 24, 29, 34, 39; 1 for 25, 30, 35, 40; 2 for 31; -1 otherwise.
LONG ZprCodeGroup(LONG Code);
// Table indices for internal room 1 to 3; -1 for a pair outside the selection.
LONG ZprHeadTableIndex(LONG Room, LONG Code);
LONG ZprTailTableIndex(LONG Room, LONG Group);
// Tail length in taps per ear, 0 outside the selection.
LONG ZprTailLength(LONG Room, LONG Group);

// The tables compiled into the driver.
extern const ZPR_IMPULSE_TABLES g_ZprImpulseTables;
