//
// ZprTables.cpp
//
// The selection of the ZPR engine's impulse-response tables by internal room and angle code.
//
#include "common/ZPR/ZprTables.h"

const LONG g_ZprAngleCodes[ZPR_ANGLE_CODES] = {24, 25, 29, 30, 31, 34, 35, 39, 40};

namespace {

// Tail taps per ear, by internal room (1, 2, 3) and code group.
const LONG kTailLength[ZPR_ROOMS][ZPR_CODE_GROUPS] = {
    {3072, 3072, 6144},     // internal room 1 (setting 2)
    {3072, 5120, 6144},     // internal room 2 (setting 1)
    {7168, 7168, 6144},     // internal room 3 (setting 0)
};

} // namespace

LONG ZprAngleCodeIndex(LONG Code)
{
    for (LONG i = 0; i < ZPR_ANGLE_CODES; i++) {
        if (g_ZprAngleCodes[i] == Code) {
            return i;
        }
    }
    return -1;
}

LONG ZprCodeGroup(LONG Code)
{
    if (Code == 31) {
        return 2;
    }
    if (ZprAngleCodeIndex(Code) < 0) {
        return -1;
    }
    return (Code % 5 == 0) ? 1 : 0;
}

LONG ZprHeadTableIndex(LONG Room, LONG Code)
{
    const LONG code = ZprAngleCodeIndex(Code);
    if (Room < 1 || Room > ZPR_ROOMS || code < 0) {
        return -1;
    }
    return (Room - 1) * ZPR_ANGLE_CODES + code;
}

LONG ZprTailTableIndex(LONG Room, LONG Group)
{
    if (Room < 1 || Room > ZPR_ROOMS || Group < 0 || Group >= ZPR_CODE_GROUPS) {
        return -1;
    }
    return (Room - 1) * ZPR_CODE_GROUPS + Group;
}

LONG ZprTailLength(LONG Room, LONG Group)
{
    const LONG index = ZprTailTableIndex(Room, Group);
    return (index < 0) ? 0 : kTailLength[Room - 1][Group];
}
