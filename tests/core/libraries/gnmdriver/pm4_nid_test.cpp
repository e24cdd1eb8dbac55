// The NIDs the game imports the builders by, checked against the builders'
// names with the console's symbol hash, so that the driver's registration
// can rely on them.
#include <iterator>

#include <gtest/gtest.h>

#include "runtime/loader/nid.h"

namespace {

// Checks a table of builder names against the 11-character hash strings their imports carry. The
// single test walks the table, hashes the name in each row with runtime_nid and compares the
// result with the string beside it, so a slip in either column shows up as a mismatch. The table
// and the hash function are its only inputs, so it needs no driver state.
struct Entry {
    // Hashed exactly as written: case and suffixes such as 175 or 350 are part of the input.
    const char* name;
    const char* nid;
};

// A row added or removed here needs the count at the end of the test changed with it.
constexpr Entry BuilderNids[] = {
    {"sceGnmDrawIndex", "HlTPoZ-oY7Y"},
    {"sceGnmDrawIndexAuto", "GGsn7jMTxw4"},
    {"sceGnmDrawIndexOffset", "oYM+YzfCm2Y"},
    {"sceGnmDrawIndexIndirect", "ED9-Fjr8Ta4"},
    {"sceGnmDrawIndirect", "4v+otIIdjqg"},
    {"sceGnmDrawIndexIndirectMulti", "5q95ravnueg"},
    {"sceGnmDrawIndirectMulti", "f5QQLp9rzGk"},
    {"sceGnmDrawIndexIndirectCountMulti", "thbPcG7E7qk"},
    {"sceGnmDrawIndirectCountMulti", "cUCo8OvArrw"},
    {"sceGnmDispatchDirect", "0BzLGljcwBo"},
    {"sceGnmDispatchIndirect", "Z43vKp5k7r0"},
    {"sceGnmDispatchIndirectOnMec", "wED4ZXCFJT0"},
    {"sceGnmDrawIndexMultiInstanced", "jHdPvIzlpKc"},
    {"sceGnmSetCsShader", "KXltnCwEJHQ"},
    {"sceGnmSetCsShaderWithModifier", "Kx-h-nWQJ8A"},
    {"sceGnmSetVsShader", "gAhCn6UiU4Y"},
    {"sceGnmUpdateVsShader", "V31V01UiScY"},
    {"sceGnmSetPsShader", "bQVd5YzCal0"},
    {"sceGnmSetPsShader350", "5uFKckiJYRM"},
    {"sceGnmUpdatePsShader", "4MgRw-bVNQU"},
    {"sceGnmUpdatePsShader350", "mLVL7N7BVBg"},
    {"sceGnmSetEsShader", "FUHG8sQ3R58"},
    {"sceGnmSetGsShader", "UJwNuMBcUAk"},
    {"sceGnmUpdateGsShader", "nLM2i2+65hA"},
    {"sceGnmSetHsShader", "VJNjFtqiF5w"},
    {"sceGnmUpdateHsShader", "GNlx+y7xPdE"},
    {"sceGnmSetLsShader", "vckdzbQ46SI"},
    {"sceGnmSetEmbeddedVsShader", "+AFvOEXrKJk"},
    {"sceGnmSetEmbeddedPsShader", "X9Omw9dwv5M"},
    {"sceGnmSetGsRingSizes", "jtkqXpAOY6w"},
    {"sceGnmInsertPushMarker", "W1Etj-jlW7Y"},
    {"sceGnmInsertSetMarker", "jiItzS6+22g"},
    {"sceGnmInsertPushColorMarker", "aPIZJTXC+cU"},
    {"sceGnmInsertPopMarker", "7qZVNgEu+SY"},
    {"sceGnmInsertDingDongMarker", "NfvOrNzy6sk"},
    {"sceGnmComputeWaitOnAddress", "ffrNQOshows"},
    {"sceGnmComputeWaitSemaphore", "EJapNl2+pgU"},
    {"sceGnmInsertWaitFlipDone", "1qXLHIpROPE"},
    {"sceGnmSetVgtControl", "cFCp0NX8wf0"},
    {"sceGnmResetVgtControl", "MYRtYhojKdA"},
    {"sceGnmDispatchInitDefaultHardwareState", "nF6bFRUBRAU"},
    {"sceGnmDrawInitDefaultHardwareState", "Idffwf3yh8s"},
    {"sceGnmDrawInitDefaultHardwareState175", "QhnyReteJ1M"},
    {"sceGnmDrawInitDefaultHardwareState200", "0H2vBYbTLHI"},
    {"sceGnmDrawInitDefaultHardwareState350", "yb2cRhagD1I"},
    {"sceGnmDrawInitToDefaultContextState", "8lH54sfjfmU"},
    {"sceGnmDrawInitToDefaultContextState400", "im2ZuItabu4"},
    {"sceGnmDrawInitToDefaultContextStateInternalCommand", "pF1HQjbmQJ0"},
    {"sceGnmDrawInitToDefaultContextStateInternalSize", "jajhf-Gi3AI"},
};

TEST(Pm4BuilderNids, MatchTheNames) {
    for (const Entry& e : BuilderNids) {
        // Room for eleven characters and the closing zero that EXPECT_STREQ depends on.
        char nid[12];
        runtime_nid(e.name, nid);
        // EXPECT rather than ASSERT, so one wrong row does not hide the rows after it, and the
        // printed name tells which row failed.
        EXPECT_STREQ(nid, e.nid) << e.name;
    }
    // The loop cannot notice a row that was dropped, so the count is held separately.
    EXPECT_EQ(std::size(BuilderNids), 49u);
}

} // namespace
