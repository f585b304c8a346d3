# The account's library that the administrator run must never load.
add_library(admin_run_hostile_kit MODULE ${CMAKE_CURRENT_SOURCE_DIR}/e2e/admin_run_hostile_kit.c)
set_target_properties(admin_run_hostile_kit PROPERTIES
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/helpers)
add_dependencies(${target} admin_run_hostile_kit)
# A /dev/shm flooded with the account's files would slow every other test's
# processes, and the case compares its run with a clean one: it runs alone.
set(serial_cases AdminRunTest.FloodedDevShmCostsWhatACleanRunDoes)
