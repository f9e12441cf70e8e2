//
// A whole-system case starts a system of its own and stops it. What a stopped system keeps for a
// test to look at must not be the case's: the next case would free it and keep its own, so that
// each input's host allocations differ, and libFuzzer runs nearly every input again under its leak
// checker.
//
#include "common/FuzzCase.h"

#include <host/Pool.h>
#include <host/Registry.h>

#include <nt/kernel.h>

#include <gtest/gtest.h>

namespace {

const ULONG kCaseTag = host::pool::Tag("FrSy");
const std::u16string kCaseKey = u"\\Registry\\Machine\\Software\\FreshSystemCase";

TEST(FreshSystem, ACaseLeavesOnlyAnEmptySystemsRecordsBehind)
{
    const std::string failure = fuzzcase::InFreshSystem([] {
        host::registry::SetDword(kCaseKey, u"Value", 1);
        ExFreePool(ExAllocatePoolWithTag(NonPagedPoolNx, 64, kCaseTag));
        return std::string();
    });
    EXPECT_EQ("", failure);
    EXPECT_FALSE(host::registry::KeyExists(kCaseKey));
    EXPECT_EQ(0u, host::pool::StatsOf(kCaseTag).totalBlocks);
}

} // namespace
