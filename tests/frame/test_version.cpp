// What names a build: the version of the VERSION file and the source commit
// found at build time, the same strings from every call.
#include <cstring>
#include <string>

#include "support/reports.h"
#include "tbsm_source_commit.h"

TEST(Version, IsTheVersionFile)
{
    EXPECT_STREQ(tbsm_version(), TBSM_VERSION_STRING);
    EXPECT_EQ(tbsm_version(), tbsm_version());  // a static string, not a copy
}

TEST(Version, SourceCommitIsAHashOrUnknown)
{
    const char *commit = tbsm_source_commit();
    ASSERT_NE(commit, nullptr);
    EXPECT_EQ(commit, tbsm_source_commit());
    // The value this build generated, for the library as for this test.
    EXPECT_STREQ(commit, TBSM_SOURCE_COMMIT);
    std::string text(commit);
    if (text == "unknown")
        return;
    const std::string dirty = "-dirty";
    if (text.size() > dirty.size() && text.compare(text.size() - dirty.size(), dirty.size(), dirty) == 0)
        text.resize(text.size() - dirty.size());
    EXPECT_TRUE(text.size() == 40 || text.size() == 64) << commit;  // SHA-1 or SHA-256 object names
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos) << commit;
}
