# Package installation: one ApplyWebPackage over a given folder, timed by bench/install-vs-unzip.sh beside
# unzip and 7z; and the key derivation on every core, ours against OpenSSL's.
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
add_executable(bench_install ${CMAKE_CURRENT_LIST_DIR}/InstallBench.cpp ${CMAKE_CURRENT_LIST_DIR}/WithoutShaExtensions.cpp)
target_link_libraries(bench_install PRIVATE quorvel_update quorvel_zip OpenSSL::Crypto)
add_executable(bench_install_keys ${CMAKE_CURRENT_LIST_DIR}/InstallKeyBench.cpp
                                  ${CMAKE_CURRENT_LIST_DIR}/WithoutShaExtensions.cpp)
target_link_libraries(bench_install_keys PRIVATE quorvel_zip OpenSSL::Crypto Threads::Threads)
