# Start-up: Quorvel against a bare QtWebEngine window on the same page (run by startup.py).
if(QUORVEL_GUI)
  add_executable(bench_bare_webview ${CMAKE_CURRENT_LIST_DIR}/bare_webview.cpp)
  target_link_libraries(bench_bare_webview PRIVATE Qt6::Widgets Qt6::WebEngineWidgets)
endif()
