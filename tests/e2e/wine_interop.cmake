# bm.exe signs in under Wine against the demo service, with the curl stand-in browser, and a
# command then runs with the saved sign-in. The emulator's own arguments (the Wine prefix) are
# passed on, so the test runs in the same prefix as every other test of the build.
add_test(NAME interop_wine_login
         COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/interop/wine-login.sh $<TARGET_FILE:bm>
                 ${CMAKE_CROSSCOMPILING_EMULATOR})
set_tests_properties(interop_wine_login PROPERTIES
  SKIP_RETURN_CODE 77
  TIMEOUT 120
  LABELS interop)
