//
// ChannelLayout.h
//
// Routines that move and mix float planes (one plane per channel, full scale 1.0) between
// channel layouts. The plane order is the stream's: 0 left, 1 right, 2 centre, 3 low-frequency
// effects, 4 and 5 the first surround pair, 6 and 7 the second surround pair.
//
// They keep no state, may run at DISPATCH_LEVEL and work in place: an output plane may be the
// input plane of the same channel. Every sum is evaluated in the order written below, because
// the order is part of the result.
//
#pragma once

#include <wdm.h>

// The centre's weight in every fold to stereo (the float nearest 0.707).
#define CHANNEL_LAYOUT_CENTRE_WEIGHT 0.707f

//
// Folds a multichannel plane set into stereo in place, for two output channels:
//   eight inputs:  p0 := (((0.707 p2 + p3) + p4) + p6) + p0,  p1 likewise with p5 and p7
//   six inputs:    p0 := ((0.707 p2 + p3) + p4) + p0,         p1 likewise with p5
// The sums are not scaled (a limiter follows). Planes 2 and above keep their samples. Any other
// pair of counts, or zero frames, changes nothing. Plain is the only fold there is.
//
void ConvertChannelLayout(FLOAT** Planes, ULONG InChannels, ULONG OutChannels, ULONG Frames,
                          bool Plain);

//
// Routes an input plane set to an output plane set: one input copies plane 0 alone; two inputs
// copy two planes; two outputs of three or more inputs fold with DownmixToStereo; anything else
// copies with CopyChannels.
//
void DownmixToOutput(FLOAT** Out, int OutChannels, FLOAT** In, int InChannels, int Frames,
                     FLOAT Divisor);

//
// Folds to stereo with g = 1 / Divisor:
//   out0 := (((0.707 in2 + in0) + in3) + in4) g,  out1 := (((0.707 in2 + in1) + in3) + in5) g
// and then, with exactly eight inputs only, a second pass out0 := g in6 + out0 (the product
// rounded before the sum), out1 := g in7 + out1. An input plane at or beyond InChannels is
// silence and is never read.
//
void DownmixToStereo(FLOAT** Out, FLOAT** In, int InChannels, int Frames, FLOAT Divisor);

//
// Output plane i below OutChannels: a copy of input plane i when i is below InChannels (nothing
// to do when they are the same plane), silence otherwise.
//
void CopyChannels(FLOAT** Out, int OutChannels, FLOAT** In, int InChannels, int Frames);
