# Interop tests: the built bm against the local demo service (Node.js, official MCP SDK) in each
# transport mode, and the demo service's own tests. Each script installs the service's packages
# when needed and exits 77 (skipped) only when they cannot be installed outside CI.
set(BM_INTEROP_DIR ${CMAKE_CURRENT_LIST_DIR}/interop)

add_test(NAME devserver_service COMMAND bash ${BM_INTEROP_DIR}/service.sh)
foreach(mode sse json stateless)
  add_test(NAME interop_${mode} COMMAND bash ${BM_INTEROP_DIR}/interop.sh ${mode} $<TARGET_FILE:bm>)
endforeach()
# Sign-in with a real browser (headless Chromium); skipped where Chromium is not installed.
add_test(NAME interop_chromium COMMAND bash ${BM_INTEROP_DIR}/chromium.sh $<TARGET_FILE:bm>)
set_tests_properties(devserver_service interop_sse interop_json interop_stateless interop_chromium
  PROPERTIES
  SKIP_RETURN_CODE 77
  TIMEOUT 300
  LABELS interop
  RESOURCE_LOCK bm_interop)
