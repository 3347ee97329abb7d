# Updater ground: settings, single-instance lock, log, progress, text files and the JSON records.
quorvel_add_test(NAME update_ground_config_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/GroundConfigTest.cpp
  LIBS quorvel_update)
