//
// StreamFormatNode.h
//
// One format of a stream and the alternate setting that carries it, in the order the stream's
// builder added them.
//
#pragma once

#include <wdm.h>
#include <mmreg.h>

#pragma pack(push, 1)
typedef struct _StreamFormatNode {
    LIST_ENTRY Links;
    UCHAR AlternateSetting;
    WAVEFORMATEXTENSIBLE Format;
} StreamFormatNode, *PStreamFormatNode;
#pragma pack(pop)

C_ASSERT(sizeof(StreamFormatNode) == 57);
