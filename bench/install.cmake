# Package installation: one ApplyWebPackage over a given folder, timed by bench/install-vs-unzip.sh beside
# unzip and 7z.
add_executable(bench_install ${CMAKE_CURRENT_LIST_DIR}/InstallBench.cpp)
target_link_libraries(bench_install PRIVATE quorvel_update)
