# Updater ground: settings, single-instance lock, log, progress, text files and the JSON records.
quorvel_add_test(NAME update_ground_config_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/GroundConfigTest.cpp
  LIBS quorvel_update)
quorvel_add_test(NAME update_ground_instance_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/GroundSingleInstanceTest.cpp
  LIBS quorvel_update OWN_MAIN)
quorvel_add_test(NAME update_ground_json_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/GroundJsonTest.cpp LIBS quorvel_update)
quorvel_add_test(NAME update_ground_log_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/GroundLogTest.cpp LIBS quorvel_update
  ENV TZ=CST-8)
quorvel_add_test(NAME update_ground_textfile_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/GroundTextFileTest.cpp
  LIBS quorvel_update)
quorvel_add_fuzzer(NAME fuzz_api_response SOURCES ${CMAKE_CURRENT_LIST_DIR}/FuzzApiResponse.cpp LIBS quorvel_update)
