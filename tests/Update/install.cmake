# Package installation: unit tests over real archives in temporary folders, the fuzzers of the entry-name
# rule and of the remove.log line rule, and one of the whole installation's extraction.
find_package(ZLIB REQUIRED)
quorvel_add_test(NAME install_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/InstallTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/InstallMain.cpp LIBS quorvel_update LibArchive::LibArchive ZLIB::ZLIB OWN_MAIN)

quorvel_add_fuzzer(NAME fuzz_entry_name SOURCES ${CMAKE_CURRENT_LIST_DIR}/InstallFuzzEntryName.cpp
  LIBS quorvel_update)
quorvel_add_fuzzer(NAME fuzz_remove_log SOURCES ${CMAKE_CURRENT_LIST_DIR}/InstallFuzzRemoveLog.cpp
  LIBS quorvel_update)
# The whole package reader over arbitrary bytes; seeds from MakeExtractZipSeeds.py.
quorvel_add_fuzzer(NAME fuzz_extract_zip SOURCES ${CMAKE_CURRENT_LIST_DIR}/FuzzExtractZip.cpp LIBS quorvel_update)
