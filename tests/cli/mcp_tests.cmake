# Tests of the tool-call sources of bm_cli; included by tests/cli/CMakeLists.txt.
bm_add_test(one_call_transport_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/one_call_transport_test.cpp
  LIBS bm_cli)
bm_add_test(tool_session_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tool_session_test.cpp
  LIBS bm_cli bm_test_support)
