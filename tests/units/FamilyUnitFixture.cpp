//
// FamilyUnitFixture: the family devices' controls and the helpers of their unit tests.
//
#include "FamilyUnitFixture.h"

namespace unit_test {

// Body order is unit id, source id, control size, each entry's bytes as given, then the string
// index; Descriptor wraps the body with the feature-unit subtype.
std::vector<UCHAR> FamilyUnitTest::Feature(UCHAR id, UCHAR source, UCHAR size, std::vector<UCHAR> entries,
                                           UCHAR iFeature)
{
    std::vector<UCHAR> body{id, source, size};
    body.insert(body.end(), entries.begin(), entries.end());
    body.push_back(iFeature);
    return Descriptor(USB_AUDIO_AC_FEATURE_UNIT, body);
}

void FamilyUnitTest::DeclareControls(const std::vector<UCHAR> &d)
{
    ULONG size = d.size() > 5 ? d[5] : 0;
    // Seven bytes of the descriptor are not control entries, so a 13-byte descriptor with control
    // size 2 yields (13 - 7) / 2 = 3 entries, channel 0 first; size 0 or a short descriptor yields
    // none.
    ULONG entries = size && d[0] >= 7 ? (d[0] - 7) / size : 0;
    for (ULONG channel = 0; channel < entries; channel++) {
        // Only the first two bytes of an entry are read, low byte first, so selectors 1 to 10 map
        // to bits 0 to 9.
        ULONG bits = d[6 + channel * size] | (size > 1 ? d[7 + channel * size] << 8 : 0);
        for (UCHAR selector = 1; selector <= 10; selector++) {
            if (!(bits & (1u << (selector - 1)))) {
                continue;
            }
            bool tone = selector >= UAC_CONTROL_BASS && selector <= UAC_CONTROL_TREBLE;
            bool level = tone || selector == UAC_CONTROL_VOLUME;
            if (!Model().HasCell(d[3], selector, UCHAR(channel))) {
                usbsim::ControlCell cell;
                cell.isSigned = level;
                // Volume is two bytes wide; bass, mid, treble and every on/off control are one
                // byte.
                cell.width = tone || !level ? 1 : 2;
                if (level) {
                    cell.Range(tone ? -128 : -32768, tone ? 127 : 32767, 1);
                } else {
                    cell.Range(0, 1, 1);
                }
                Model().AddCell(d[3], selector, UCHAR(channel), cell);
            }
            // Set even on cells the model already had, whose own range and width are kept.
            if (level) {
                Model().Cell(d[3], selector, UCHAR(channel)).onSet = usbsim::ControlCell::SetPolicy::Any;
            }
        }
    }
}

std::vector<ULONG> FamilyUnitTest::Kinds(CUacUnit *unit)
{
    std::vector<ULONG> kinds;
    for (const NodeView &node : Nodes(unit)) {
        kinds.push_back(node.kind);
    }
    return kinds;
}

} // namespace unit_test
