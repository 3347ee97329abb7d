# The local server: a program that serves a folder (run by server-vs-nginx.sh beside nginx), and the
# deciphering against RC4 alone.
add_executable(bench_serve_folder ${CMAKE_CURRENT_LIST_DIR}/ServeFolder.cpp)
target_link_libraries(bench_serve_folder PRIVATE quorvel_server)

add_executable(bench_decipher ${CMAKE_CURRENT_LIST_DIR}/DecipherBench.cpp)
target_link_libraries(bench_decipher PRIVATE quorvel_server_core benchmark::benchmark)
