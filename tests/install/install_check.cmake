# Installs the build into a fresh prefix, then builds a program outside the tree against the
# installed MCP library twice: through find_package(bm), and through pkg-config alone. Run
# with -DBUILD_DIR, -DCONSUMER (its source), -DWORK (a scratch directory), -DCXX and
# -DFLAGS (what every object of the build was compiled with, sanitizers included).
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed: ${ARGN}\n${out}\n${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

separate_arguments(flags UNIX_COMMAND "${FLAGS}")
file(REMOVE_RECURSE ${WORK})
set(prefix ${WORK}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

foreach(file bin/bm lib/libbm_mcp.a include/bm/lib/mcp/client.h lib/cmake/bm/bmConfig.cmake
             lib/pkgconfig/bm-mcp.pc)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
foreach(file include/bm/lib/json/internal/scanner.h include/bm/lib/oauth/internal/wire.h
             include/bm/lib/mcp/internal/connection.h include/bm/lib/mcp/connection.h
             include/bm/auth/login.h)
  if(EXISTS ${prefix}/${file})
    message(FATAL_ERROR "installed, though not part of any library's interface: ${file}")
  endif()
endforeach()

run(${CMAKE_COMMAND} -S ${CONSUMER} -B ${WORK}/cmake-build -G Ninja -DCMAKE_BUILD_TYPE=Debug
    -DCMAKE_CXX_COMPILER=${CXX} "-DCMAKE_CXX_FLAGS=${FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${FLAGS}"
    -DCMAKE_PREFIX_PATH=${prefix})
run(${CMAKE_COMMAND} --build ${WORK}/cmake-build)
run(${WORK}/cmake-build/mcp_consumer)
if(NOT out MATCHES "\"method\":\"tools/call\"")
  message(FATAL_ERROR "unexpected output of the CMake-built consumer: ${out}")
endif()

run(${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${prefix}/lib/pkgconfig
    pkg-config --cflags --libs bm-mcp)
separate_arguments(pc UNIX_COMMAND "${out}")
run(${CXX} -std=c++23 ${flags} ${CONSUMER}/main.cpp -o ${WORK}/pc_consumer ${pc})
run(${WORK}/pc_consumer)
if(NOT out MATCHES "\"method\":\"tools/call\"")
  message(FATAL_ERROR "unexpected output of the pkg-config-built consumer: ${out}")
endif()
message(STATUS "installed bm builds an outside program both ways")
