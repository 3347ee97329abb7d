# DownloadAsync against curl -o of the same address: bench/download-vs-curl.sh.
add_executable(download_bench ${CMAKE_CURRENT_LIST_DIR}/download_bench.cpp)
target_link_libraries(download_bench PRIVATE quorvel_update Qt6::Core QCoro6::Core)
