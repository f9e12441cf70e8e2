//
// Leak reports of the object manager: one finding per object left, in the order the objects were
// created, so that what a test sees does not depend on where the host placed them.
//
#include "support/KernelTest.h"

#include <host/Object.h>

namespace {

class ObjectLeaks : public KernelTest {};

TEST_F(ObjectLeaks, LeftObjectsAreReportedInCreationOrder)
{
    POBJECT_TYPE type = host::ob::CreateType("Leaky");
    const int count = 24;
    for (int i = 0; i < count; i++) {
        std::u16string name = u"\\Leaky\\" + std::u16string(1, (char16_t)(u'A' + i));
        // Mixed sizes scatter the bodies over the host's heap.
        host::ob::CreateObject(type, (size_t)16 << (i % 6), nullptr, name, i % 3 == 0);
        if (i % 3 == 0) {
            ObDereferenceObject(host::ob::Lookup(name));  // permanent: kept without references
        }
    }
    auto findings = StopSystemAndTakeFindings();
    ASSERT_EQ((size_t)count, findings.size());
    for (int i = 0; i < count; i++) {
        std::string name = std::string("\"\\Leaky\\") + (char)('A' + i) + "\"";
        EXPECT_NE(std::string::npos, findings[i].text.find(name)) << i << ": " << findings[i].text;
        EXPECT_EQ(i % 3 == 0 ? host::verifier::kPermanentObject : host::verifier::kReferenceLeak,
                  findings[i].category)
            << findings[i].text;
    }
}

} // namespace
