# An administrator run of the diagnosis is a child given up to 300 s: a case
# gets longer than that, so that a slow child is ended by the test, which
# shows its output, rather than by ctest.
set(case_timeout 600)
