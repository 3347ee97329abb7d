# The package download and the update check, against the local update service (tests/support/update_service.py).
quorvel_add_test(NAME download_test OWN_MAIN
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/DownloadTest.cpp ${CMAKE_CURRENT_LIST_DIR}/CheckTestMain.cpp
  LIBS quorvel_update Qt6::Network QCoro6::Core QCoro6::Network)
# Waits out the real 20 s and 30 s limits, all at once.
quorvel_add_test(NAME download_timeout_test OWN_MAIN TIMEOUT 120
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/DownloadTimeoutTest.cpp ${CMAKE_CURRENT_LIST_DIR}/CheckTestMain.cpp
  LIBS quorvel_update Qt6::Network QCoro6::Core QCoro6::Network)
quorvel_add_test(NAME check_version_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/CheckVersionTest.cpp LIBS quorvel_update)
quorvel_add_test(NAME check_test OWN_MAIN
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/CheckTest.cpp ${CMAKE_CURRENT_LIST_DIR}/CheckTestMain.cpp
  LIBS quorvel_update Qt6::Network QCoro6::Core QCoro6::Network)
