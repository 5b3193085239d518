/*
 * Checks that KZ_PrintFailure writes a blank line, then the file name and line number, to captured
 * standard output.
 */
#include "gnr_system/kz_base.h"
#include "scratch_folder.h"

#include <gtest/gtest.h>

#include <cstdio>

TEST(FailureDiagnostic, PrintsFileAndLineToStandardOutput)
{
    scratch::CaptureStdout();
    KZ_PrintFailure("gnr_system/CKzWORMLock", 38);
    EXPECT_EQ(scratch::GetCapturedStdout(), "\nFailure! File: gnr_system/CKzWORMLock, line: 38\n");
}
