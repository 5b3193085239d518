# Installs the library into a scratch prefix outside the loader's path, then
# builds and runs the hosts: one through the CMake package, and one with the
# plain pkg-config command line the README gives (its -rpath is what lets the
# host start).
#
# With BUILD set (the test run), the build the tests run in is installed as it
# is. Without it (.ci/run, once), the library is configured and built alone, as
# the README's install recipe does, and the check is that no test, benchmark,
# example or fuzz target was configured.
file(REMOVE_RECURSE ${WORK})
cmake_host_system_information(RESULT _jobs QUERY NUMBER_OF_LOGICAL_CORES)
if(DEFINED ENV{JOBS})
  set(_jobs $ENV{JOBS})
endif()
set(_prefix ${WORK}/prefix)

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc)
  if(rc)
    message(FATAL_ERROR "${what} failed (${rc})")
  endif()
endfunction()

if(BUILD)
  set(_lib ${BUILD})
else()
  # LIB (optional) names the library's build folder, as the README's
  # build/lib; it is made anew.
  if(DEFINED LIB)
    set(_lib ${LIB})
    file(REMOVE_RECURSE ${_lib})
  else()
    set(_lib ${WORK}/lib)
  endif()
  run("library configure" ${CMAKE_COMMAND} -S ${TOP} -B ${_lib} -G Ninja
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=${CC} -DCMAKE_CXX_COMPILER=${CXX}
      -DBUILD_TESTING=OFF -DVT5_BUILD_BENCH=OFF -DVT5_BUILD_EXAMPLES=OFF ${EXTRA_ARGS})
  foreach(dir tests bench examples fuzz)
    if(EXISTS ${_lib}/${dir})
      message(FATAL_ERROR "the library-only build configured ${dir}/")
    endif()
  endforeach()
  run("library build" ${CMAKE_COMMAND} --build ${_lib} -j ${_jobs})
endif()
run("install" ${CMAKE_COMMAND} --install ${_lib} --prefix ${_prefix})

# One source that includes every installed header, for the warning check of
# the consumer project.
file(GLOB_RECURSE _headers RELATIVE ${_prefix}/include/vt5 ${_prefix}/include/vt5/*.h)
list(SORT _headers)
list(LENGTH _headers _n)
if(_n EQUAL 0)
  message(FATAL_ERROR "no headers installed")
endif()
set(_all "// Every header the library installs.\n")
foreach(_h IN LISTS _headers)
  string(APPEND _all "#include \"${_h}\"\n")
endforeach()
file(WRITE ${WORK}/all_headers.cpp "${_all}")

set(ENV{PKG_CONFIG_PATH} ${_prefix}/lib/pkgconfig)
run("consumer configure" ${CMAKE_COMMAND} -S ${SRC} -B ${WORK}/build -G Ninja
    -DCMAKE_PREFIX_PATH=${_prefix} -DCMAKE_C_COMPILER=${CC} -DCMAKE_CXX_COMPILER=${CXX}
    -DVT5_ALL_HEADERS=${WORK}/all_headers.cpp -DVT5_INCLUDE_DIR=${_prefix}/include/vt5)
run("consumer build" ${CMAKE_COMMAND} --build ${WORK}/build)

# pkg-config host: exactly `c++ consumer.cpp $(pkg-config --cflags --libs vt5) -Wl,-rpath,<prefix>/lib`.
execute_process(COMMAND pkg-config --cflags --libs vt5 OUTPUT_VARIABLE _pc OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "pkg-config --cflags --libs vt5 failed")
endif()
separate_arguments(_pc UNIX_COMMAND "${_pc}")
run("pkg-config host build" ${CXX} -std=c++20 ${SRC}/consumer.cpp ${_pc} -Wl,-rpath,${_prefix}/lib
    -o ${WORK}/build/consumer_pkgconfig)

foreach(exe consumer_cmake consumer_pkgconfig consumer_c)
  run("${exe}" ${WORK}/build/${exe})
endforeach()

# The repair command is installed beside the library and starts from the
# installed tree: its help gives 0, no file 2 (the usage), a missing file 1.
set(_repair ${_prefix}/bin/vt5-repair)
foreach(_case "0;--help" "2" "1;${WORK}/no-such-file.vt5")
  list(POP_FRONT _case _want)
  execute_process(COMMAND ${_repair} ${_case} RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
  if(NOT rc STREQUAL _want)
    message(FATAL_ERROR "vt5-repair ${_case} gave ${rc}, not ${_want}")
  endif()
endforeach()
