# The package download and the update check, against the local update service (tests/support/update_service.py).
quorvel_add_test(NAME download_test OWN_MAIN
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/DownloadTest.cpp ${CMAKE_CURRENT_LIST_DIR}/CheckTestMain.cpp
  LIBS quorvel_update Qt6::Network QCoro6::Core QCoro6::Network)
