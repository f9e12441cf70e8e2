//
// ChannelLayout.cpp: folding and copying float planes between channel layouts.
//
#include "dsp/ChannelLayout.h"

#include <ipps.h>

void ConvertChannelLayout(FLOAT** Planes, ULONG InChannels, ULONG OutChannels, ULONG Frames,
                          bool Plain)
{
    UNREFERENCED_PARAMETER(Plain);

    // Planes must hold at least InChannels pointers: six inputs read planes 0 to 5, and eight read
    // planes 0 to 7.
    if (OutChannels != 2 || Frames == 0 || (InChannels != 6 && InChannels != 8)) {
        return;
    }

    PFLOAT left = Planes[0];
    PFLOAT right = Planes[1];
    const FLOAT* centre = Planes[2];
    const FLOAT* lfe = Planes[3];
    const FLOAT* surroundLeft = Planes[4];
    const FLOAT* surroundRight = Planes[5];

    if (InChannels == 8) {
        const FLOAT* backLeft = Planes[6];
        const FLOAT* backRight = Planes[7];
        for (ULONG f = 0; f < Frames; f++) {
            // The centre and LFE share is computed once per frame and goes into both sides: centre
            // 1.0, LFE 0.1, surround left 0.2 and left 0.3 give ((0.707 + 0.1) + 0.2) + 0.3 =
            // 1.307 on the left, above full scale.
            const FLOAT common = CHANNEL_LAYOUT_CENTRE_WEIGHT * centre[f] + lfe[f];
            left[f] = ((common + surroundLeft[f]) + backLeft[f]) + left[f];
            right[f] = ((common + surroundRight[f]) + backRight[f]) + right[f];
        }
    } else {
        for (ULONG f = 0; f < Frames; f++) {
            const FLOAT common = CHANNEL_LAYOUT_CENTRE_WEIGHT * centre[f] + lfe[f];
            left[f] = (common + surroundLeft[f]) + left[f];
            right[f] = (common + surroundRight[f]) + right[f];
        }
    }
}

void DownmixToOutput(FLOAT** Out, int OutChannels, FLOAT** In, int InChannels, int Frames,
                     FLOAT Divisor)
{
    if (OutChannels <= 0 || Frames <= 0) {
        return;
    }

    if (InChannels == 1) {
        // Only plane 0 is written, and output planes 1 and above keep whatever they held.
        CopyChannels(Out, 1, In, 1, Frames);
    } else if (InChannels == 2) {
        // Two planes, or as many as the output set has.
        CopyChannels(Out, OutChannels < 2 ? OutChannels : 2, In, 2, Frames);
    } else if (OutChannels == 2 && InChannels >= 3) {
        DownmixToStereo(Out, In, InChannels, Frames, Divisor);
    } else {
        // For three inputs and six outputs, planes 0 to 2 are copied and planes 3 to 5 are zeroed;
        // for eight inputs and six outputs, planes 6 and 7 are dropped.
        CopyChannels(Out, OutChannels, In, InChannels, Frames);
    }
}

void DownmixToStereo(FLOAT** Out, FLOAT** In, int InChannels, int Frames, FLOAT Divisor)
{
    if (Frames <= 0 || InChannels <= 0) {
        return;
    }

    // Divisor 2 makes g 0.5, which halves every sum written below.
    const FLOAT g = 1.0f / Divisor;
    PFLOAT left = Out[0];
    PFLOAT right = Out[1];

    // Seven inputs also take this branch, and because only six planes are summed, their plane 6 is
    // never read.
    if (InChannels >= 6) {
        const FLOAT* inLeft = In[0];
        const FLOAT* inRight = In[1];
        const FLOAT* centre = In[2];
        const FLOAT* lfe = In[3];
        const FLOAT* surroundLeft = In[4];
        const FLOAT* surroundRight = In[5];
        for (int f = 0; f < Frames; f++) {
            // Every input of the frame is read before its outputs are written.
            const FLOAT c = CHANNEL_LAYOUT_CENTRE_WEIGHT * centre[f];
            const FLOAT l = ((c + inLeft[f]) + lfe[f]) + surroundLeft[f];
            const FLOAT r = ((c + inRight[f]) + lfe[f]) + surroundRight[f];
            left[f] = l * g;
            right[f] = r * g;
        }
    } else {
        // Fewer planes than a 5.1 set: the missing ones are silence.
        const FLOAT* inLeft = In[0];
        const FLOAT* inRight = InChannels > 1 ? In[1] : NULL;
        const FLOAT* centre = InChannels > 2 ? In[2] : NULL;
        const FLOAT* lfe = InChannels > 3 ? In[3] : NULL;
        // Plane 5 is never read here, so with five inputs the first surround pair reaches the left
        // side only.
        const FLOAT* surroundLeft = InChannels > 4 ? In[4] : NULL;
        for (int f = 0; f < Frames; f++) {
            const FLOAT c = centre ? CHANNEL_LAYOUT_CENTRE_WEIGHT * centre[f] : 0.0f;
            FLOAT l = c + inLeft[f];
            // With one input and no centre the right side is silence: in0 0.5 and Divisor 1 give
            // left 0.5 and right 0.
            FLOAT r = inRight ? c + inRight[f] : c;
            if (lfe) {
                l = l + lfe[f];
                r = r + lfe[f];
            }
            if (surroundLeft) {
                l = l + surroundLeft[f];
            }
            left[f] = l * g;
            right[f] = r * g;
        }
    }

    if (InChannels == 8) {
        // The product with g is added to the scaled stereo sums that the loop above has already
        // written.
        ippsAddProductC_32f(In[6], g, left, Frames);
        ippsAddProductC_32f(In[7], g, right, Frames);
    }
}

void CopyChannels(FLOAT** Out, int OutChannels, FLOAT** In, int InChannels, int Frames)
{
    if (Frames <= 0) {
        return;
    }

    // Zero or negative OutChannels writes nothing.
    for (int i = 0; i < OutChannels; i++) {
        if (i < InChannels) {
            if (Out[i] != In[i]) {
                ippsCopy_32f(In[i], Out[i], Frames);
            }
        } else {
            ippsZero_32f(Out[i], Frames);
        }
    }
}
