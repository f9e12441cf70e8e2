//
// FastPow.h: table-driven powers of 2 and 10.
//
// Turns decibel levels into linear gains: FastPow(10, dB / 20) with a resolution of 0.1 dB.
// Non-paged; callable at any IRQL.
//
#pragma once

#include <ntdef.h>

//
// Base exactly 2: 2^k for the exponent rounded to the nearest integer k (halves away from zero);
// 0 when k lies outside 0..15.
// Base exactly 10: 10^exponent, the fractional part looked up to the nearest 1/200 of a decade.
// Any other base, or an exponent that is not a number: 0.
//
FLOAT FastPow(FLOAT Base, FLOAT Exponent);
