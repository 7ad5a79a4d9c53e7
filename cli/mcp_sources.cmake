# The tool-call sources of bm_cli: the single-call transport and the tool session.
# Included by cli/CMakeLists.txt; bm_cli links BM_CLI_MCP_LIBS.
set(BM_CLI_MCP_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/one_call_transport.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tool_session.cpp)
set(BM_CLI_MCP_LIBS bm_mcp bm_http bm_json bm_resources bm_base)
