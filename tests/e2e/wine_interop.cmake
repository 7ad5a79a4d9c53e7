# bm.exe under Wine against the demo service in each transport mode, as interop.cmake runs bm:
# the browser sign-in (ShellExecuteW reaches Wine's winebrowser, which runs xdg-open from the
# Unix PATH, where the curl stand-in browser is put), every command in both output forms, a
# refresh, and refusals. The emulator's own arguments (the Wine prefix) are passed on, so the
# tests run in the same prefix as every other test of the build; they share its profile's
# credential folder, hence the lock.
foreach(mode sse json stateless)
  add_test(NAME interop_wine_${mode}
           COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/interop/interop.sh ${mode} $<TARGET_FILE:bm>
                   ${CMAKE_CROSSCOMPILING_EMULATOR})
  set_tests_properties(interop_wine_${mode} PROPERTIES
    SKIP_RETURN_CODE 77
    TIMEOUT 240
    LABELS interop
    RESOURCE_LOCK bm_wine_interop)
endforeach()
