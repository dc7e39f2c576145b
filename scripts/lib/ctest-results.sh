# Sourced by scripts/test and scripts/stress: what ctest's JUnit reports
# (ctest --output-junit FILE) say of each test.

# "NAME STATUS" per test of each report, STATUS being passed, failed or
# skipped (ctest's "notrun": a GTEST_SKIP, which gtest_discover_tests makes
# ctest report as Skipped).
ctest_results() {
  sed -n 's/^[[:space:]]*<testcase name="\([^"]*\)".* status="\([a-z]*\)".*/\1 \2/p' "$@" |
    sed -e 's/ run$/ passed/' -e 's/ fail$/ failed/' -e 's/ notrun$/ skipped/'
}
